// Back-pressure bookkeeping of the parcel writer: the bytes of parcels handed
// to shards and not yet written, and whether the reader was last asked to
// pause or to resume.
//
// A high report is made when the backlog reaches the high watermark (at or
// above) while the reader runs; a low report when it falls below the low
// watermark (strictly) while the reader is paused. So between one high report
// and the next low report there is no second high report, and a low report
// only ever follows a high one.
//
// Thread rule: owned by the writer's manager thread; no lock.
#pragma once

#include <cassert>
#include <cstdint>

namespace tessaron_parcel::writer::watermark_tracker {

class EnqueuedWritesWatermarkTracker {
 public:
  EnqueuedWritesWatermarkTracker(std::uint64_t low_watermark, std::uint64_t high_watermark) noexcept
      : low_watermark_(low_watermark), high_watermark_(high_watermark) {}

  // Adds `n` to the backlog; true when this is the high report.
  bool increment_enqueued_write_bytes(std::uint64_t n) noexcept {
    enqueued_write_bytes_ += n;
    if (!reader_paused_ && enqueued_write_bytes_ >= high_watermark_) {
      reader_paused_ = true;
      return true;
    }
    return false;
  }

  // Takes `n` from the backlog; true when this is the low report.
  // Requires: `n` was added before (a written parcel was enqueued first). The
  // backlog never wraps below 0: a wrapped count would pause the reader for
  // good.
  bool decrement_enqueued_write_bytes(std::uint64_t n) noexcept {
    assert(n <= enqueued_write_bytes_);
    enqueued_write_bytes_ = n <= enqueued_write_bytes_ ? enqueued_write_bytes_ - n : 0;
    if (reader_paused_ && enqueued_write_bytes_ < low_watermark_) {
      reader_paused_ = false;
      return true;
    }
    return false;
  }

  std::uint64_t enqueued_write_bytes() const noexcept { return enqueued_write_bytes_; }
  bool reader_paused() const noexcept { return reader_paused_; }

 private:
  std::uint64_t enqueued_write_bytes_ = 0;
  std::uint64_t low_watermark_;
  std::uint64_t high_watermark_;
  bool reader_paused_ = false;
};

}  // namespace tessaron_parcel::writer::watermark_tracker
