// Which running transfers are too slow to go on: the low-speed limit and the
// time limit of the download client's transfers, judged against the line
// they share.
//
// Why not libcurl's own limits: libcurl judges each transfer alone. On a line
// of 150 KiB/s shared by 25 transfers each one gets about 6 KiB/s, under any
// useful low-speed limit (30 KiB/s): every transfer was cut after 5 s, asked
// again from its first byte, cut again, and an install carried almost twice
// its bytes and took almost twice its time; a 1 MiB chunk that needs 170 s
// on that line was also cut by a 120 s time limit. A slow transfer is a fault
// only when it is slow for a reason of its own (a stalled server, a dying
// connection) or when the whole line is below the floor the limit sets. So:
//
// Low speed (`LowSpeedLimit`, L bytes/s over W whole seconds; off when either
// is 0). A transfer at least W old whose rate over the last W seconds (or a
// little more: judgements come once a second) is below L is ended when
//   - the line (every byte all transfers received, finished ones included)
//     brought less than L per second over the same window: the whole
//     download is below the floor, as libcurl would have judged a lone
//     transfer; or
//   - its rate is below a quarter of its fair share over that window: others
//     flow while it gets next to nothing. The fair share adds up, judgement
//     by judgement, the line's bytes since the one before divided by the
//     transfers that ran in between (finished ones included), so that the
//     last transfers of a batch, whose own rate lags behind the line they
//     now have to themselves, are not taken for slow ones. A quarter leaves
//     room for the unevenness of real lines over a few seconds, and still
//     ends a stalled or dribbling server at once.
// A transfer that gets its share of a slow line is never ended for speed.
//
// Time limit (`timeout`). A transfer is ended once it has been charged more
// than the limit (checked at each judgement: up to kJudgeEvery late). A
// second is charged only while its own rate over the last W seconds is below
// a quarter of its fair share (so, with the low-speed rule, only a transfer
// above L that lags far behind the others on a fast line: one at or below L
// there is ended for speed within W seconds). A transfer that gets its share
// is never charged, however long the line needs for it: three 8 MiB chunks
// sharing 150 KiB/s need almost three minutes each, and one 16 MiB chunk
// alone on 130 KiB/s two. Without a low-speed limit every second is charged,
// as libcurl's own limit would.
//
// Watching starts at a transfer's first body byte (the engine's matter):
// the wait for an answer is the connect and read timeouts' to judge, and a
// transfer waiting for one neither counts in the share nor makes the line
// look slow.

// The read timeout (no byte at all for 10 s, downloading_chunk.hpp) stays
// with each transfer: a line shared fairly hands every transfer a packet far
// more often than that unless it is far below the low-speed limit, where the
// line rule above ends its transfers anyway.
//
// Counts: `judge` takes each running transfer's downloaded byte count as
// libcurl reports it; a count lower than the last one (a redirect starts a
// new answer from 0) counts its bytes anew.
//
// Errors: none; the verdicts carry the text the transfer's error shows.
//
// Thread rule: one owner (the transfer engine, on the worker thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaron_curl_client/clock.hpp"
#include "tessaron_curl_client/downloader/config.hpp"

namespace tessaron_curl_client::slow_transfer_judge {

class SlowTransferJudge {
 public:
  // How often `due` asks for a judgement.
  static constexpr std::chrono::seconds kJudgeEvery{1};
  // "Far below its share": under share / kShareDivisor.
  static constexpr double kShareDivisor = 4.0;

  // The token and downloaded byte count of one running transfer.
  struct Count {
    std::uint64_t token = 0;
    std::uint64_t downloaded = 0;
  };
  struct Verdict {
    std::uint64_t token = 0;
    // libcurl's wording for the limit ("Operation too slow. ...", "Operation
    // timed out after ..."), with the figures that decided.
    std::string reason;
  };

  SlowTransferJudge(std::optional<downloader::config::LowSpeedLimit> low_speed,
                    std::optional<std::chrono::nanoseconds> timeout) noexcept;

  // Whether any limit is set; without one nothing needs to be recorded.
  bool enabled() const noexcept { return low_speed_bytes_ != 0 || timeout_.has_value(); }

  // A transfer is watched from `now`, when its first body bytes have
  // arrived (`downloaded` of them so far, which count for the line).
  // Requires: `token` is not running.
  void started(std::uint64_t token, clock::Instant now, std::uint64_t downloaded = 0);
  // A transfer ended (any way) with `downloaded` bytes in its answer: they
  // count for the line, and the transfer is forgotten. Also for one never
  // watched: its bytes were the line's all the same.
  void finished(std::uint64_t token, std::uint64_t downloaded) noexcept;

  // Observers (tests): the transfers watched, and every body byte counted
  // for the line.
  std::size_t watched() const noexcept { return running_.size(); }
  std::uint64_t line_bytes() const noexcept { return line_bytes_; }

  // Whether a judgement is due: enabled, and none in the last kJudgeEvery.
  bool due(clock::Instant now) const noexcept;
  // Records every running transfer's count at `now` and gives the ones to
  // end, in the order of `running`. The caller ends them and reports them
  // `finished`. Requires: `running` lists every started, unfinished
  // transfer, each once.
  std::vector<Verdict> judge(clock::Instant now, std::span<const Count> running);

 private:
  struct Sample {
    clock::Instant at;
    std::uint64_t bytes = 0;  // received so far (the line's, or the transfer's)
    double share = 0;         // the fair share accumulated so far
  };
  struct Watch {
    clock::Instant started_at;
    clock::Instant judged_at;
    std::uint64_t last_count = 0;
    std::uint64_t received = 0;
    std::chrono::nanoseconds charged{0};
    std::deque<Sample> samples;  // (started_at, 0) first, pruned to the window
  };

  // Adds a sample and drops the ones the window no longer needs.
  void record(std::deque<Sample>& samples, const Sample& sample) const;
  // The newest sample at least one window older than `now`, if any.
  const Sample* window_base(const std::deque<Sample>& samples, clock::Instant now) const noexcept;

  // Constant after construction.
  const std::uint64_t low_speed_bytes_;  // 0: no low-speed rule
  const std::chrono::seconds window_;
  const std::optional<std::chrono::nanoseconds> timeout_;

  std::unordered_map<std::uint64_t, Watch> running_;
  // Every byte received, and the fair share of one transfer, so far.
  std::uint64_t line_bytes_ = 0;
  double share_ = 0;
  std::deque<Sample> line_samples_;
  std::optional<clock::Instant> judged_at_;
  // Since the last judgement: the line's count then, and the transfers that
  // finished.
  std::uint64_t line_bytes_judged_ = 0;
  std::size_t finished_since_judged_ = 0;
};

}  // namespace tessaron_curl_client::slow_transfer_judge
