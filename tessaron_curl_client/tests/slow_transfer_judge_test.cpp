// The judge of slow transfers on simulated lines: transfers that share a slow
// line fairly go on however slow each one is, one that stalls or dribbles
// while the others flow is ended, and a whole line below the limit ends them
// all, as libcurl's own limit would.
#include "tessaron_curl_client/slow_transfer_judge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tessaron_curl_client::slow_transfer_judge {
namespace {

using namespace std::chrono_literals;
using downloader::config::LowSpeedLimit;

constexpr double kKiB = 1024;
constexpr std::uint64_t kMiB = 1 << 20;

// One transfer of the simulation: when it starts, how many bytes it needs
// (0: it never ends by itself), and either a rate of its own (bytes per
// second at a given second) or a weight by which it shares the line with the
// other running transfers that have one.
struct Flow {
  double start = 0;
  std::uint64_t size = 0;
  double weight = 1;
  std::function<double(double)> own_rate = {};
};

// A flow at `bytes_per_second` whatever the line does: a stalled or
// dribbling server, or a transfer that cannot go faster.
Flow fixed(double bytes_per_second, std::uint64_t size = 0) {
  return {0, size, 0, [bytes_per_second](double) { return bytes_per_second; }};
}

// What happened to a flow.
struct Outcome {
  double ended_at = -1;  // when the judge ended it (-1: never)
  double done_at = -1;   // when it had all its bytes (-1: never)
  std::string reason;
};

// Runs the flows for `seconds` in steps of 50 ms (the worker's longest
// wait), the line giving `line(t)` bytes per second to the running flows
// without a rate of their own, by weight; judging whenever a judgement is
// due, as the engine does. `count_of` turns a flow's bytes into the count
// libcurl would report.
std::vector<Outcome> simulate(SlowTransferJudge& judge, const std::vector<Flow>& flows, double seconds,
                              const std::function<double(double)>& line,
                              const std::function<std::uint64_t(std::size_t, std::uint64_t)>& count_of = {}) {
  const clock::Instant origin{};
  std::vector<Outcome> outcomes(flows.size());
  std::vector<double> received(flows.size(), 0);
  std::vector<bool> running(flows.size(), false);
  constexpr double kStep = 0.05;
  for (std::int64_t step = 0; static_cast<double>(step) * kStep <= seconds; ++step) {
    const double t = static_cast<double>(step) * kStep;
    const clock::Instant now = origin + step * std::chrono::milliseconds(50);
    double weights = 0;
    for (std::size_t i = 0; i < flows.size(); ++i) {
      if (running[i] && !flows[i].own_rate) weights += flows[i].weight;
    }
    for (std::size_t i = 0; i < flows.size(); ++i) {
      const bool over = outcomes[i].ended_at >= 0 || outcomes[i].done_at >= 0;
      if (!running[i] && !over && t >= flows[i].start) {
        judge.started(i, now);
        running[i] = true;
        continue;
      }
      if (!running[i]) continue;
      const double rate = flows[i].own_rate ? flows[i].own_rate(t) : line(t) * flows[i].weight / weights;
      received[i] += rate * kStep;
      if (flows[i].size != 0 && received[i] >= static_cast<double>(flows[i].size)) {
        received[i] = static_cast<double>(flows[i].size);
        judge.finished(i, flows[i].size);
        running[i] = false;
        outcomes[i].done_at = t;
      }
    }
    if (!judge.due(now)) continue;
    std::vector<SlowTransferJudge::Count> counts;
    for (std::size_t i = 0; i < flows.size(); ++i) {
      if (!running[i]) continue;
      const auto bytes = static_cast<std::uint64_t>(received[i]);
      counts.push_back({i, count_of ? count_of(i, bytes) : bytes});
    }
    for (const SlowTransferJudge::Verdict& verdict : judge.judge(now, counts)) {
      const std::size_t i = verdict.token;
      judge.finished(i, static_cast<std::uint64_t>(received[i]));
      running[i] = false;
      outcomes[i].ended_at = t;
      outcomes[i].reason = verdict.reason;
    }
  }
  return outcomes;
}

std::function<double(double)> constant(double bytes_per_second) {
  return [bytes_per_second](double) { return bytes_per_second; };
}

// `n` flows of `size` bytes from second 0 that share the line.
std::vector<Flow> sharing(std::size_t n, std::uint64_t size) { return std::vector<Flow>(n, Flow{0, size}); }

SlowTransferJudge reader_judge() {
  // The reader's limits: 30,720 bytes per second over 5 s, 120 s per transfer.
  return SlowTransferJudge(LowSpeedLimit{30'720, 5s}, 120s);
}

TEST(SlowTransferJudgeTest, TransfersOnALineTooSlowForTheLimitGoOnWhileOneThatStallsOrDribblesIsEnded) {
  struct Case {
    std::string name;
    std::vector<Flow> flows;
    std::function<double(double)> line;
    double seconds;
    std::map<std::size_t, std::pair<double, double>> ended;  // flow -> [earliest, latest] end
  };
  const auto with = [](std::vector<Flow> flows, const Flow& one) {
    flows.push_back(one);
    return flows;
  };
  const std::vector<Case> cases = {
      // 1 MiB each at 6 KiB/s: 170 s, past the 120 s limit too.
      {"25 transfers share 150 KiB/s", sharing(25, kMiB), constant(150 * kKiB), 200, {}},
      {"one stalls while 24 share 400 KiB/s", with(sharing(24, kMiB), fixed(0)), constant(400 * kKiB), 80,
       {{24, {5, 6.1}}}},
      {"one dribbles 200 bytes per second while 24 share 150 KiB/s", with(sharing(24, kMiB), fixed(200)),
       constant(150 * kKiB), 200, {{24, {5, 6.1}}}},
      {"one gets half the share of the others", with(sharing(24, kMiB), Flow{0, kMiB, 0.5}), constant(150 * kKiB),
       200, {}},
      // 22 of 24 end at second 20.5; the two left then have the line to
      // themselves, while their own rates over the last 5 s still lag far
      // behind: shared by the two alone, the line's last 5 s would make
      // them look slow.
      {"the last two of a batch speed up", with(with(sharing(22, 131'200), Flow{0, kMiB}), Flow{0, kMiB}),
       constant(24 * 6400), 60, {}},
      {"one starts late", with(sharing(25, kMiB), Flow{30, kMiB}), constant(150 * kKiB), 220, {}},
      {"a whole line below the limit", sharing(4, kMiB), constant(20 * kKiB), 30,
       {{0, {5, 6.1}}, {1, {5, 6.1}}, {2, {5, 6.1}}, {3, {5, 6.1}}}},
      {"a lone transfer below the limit", sharing(1, kMiB), constant(20 * kKiB), 30, {{0, {5, 6.1}}}},
      {"one below the limit and a quarter of its share on a fast line", with(sharing(10, 0), fixed(20 * kKiB)),
       constant(10 * kMiB), 30, {{10, {5, 6.1}}}},
      // Above the limit, but far below its share while the others flow:
      // charged from its first window on.
      {"a transfer lagging its share past the time limit on a fast line", with(sharing(10, 0), fixed(40 * kKiB)),
       constant(10 * kMiB), 150, {{10, {125, 126.1}}}},
      // The others are done at 50 s: from then on it has the line to itself
      // and is charged no more.
      {"a lagging transfer left alone on the line", with(sharing(10, 50 * kMiB), fixed(40 * kKiB)),
       constant(10 * kMiB), 150, {}},
      // Transfers that get their share are never charged, however long the
      // line takes: three 8 MiB chunks on 150 KiB/s need 164 s each, a
      // 16 MiB chunk alone on 130 KiB/s 126 s; nor when the line turns fast.
      {"three share a line above the floor and need longer than the limit", sharing(3, 8 * kMiB),
       constant(150 * kKiB), 200, {}},
      {"one alone above the floor needs longer than the limit", sharing(1, 16 * kMiB), constant(130 * kKiB), 140,
       {}},
      {"transfers with their share of a line that turns fast", sharing(25, 0),
       [](double t) { return t < 100 ? 150 * kKiB : 25 * kMiB; }, 260, {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlowTransferJudge judge = reader_judge();
    const std::vector<Outcome> outcomes = simulate(judge, c.flows, c.seconds, c.line);
    for (std::size_t i = 0; i < c.flows.size(); ++i) {
      SCOPED_TRACE("flow " + std::to_string(i));
      const auto expected = c.ended.find(i);
      if (expected == c.ended.end()) {
        EXPECT_LT(outcomes[i].ended_at, 0) << outcomes[i].reason;
        if (c.flows[i].size != 0) {
          EXPECT_GE(outcomes[i].done_at, 0) << "not done in " << c.seconds << " s";
        }
        continue;
      }
      EXPECT_GE(outcomes[i].ended_at, expected->second.first);
      EXPECT_LE(outcomes[i].ended_at, expected->second.second);
    }
  }
}

TEST(SlowTransferJudgeTest, TheReasonNamesTheLimitAndTheFiguresThatDecided) {
  SlowTransferJudge judge = reader_judge();
  std::vector<Flow> flows = sharing(3, 0);
  flows.push_back(fixed(0));
  flows.push_back(fixed(40 * kKiB));
  const std::vector<Outcome> outcomes = simulate(judge, flows, 135, constant(kMiB));
  EXPECT_EQ(outcomes[3].reason,
            "Operation too slow. Less than 30720 bytes/sec transferred the last 5 seconds: 0 bytes/sec, against a "
            "fair share of 217907 of the 1089536 bytes/sec all transfers received");
  // Charged from its first window on: 5 s that the limit does not count.
  EXPECT_EQ(outcomes[4].reason, "Operation timed out after 125000 milliseconds with 5120000 bytes received");
}

// The share adds the transfers that finished since the last judgement: 38 of
// 40 transfers that share 600 KiB/s (15 KiB/s each, under the limit) finish
// just before a judgement. Shared by the 2 left alone, that second's bytes
// would make a fair share of 72 KiB/s over the window, and the 2 would be
// ended as far below it.
TEST(SlowTransferJudgeTest, TransfersThatFinishedSinceTheLastJudgementCountInTheShare) {
  SlowTransferJudge judge = reader_judge();
  // Bytes flow from the second step on, 768 per step each: 199 steps are
  // 152,832 bytes, all there at 9.95 s, 50 ms before the judgement at 10 s.
  std::vector<Flow> flows = sharing(38, 199 * 768);
  flows.push_back(Flow{0, 0});
  flows.push_back(Flow{0, 0});
  const std::vector<Outcome> outcomes = simulate(judge, flows, 30, constant(600 * kKiB));
  for (std::size_t i = 0; i < 38; ++i) EXPECT_DOUBLE_EQ(outcomes[i].done_at, 9.95) << "flow " << i;
  for (std::size_t i = 38; i < 40; ++i) EXPECT_LT(outcomes[i].ended_at, 0) << outcomes[i].reason;
}

// libcurl's count of a transfer starts again at 0 for the answer a redirect
// leads to: those bytes are new, not a count going backwards.
TEST(SlowTransferJudgeTest, ACountThatStartsAgainAfterARedirectCountsItsBytesAnew) {
  SlowTransferJudge judge = reader_judge();
  const std::vector<Flow> flows = {fixed(40 * kKiB)};
  // The first 50,000 bytes were the redirect's; the count starts again there.
  const auto count = [](std::size_t, std::uint64_t bytes) { return bytes < 50'000 ? bytes : bytes - 50'000; };
  const std::vector<Outcome> outcomes = simulate(judge, flows, 60, constant(0), count);
  EXPECT_LT(outcomes[0].ended_at, 0) << outcomes[0].reason;
}

TEST(SlowTransferJudgeTest, WithoutLimitsNothingIsJudged) {
  const struct {
    std::string name;
    std::optional<LowSpeedLimit> low_speed;
    std::optional<std::chrono::nanoseconds> timeout;
    bool enabled;
  } cases[] = {
      {"none", std::nullopt, std::nullopt, false},
      {"a low-speed limit of 0 bytes", LowSpeedLimit{0, 5s}, std::nullopt, false},
      {"a low-speed limit over less than a whole second", LowSpeedLimit{30'720, 900ms}, std::nullopt, false},
      {"a time limit only", std::nullopt, 10s, true},
      {"a low-speed limit only", LowSpeedLimit{30'720, 5s}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowTransferJudge judge(c.low_speed, c.timeout);
    EXPECT_EQ(judge.enabled(), c.enabled);
    // A lone transfer that stalls: ended by either limit.
    const std::vector<Outcome> outcomes = simulate(judge, {fixed(0)}, 30, constant(0));
    EXPECT_EQ(outcomes[0].ended_at >= 0, c.enabled) << outcomes[0].reason;
  }
}

}  // namespace
}  // namespace tessaron_curl_client::slow_transfer_judge
