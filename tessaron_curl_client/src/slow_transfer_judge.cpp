#include "tessaron_curl_client/slow_transfer_judge.hpp"

#include <fmt/format.h>

#include <cassert>

namespace tessaron_curl_client::slow_transfer_judge {

namespace {

using downloader::config::LowSpeedLimit;

// The bytes a new count adds to the last one: a lower count is a new answer
// (after a redirect), whose bytes all are new.
std::uint64_t added(std::uint64_t count, std::uint64_t last) noexcept { return count >= last ? count - last : count; }

std::uint64_t low_speed_bytes_of(const std::optional<LowSpeedLimit>& limit) noexcept {
  if (!limit || std::chrono::duration_cast<std::chrono::seconds>(limit->time).count() <= 0) return 0;
  return limit->bytes_per_second;
}

double seconds_of(std::chrono::nanoseconds d) noexcept { return std::chrono::duration<double>(d).count(); }

}  // namespace

SlowTransferJudge::SlowTransferJudge(std::optional<LowSpeedLimit> low_speed,
                                     std::optional<std::chrono::nanoseconds> timeout) noexcept
    : low_speed_bytes_(low_speed_bytes_of(low_speed)),
      window_(low_speed_bytes_ != 0 ? std::chrono::duration_cast<std::chrono::seconds>(low_speed->time)
                                    : std::chrono::seconds(0)),
      timeout_(timeout) {}

void SlowTransferJudge::started(std::uint64_t token, clock::Instant now, std::uint64_t downloaded) {
  // After a time without watched transfers the line's old samples would
  // count that idle time (or the wait for first answers) as a slow line.
  if (running_.empty()) {
    line_samples_.clear();
    line_samples_.push_back({now, line_bytes_, share_});
  }
  // Its first bytes arrived since the last judgement: they are the line's.
  line_bytes_ += downloaded;
  Watch watch;
  watch.started_at = now;
  watch.judged_at = now;
  watch.last_count = downloaded;
  watch.samples.push_back({now, 0, share_});
  const bool inserted = running_.emplace(token, std::move(watch)).second;
  assert(inserted && "a token runs once");
  (void)inserted;
}

void SlowTransferJudge::finished(std::uint64_t token, std::uint64_t downloaded) noexcept {
  const auto found = running_.find(token);
  if (found == running_.end()) {
    // Ended before it was watched (a short transfer, all of it between two
    // judgements): it shared the line all the same.
    if (downloaded == 0) return;
    line_bytes_ += downloaded;
    ++finished_since_judged_;
    return;
  }
  line_bytes_ += added(downloaded, found->second.last_count);
  ++finished_since_judged_;
  running_.erase(found);
}

bool SlowTransferJudge::due(clock::Instant now) const noexcept {
  return enabled() && !running_.empty() && (!judged_at_ || now - *judged_at_ >= kJudgeEvery);
}

void SlowTransferJudge::record(std::deque<Sample>& samples, const Sample& sample) const {
  samples.push_back(sample);
  // The newest sample at least one window old is the base of a rate; older
  // ones are of no more use.
  while (samples.size() >= 2 && samples[1].at <= sample.at - window_) samples.pop_front();
}

const SlowTransferJudge::Sample* SlowTransferJudge::window_base(const std::deque<Sample>& samples,
                                                                clock::Instant now) const noexcept {
  if (window_.count() == 0 || samples.empty() || samples.front().at > now - window_) return nullptr;
  return &samples.front();
}

std::vector<SlowTransferJudge::Verdict> SlowTransferJudge::judge(clock::Instant now,
                                                                 std::span<const Count> running) {
  judged_at_ = now;
  // Every count first: the line's bytes include each transfer's up to now.
  for (const Count& count : running) {
    Watch& watch = running_.at(count.token);
    const std::uint64_t bytes = added(count.downloaded, watch.last_count);
    watch.last_count = count.downloaded;
    watch.received += bytes;
    line_bytes_ += bytes;
  }
  // The line's bytes since the last judgement, shared by the transfers that
  // ran in between.
  if (const std::size_t ran = running.size() + finished_since_judged_; ran != 0) {
    share_ += static_cast<double>(line_bytes_ - line_bytes_judged_) / static_cast<double>(ran);
  }
  line_bytes_judged_ = line_bytes_;
  finished_since_judged_ = 0;

  std::optional<double> line_rate;
  if (low_speed_bytes_ != 0) {
    record(line_samples_, {now, line_bytes_, share_});
    if (const Sample* base = window_base(line_samples_, now)) {
      line_rate = static_cast<double>(line_bytes_ - base->bytes) / seconds_of(now - base->at);
    }
  }
  const double limit = static_cast<double>(low_speed_bytes_);

  std::vector<Verdict> verdicts;
  for (const Count& count : running) {
    Watch& watch = running_.at(count.token);
    std::optional<double> own;
    std::optional<double> fair;
    if (low_speed_bytes_ != 0) {
      record(watch.samples, {now, watch.received, share_});
      if (const Sample* base = window_base(watch.samples, now)) {
        const double seconds = seconds_of(now - base->at);
        own = static_cast<double>(watch.received - base->bytes) / seconds;
        fair = (share_ - base->share) / seconds;
      }
    }
    // Charged only while it lags far behind its share: one that gets its
    // share is as fast as the line lets it be, however long that takes.
    if (low_speed_bytes_ == 0 || (own && fair && *own < *fair / kShareDivisor)) {
      watch.charged += now - watch.judged_at;
    }
    watch.judged_at = now;
    if (timeout_ && watch.charged > *timeout_) {
      verdicts.push_back(
          {count.token, fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                                    std::chrono::duration_cast<std::chrono::milliseconds>(now - watch.started_at).count(),
                                    watch.received)});
      continue;
    }
    if (!own || !line_rate || *own >= limit) continue;
    if (*line_rate >= limit && *own >= *fair / kShareDivisor) continue;
    verdicts.push_back(
        {count.token,
         fmt::format("Operation too slow. Less than {} bytes/sec transferred the last {} seconds: {:.0f} bytes/sec, "
                     "against a fair share of {:.0f} of the {:.0f} bytes/sec all transfers received",
                     low_speed_bytes_, window_.count(), *own, *fair, *line_rate)});
  }
  return verdicts;
}

}  // namespace tessaron_curl_client::slow_transfer_judge
