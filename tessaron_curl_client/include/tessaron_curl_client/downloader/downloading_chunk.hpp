// The state of one network transfer, fed by libcurl's header, write and
// progress callbacks (which the multi handler binds to it).
//
// The body buffer is sized from the "content-length" header before the body
// arrives, so that a body is not copied while it grows: the announced length
// (65536 bytes when the value does not parse), and at the end of the headers
// 65536 more unless both "content-length" and "cf-ray" have been seen. A
// reservation is capped at `kMaxBodyReservation` and at the answer's body
// bound, so that an absurd announcement cannot exhaust memory.
//
// Body bound: the request's `max_body_bytes` bounds the body of a successful
// answer (status 2xx, or no status line read). The body of any other answer
// is bounded by `kNonSuccessBodyBytes` instead, whatever the request allows:
// its status is what the caller needs, and an error page longer than the
// chunk it stands for must not hide that status (see `non_success_cut`).
// Every status line starts a new answer (an interim 1xx, or the next one
// after a redirect): it resets the status, the cf-ray value and whether a
// content length was seen, so that only the final answer decides its bound
// and what is reported. libcurl skips the body of a redirect it follows
// without handing it to `write`, but reads it to the end: such a body is
// bound by `kNonSuccessBodyBytes` too, through `progress`, which cuts the
// answer there (it then arrives as the redirect, with its status).
//
// Continuing a cut body: a transfer may start with the prefix an earlier,
// cut transfer of the same object left (partial_body_store.hpp). It asks for
// the rest (`range_header`, "N-" for a prefix of N bytes), holds the prefix
// aside, and decides at the end of the final answer's headers:
//   - 206 whose Content-Range starts at N (its end the last byte, its total
//     the one already known, when both are known): the prefix becomes the
//     start of the body, the rest is appended, and the answer counts as a
//     whole 200 (`resumed`, `status_for_caller`);
//   - 200: the server sends the whole body; the prefix is dropped;
//   - 416, or a 206 that does not continue the prefix (another start, a
//     missing or malformed Content-Range, another total): the prefix is
//     dropped and the transfer aborted (`range_refused`): the request must
//     be asked again without a range;
//   - any other final answer (a refused signature, a 404, a 500): reaches
//     the caller as it stands; the prefix stays held and is kept again.
// Redirects are followed with the same range and decide nothing: libcurl
// never hands their bodies to `write`, so bytes of two objects never meet in
// one body. What a transfer leaves for the next one is `keep_leftover`'s.
//
// Progress: a growing count of body bytes of a successful answer is noted in
// the worker's body activity (body_activity.hpp).
//
// Failures: the callbacks never throw. A body that cannot grow (out of
// memory) makes `write` take nothing, and one that would pass the answer's
// body bound makes it take only the bytes up to the bound; libcurl turns
// either into a write error of that transfer.
//
// Thread rule: used on the worker thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tessaron_curl_client/clock.hpp"
#include "tessaron_curl_client/downloader/body_activity.hpp"
#include "tessaron_curl_client/downloader/partial_body_store.hpp"
#include "tessaron_curl_client/downloader/types.hpp"
#include "tessaron_curl_client/errors.hpp"
#include "tessaron_curl_client/timeout_tracker.hpp"

