// Reading and writing a large manifest in its JSON form, through the real
// records: 50,000 files and 500,000 chunks, about 45 MB of compact text; and
// reading it from a "MANIFEST" file as an install does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "absolute_path/absolute_path.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace {

using tessaron::manifest::Chunk;
using tessaron::manifest::ChunkHash;
using tessaron::manifest::File;
using tessaron::manifest::Manifest;

const Manifest& large_manifest() {
  static const Manifest manifest = [] {
    Manifest m;
    m.ids = {"1001", "1002"};
    std::mt19937_64 rng(7);
    for (int i = 0; i < 50'000; ++i) {
      File f;
      f.mtime = 1'700'000'000'000'000'000ULL + rng() % 1'000'000'000ULL;
      for (int c = 0; c < 10; ++c) {
        const std::uint64_t size = 1'048'576 - rng() % 4096;
        f.chunks.push_back(Chunk{(ChunkHash{rng()} << 64) | rng(), size, size - rng() % 100'000});
        f.size += size;
      }
      char path[64];
      std::snprintf(path, sizeof path, "data/pack%03d/asset%06d.bin", i % 400, i);
      m.files.emplace(path, std::move(f));
    }
    return m;
  }();
  return manifest;
}

void BM_ManifestWriteCompact(benchmark::State& state) {
  const Manifest& m = large_manifest();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = tessaron_json::to_string(m);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ManifestWriteCompact)->Unit(benchmark::kMillisecond);

void BM_ManifestRead(benchmark::State& state) {
  const std::string text = tessaron_json::to_string(large_manifest());
  for (auto _ : state) {
    Manifest m = tessaron_json::from_str<Manifest>(text);
    benchmark::DoNotOptimize(m.files.size());
  }
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ManifestRead)->Unit(benchmark::kMillisecond);

// The whole read of a stored "MANIFEST": the file, the zstd frame, the UTF-8
// check, the parse and the path normalization.
void BM_ManifestReadFile(benchmark::State& state) {
  const tessaron_testing::TempDir dir("tessaron-bench");
  const auto path = Manifest::path(absolute_path::AbsolutePath::with_path(std::filesystem::absolute(dir.path())));
  large_manifest().write(path);
  for (auto _ : state) {
    Manifest m = Manifest::read(path);
    benchmark::DoNotOptimize(m.files.size());
  }
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path.path())) / 1e6;
}
BENCHMARK(BM_ManifestReadFile)->Unit(benchmark::kMillisecond);

}  // namespace

