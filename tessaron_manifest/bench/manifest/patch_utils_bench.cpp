// The decisions taken on every update before any byte moves: the work lists
// of compute_files_to_patch_or_remove and the raw chunk index of the installed
// files, on a manifest of 100,000 files and 1,000,000 chunks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>
#include <filesystem>
#include <random>
#include <string>

#include "absolute_path/absolute_path.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron/manifest/manifest_diff.hpp"
#include "tessaron/manifest/patch_utils.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tessaron::manifest::Chunk;
using tessaron::manifest::ChunkHash;
using tessaron::manifest::File;
using tessaron::manifest::FileProperty;
using tessaron::manifest::Manifest;

constexpr int kFiles = 100'000;
// The constructor relies on this count: index 9 draws the repeated hash and `chunks[3]` is
// replaced, so fewer than 4 would index out of range and fewer than 10 would drop the repeats.
constexpr int kChunksPerFile = 10;

std::string path_of(int i) {
  char buf[64];
  // For i = 1234 this gives "data/pack234/asset001234.bin". The zero padding makes byte order
  // match numeric order within a pack.
  std::snprintf(buf, sizeof buf, "data/pack%03d/asset%06d.bin", i % 500, i);
  return buf;
}

// The installed build and the next one: 10% of the files changed (one chunk
// replaced), 1% removed, 1% added, and a few user-data saves. One chunk in ten
// repeats an earlier hash, as shared content does.
struct Workload {
  Manifest installed;
  Manifest target;
  tessaron_testing::TempDir temp{"tessaron-bench"};
  std::optional<absolute_path::AbsolutePath> content;

  Workload() {
    // The fixed seed gives every run the same hashes, so timings stay comparable.
    std::mt19937_64 rng(20240601);
    // The first draw is widened to 128 bits before the shift, since shifting a 64-bit value by 64
    // is undefined.
    auto random_hash = [&] { return (ChunkHash{rng()} << 64) | rng(); };
    std::vector<ChunkHash> recent;
    for (int i = 0; i < kFiles; ++i) {
      File f;
      f.mtime = 1'700'000'000'000'000'000ULL + static_cast<std::uint64_t>(i);
      for (int c = 0; c < kChunksPerFile; ++c) {
        ChunkHash h = (c == 9 && !recent.empty()) ? recent[rng() % recent.size()] : random_hash();
        // The pool stops growing at 4096 hashes, during the 410th file; later repeats all come
        // from that early set.
        if (recent.size() < 4096) recent.push_back(h);
        const std::uint64_t size = 1 << 20;
        f.chunks.push_back(Chunk{h, size, size / 2});
        f.size += size;
      }
      installed.files.emplace(path_of(i), f);
    }
    installed.ids = {"1001"};
    target = installed;
    target.ids = {"1002"};
    int n = 0;
    // The header does not advance `it`, because `erase` already returns the next entry. `n` counts
    // erased entries too, in path order: of 100,000 files, 1,000 go and 9,000 get a new fourth
    // chunk.
    for (auto it = target.files.begin(); it != target.files.end(); ++n) {
      if (n % 100 == 0) {
        it = target.files.erase(it);
        continue;
      }
      if (n % 10 == 0) it->second.chunks[3].hash = random_hash();
      ++it;
    }
    for (int i = 0; i < kFiles / 100; ++i) {
      File f;
      for (int c = 0; c < kChunksPerFile; ++c) f.chunks.push_back(Chunk{random_hash(), 1 << 20, 0});
      target.files.emplace("data/new/asset" + std::to_string(i) + ".bin", f);
      // `emplace` keeps the existing entry, so the 1,000 passes leave only 20 distinct saves,
      // slot0 to slot19.
      target.files.emplace("saves/slot" + std::to_string(i % 20) + ".sav", File{});
    }
    target.file_properties = {FileProperty{"saves/**", {"user_data"}},
                              FileProperty{"*.cfg", {"user_data"}}};

    fs::create_directories(temp.path() / "content" / "saves");
    // Only slots 0 to 9 exist on disk, so the target's user data is half present and half missing.
    for (int i = 0; i < 10; ++i) {
      std::ofstream(temp.path() / "content" / "saves" / ("slot" + std::to_string(i) + ".sav")) << "x";
    }
    content = absolute_path::AbsolutePath::with_path(temp.path() / "content");
  }
};

Workload& workload() {
  // Built on the first call and shared by all benchmarks, which must leave it unchanged. Each
  // fetches it before its timing loop, so construction is not measured.
  static Workload w;
  return w;
}

std::size_t chunk_count(const Manifest& m) {
  std::size_t n = 0;
  for (const auto& entry : m.files) n += entry.second.chunks.size();
  return n;
}

void BM_ComputeFilesToPatchOrRemove_Update(benchmark::State& state) {
  Workload& w = workload();
  for (auto _ : state) {
    auto lists = tessaron::manifest::patch_utils::compute_files_to_patch_or_remove(
        w.installed, w.target, *w.content);
    // Keeps the optimizer from discarding the unused result. `lists` is also destroyed inside the
    // loop, so freeing it is part of the measured time.
    benchmark::DoNotOptimize(lists);
  }
  // Counted after the loop, outside the measured time.
  state.counters["files"] = static_cast<double>(w.target.files.size());
  state.counters["chunks"] = static_cast<double>(chunk_count(w.target));
}
BENCHMARK(BM_ComputeFilesToPatchOrRemove_Update)->Unit(benchmark::kMillisecond);

// A fresh install: every file of the target is added and copied.
void BM_ComputeFilesToPatchOrRemove_FreshInstall(benchmark::State& state) {
  Workload& w = workload();
  const Manifest empty;
  for (auto _ : state) {
    auto lists =
        tessaron::manifest::patch_utils::compute_files_to_patch_or_remove(empty, w.target, *w.content);
    benchmark::DoNotOptimize(lists);
  }
}
BENCHMARK(BM_ComputeFilesToPatchOrRemove_FreshInstall)->Unit(benchmark::kMillisecond);

void BM_GetRawChunkIndex(benchmark::State& state) {
  Workload& w = workload();
  for (auto _ : state) {
    auto index = tessaron::manifest::get_raw_chunk_index(w.installed.files);
    benchmark::DoNotOptimize(index);
  }
  // Counts chunk entries, repeated hashes included: 1,000,000, not the number of distinct hashes.
  state.counters["chunks"] = static_cast<double>(chunk_count(w.installed));
}
BENCHMARK(BM_GetRawChunkIndex)->Unit(benchmark::kMillisecond);

}  // namespace