namespace tessaron_curl_client::downloader::downloading_chunk {

inline constexpr std::size_t kDefaultBodyReservation = 65536;
inline constexpr std::size_t kMaxBodyReservation = std::size_t{64} << 20;
// How much of the body of an answer that is not a success is kept.
inline constexpr std::size_t kNonSuccessBodyBytes = 64 * 1024;

// The header value read as a decimal unsigned size (an optional "+", then
// digits only); 65536 for anything else, including a value past 2^64 - 1.
std::size_t parse_content_length_header_value(std::string_view text) noexcept;

// True exactly when the bytes are carriage return, line feed.
bool is_crlf(std::string_view bytes) noexcept;

// The status of a status line: "HTTP/", a version without spaces, one
// space, then three digits followed by a space, the line end or nothing
// ("HTTP/1.1 403 Forbidden\r\n", "HTTP/2 200 \r\n"). None for any other
// line, a header line included.
std::optional<std::uint32_t> parse_status_line(std::string_view line) noexcept;

// A Content-Range value of a 206: "bytes FIRST-LAST/TOTAL", TOTAL "*" when
// unknown (the unit compared without regard to case, spaces around the
// parts allowed). None for anything else, a range whose last byte is before
// its first or past its total included.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};
std::optional<ContentRange> parse_content_range(std::string_view value) noexcept;

// The part of a transfer's state that does not depend on the payload type.
//
// The body buffer is taken from `pool` (when given) only once the first
// header or body bytes arrive: transfers that libcurl still queues for a
// connection hold no buffer, and buffers return to the pool quickly enough
// to be reused instead of faulting in fresh pages.
class DownloadingChunkBase {
 public:
  // `resume`: the prefix a cut transfer of the same object left, if any.
  // `activity`: where growing body counts are noted; none notes nothing. It
  // must outlive the chunk.
  DownloadingChunkBase(std::shared_ptr<tessaron_base::byte_buffer::BufferPool> pool,
                       std::optional<std::chrono::nanoseconds> read_timeout, clock::Clock clock,
                       std::size_t max_body_bytes = kUnboundedBody,
                       std::optional<partial_body_store::PartialBody> resume = std::nullopt,
                       body_activity::BodyActivity* activity = nullptr)
      : data_(ByteBuffer()),
        pool_(std::move(pool)),
        timeout_tracker_(read_timeout),
        clock_(std::move(clock)),
        max_body_bytes_(max_body_bytes),
        resume_(std::move(resume)),
        resumed_from_(resume_ ? resume_->prefix.size() : 0),
        total_(resume_ ? resume_->total : std::nullopt),
        activity_(activity) {
    if (resume_ && resume_->prefix.empty()) resume_.reset();
  }
  virtual ~DownloadingChunkBase() = default;
  DownloadingChunkBase(const DownloadingChunkBase&) = delete;
  DownloadingChunkBase& operator=(const DownloadingChunkBase&) = delete;

  // One header line as libcurl delivers it, the blank line that ends the
  // headers included. False aborts the transfer: an answer that refused the
  // range asked for (`range_refused`), or no memory for the joined body.
  bool header(std::string_view line) noexcept;
  // Appends body bytes; answers how many were taken: all; those up to the
  // bound when the body would pass `body_bound()`; 0 when the buffer could
  // not grow. Fewer than all ends the transfer (libcurl's write error).
  std::size_t write(std::string_view bytes) noexcept;
  // The downloaded byte count of the current answer so far; false aborts
  // the transfer: no progress for the read timeout (see TimeoutTracker), or
  // the skipped body of an answer that is not a success passed
  // `kNonSuccessBodyBytes` (then `body_overflowed` is set).
  bool progress(double downloaded) noexcept;

  // The value of the Range header to send ("N-"); empty when the transfer
  // asks for the whole body.
  std::string range_header() const;
  // The prefix length the transfer continues from (0: from the first byte).
  std::uint64_t resumed_from() const noexcept { return resumed_from_; }
  // True once a 206 continued the prefix: the body is whole from byte 0.
  bool resumed() const noexcept { return resumed_; }
  // True when the answer refused the range (see the top of this file).
  bool range_refused() const noexcept { return range_refused_; }
  // The status the caller sees: 200 for a continued body, else `status`.
  std::uint32_t status_for_caller(std::uint32_t status) const noexcept { return resumed_ ? 200 : status; }
  // Puts what this transfer leaves for the next request of `url` into
  // `store`, and answers how many bytes that is: the prefix still held aside
  // when the final answer was not the body (a refused signature, a cut
  // before the headers ended), or, when `cut` and the body of a successful
  // answer was arriving (not past its bound), that body so far. Call once,
  // before the body is taken.
  std::uint64_t keep_leftover(partial_body_store::PartialBodyStore& store, std::string_view url, bool cut) noexcept;

  // Move the body or the cf-ray value out. Taking the body twice throws
  // Error "Tried to consume data from a downloaded chunk that already has
  // been consumed.".
  ByteBuffer take_data();
  std::optional<std::string> take_cf_ray() noexcept { return std::exchange(cf_ray_, std::nullopt); }

