// Costs on the writer's path: recording one written range, and making a
// file's progress durable (one cached UPDATE appended to the log).
#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tessaron_journal/chunk_tracker/chunk_tracker.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace {

using tessaron_journal::chunk_tracker::ChunkTracker;
using tessaron_journal::journal::FileProgressTrackersTransaction;
using tessaron_journal::journal::Journal;

// Adds `range(0)` chunks of 1 MiB to a fresh tracker, in order or shuffled.
void BM_AddChunks(benchmark::State& state) {
  const auto count = static_cast<uint64_t>(state.range(0));
  std::vector<uint64_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  if (state.range(1) != 0) std::shuffle(order.begin(), order.end(), std::mt19937(42));
  for (auto _ : state) {
    ChunkTracker tracker;
    for (uint64_t chunk : order) tracker.add_chunk(chunk << 20, uint64_t{1} << 20);
    benchmark::DoNotOptimize(tracker.get_min_offset());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_AddChunks)->Args({1024, 0})->Args({1024, 1})->Args({16384, 1});

// One track_file_write and one commit_file_progress per iteration.
void BM_TrackAndCommit(benchmark::State& state) {
  const tessaron_testing::TempDir dir("tessaron-journal-bench");
  Journal journal(absolute_path::AbsolutePath::with_path(dir.path()));
  journal.log_file_intents({"file.bin"});
  FileProgressTrackersTransaction batch;
  batch.track_file("file.bin", UINT64_MAX);
  journal.commit_file_progress_trackers_transaction(std::move(batch));
  uint64_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(journal.track_file_write("file.bin", offset, 4096));
    journal.commit_file_progress("file.bin");
    offset += 4096;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrackAndCommit);

}  // namespace

BENCHMARK_MAIN();
