// What planning adds before the first chunk request of an update: the journal
// check (`reconcile_journal`) and `plan_patch`, with the patch intent stored
// around them as the driver does, for a build of N files of 10 chunks each.
//   BM_NewPlan      a journal that holds nothing: every file planned and
//                   logged as a file intent
//   BM_ResumedPlan  a journal of this patch after its disk was allocated, half
//                   of the files written up to the middle: every file's
//                   length checked, the written halves skipped
//   BM_PlanFloor    the least any planner must do to hand over such a plan:
//                   one shared path per file and one read request per chunk
//                   in a fresh vector; the reference the two above compare
//                   with in the same run (fresh memory is slow on some
//                   virtual machines)
// The full figure is N = 100,000 (1,000,000 chunks); CI runs N = 1,000.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "tessaron/interrupt.hpp"
#include "tessaron/message/message.hpp"
#include "tessaron/patch/app_sender.hpp"
#include "tessaron/patch/disk.hpp"
#include "tessaron/patch/plan.hpp"
#include "tessaron/patch/plan_journal.hpp"
#include "tessaron_journal/journal.hpp"

namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using tessaron::manifest::Chunk;
using tessaron::manifest::File;
using tessaron::patch::app_sender::AppSender;
using tessaron_journal::journal::Journal;
using tessaron_journal::model::PatchIntent;

constexpr int kChunksPerFile = 10;
constexpr std::uint64_t kChunkSize = 1 << 20;

std::map<std::string, File> build_of(int files) {
  std::map<std::string, File> out;
  std::uint64_t hash = 1;
  for (int i = 0; i < files; ++i) {
    File f;
    for (int c = 0; c < kChunksPerFile; ++c) {
      f.chunks.push_back(Chunk{(tessaron::manifest::ChunkHash{hash} << 64) | hash, kChunkSize, kChunkSize / 2});
      ++hash;
      f.size += kChunkSize;
    }
    char name[64];
    std::snprintf(name, sizeof name, "data/pack%03d/asset%06d.bin", i % 500, i);
    out.emplace(name, std::move(f));
  }
  return out;
}

// An install directory in a temporary folder, removed at the end.
struct Install {
  fs::path root;
  AbsolutePath dir = AbsolutePath::with_path("/");
  AbsolutePath downloading = AbsolutePath::with_path("/");

  Install() {
    std::string tmpl = (fs::temp_directory_path() / "tessaron-plan-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    dir = AbsolutePath::with_path(root);
    downloading = tessaron::patch::disk::get_downloading_dir(dir);
  }
  ~Install() { fs::remove_all(root); }
};

const PatchIntent kIntent{"1", "2", "3", {"4"}};

// The driver's planning steps for one run.
tessaron::patch::plan::Plan plan_run(AppSender& sender, Journal& journal, const Install& install,
                                     const std::map<std::string, File>& files) {
  tessaron::patch::plan::reconcile_journal(journal, kIntent, install.dir);
  journal.set_patch_intent(kIntent);
  auto plan = tessaron::patch::plan::plan_patch(sender, journal, install.downloading, files);
  journal.set_patch_intent(kIntent);
  return plan;
}

void drain(tessaron::message::MessageReceiver& rx) {
  while (rx.try_recv()) {
  }
}

void BM_NewPlan(benchmark::State& state) {
  const auto files = build_of(static_cast<int>(state.range(0)));
  Install install;
  auto [tx, rx] = tessaron::message::channel();
  AppSender sender(tx, "1", "2");
  for (auto _ : state) {
    // Each run opens the journal afresh, as the driver does.
    state.PauseTiming();
    std::optional<Journal> journal(install.dir);
    journal->clear();
    state.ResumeTiming();
    auto plan = plan_run(sender, *journal, install, files);
    benchmark::DoNotOptimize(plan);
    state.PauseTiming();
    plan = {};
    journal.reset();
    drain(rx);
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_NewPlan)->Arg(1000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_ResumedPlan(benchmark::State& state) {
  const auto files = build_of(static_cast<int>(state.range(0)));
  Install install;
  auto [tx, rx] = tessaron::message::channel();
  AppSender sender(tx, "1", "2");
  Journal journal(install.dir);
  // A first run planned and allocated everything, then wrote the first half
  // of every other file.
  (void)plan_run(sender, journal, install, files);
  tessaron::patch::disk::prepare(std::nullopt, install.downloading, files, nullptr,
                                 tessaron::interrupt::Interrupt());
  journal.log_checkpoint("disk_prepared");
  std::size_t index = 0;
  for (const auto& entry : files) {
    if (index++ % 2 == 1) continue;
    journal.track_file_write(entry.first, 0, entry.second.size / 2);
    journal.commit_file_progress(entry.first);
  }
  drain(rx);

  journal = Journal(install.dir);  // the trackers of the setup go with the old handle's state

  std::size_t skipped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Journal> fresh(install.dir);
    state.ResumeTiming();
    auto plan = plan_run(sender, *fresh, install, files);
    if (!plan.resumed) state.SkipWithError("the journal was not resumed");
    skipped = plan.stats.skipped_chunks;
    benchmark::DoNotOptimize(plan);
    state.PauseTiming();
    plan = {};
    fresh.reset();
    drain(rx);
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["skipped_chunks"] = static_cast<double>(skipped);
}
BENCHMARK(BM_ResumedPlan)->Arg(1000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_PlanFloor(benchmark::State& state) {
  const auto files = build_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<tessaron::patch::plan::PatchChunk> requests;
    requests.reserve(files.size() * kChunksPerFile);
    for (const auto& [relative_path, file] : files) {
      const auto path = tessaron_parcel::relative_path::make_shared_path(relative_path);
      std::uint64_t offset = 0;
      for (const auto& chunk : file.chunks) {
        requests.push_back({chunk.hash, path, offset, chunk.size, chunk.compressed_size});
        offset += chunk.size;
      }
    }
    benchmark::DoNotOptimize(requests);
    state.PauseTiming();
    requests = {};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PlanFloor)->Arg(1000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