  const std::optional<std::string>& cf_ray() const noexcept { return cf_ray_; }
  bool content_length_seen() const noexcept { return content_length_seen_; }
  std::size_t max_body_bytes() const noexcept { return max_body_bytes_; }
  // The status of the last status line read ("HTTP/1.1 403 Forbidden"); 0
  // before one arrives.
  std::uint32_t status() const noexcept { return status_; }
  // Whether the answer is a success as far as its body bound goes: a 2xx
  // status, or none read (the request's bound then holds).
  bool success() const noexcept { return status_ == 0 || (status_ >= 200 && status_ < 300); }
  // The bound of the body of the answer read so far: `max_body_bytes` for a
  // success, else `kNonSuccessBodyBytes`.
  std::size_t body_bound() const noexcept { return success() ? max_body_bytes_ : kNonSuccessBodyBytes; }
  // True once `write` refused bytes that would have passed `body_bound()`.
  bool body_overflowed() const noexcept { return body_overflowed_; }
  // True when the body of an answer that is not a success was cut at its
  // bound: the answer is whole as far as the caller needs it (its status and
  // the body's first `kNonSuccessBodyBytes`), so the transfer's abort is no
  // failure of the request.
  bool non_success_cut() const noexcept { return body_overflowed_ && !success(); }
  // The body so far; null once taken.
  const ByteBuffer* data() const noexcept { return data_ ? &*data_ : nullptr; }

 private:
  void reserve(std::size_t additional) noexcept;
  // Decides what the answer whose headers just ended does with the held
  // prefix; false aborts the transfer.
  bool end_of_headers() noexcept;
  // Gives the body its pooled storage on first use. Throws std::bad_alloc.
  void materialize();

  std::optional<std::string> cf_ray_;
  std::optional<ByteBuffer> data_;
  std::shared_ptr<tessaron_base::byte_buffer::BufferPool> pool_;  // released once the body has storage
  timeout_tracker::TimeoutTracker timeout_tracker_;
  clock::Clock clock_;
  const std::size_t max_body_bytes_;
  std::uint32_t status_ = 0;
  // Body bytes of the current answer offered to `write`.
  std::size_t answer_bytes_written_ = 0;
  bool content_length_seen_ = false;
  bool body_overflowed_ = false;
  // Of the current answer: its Content-Length when it parsed, and its
  // Content-Range.
  std::optional<std::uint64_t> content_length_;
  std::optional<ContentRange> content_range_;
  bool content_range_seen_ = false;
  // The prefix held aside until an answer continues or drops it.
  std::optional<partial_body_store::PartialBody> resume_;
  const std::uint64_t resumed_from_;
  // The object's whole length, when an answer told it.
  std::optional<std::uint64_t> total_;
  bool resumed_ = false;
  bool range_refused_ = false;
  body_activity::BodyActivity* activity_;
  // The body count of the current answer last noted in `activity_`.
  double noted_count_ = 0;
};

template <class Payload>
class DownloadingChunk final : public DownloadingChunkBase {
 public:
  DownloadingChunk(DownloadRequest<Payload> request, std::shared_ptr<tessaron_base::byte_buffer::BufferPool> pool,
                   std::optional<std::chrono::nanoseconds> read_timeout, clock::Clock clock,
                   std::optional<partial_body_store::PartialBody> resume = std::nullopt,
                   body_activity::BodyActivity* activity = nullptr)
      : DownloadingChunkBase(std::move(pool), read_timeout, std::move(clock), request.max_body_bytes,
                             std::move(resume), activity),
        request_(std::move(request)) {}

  const DownloadRequest<Payload>& request() const { return *request_; }

  // Moves the request out. Taking it twice throws Error "Tried to consume
  // request from a downloaded chunk that already has been consumed.".
  DownloadRequest<Payload> take_download_request() {
    if (!request_) {
      throw errors::client_error(
          "Tried to consume request from a downloaded chunk that already has been consumed.");
    }
    DownloadRequest<Payload> request = std::move(*request_);
    request_.reset();
    return request;
  }

 private:
  std::optional<DownloadRequest<Payload>> request_;
};

}  // namespace tessaron_curl_client::downloader::downloading_chunk
