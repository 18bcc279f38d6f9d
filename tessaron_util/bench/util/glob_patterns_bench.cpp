// Matching the user-data patterns of a manifest against every file path of a
// large build: the uninstaller and every patch plan do this once per file.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "tessaron/util/glob_patterns.hpp"

namespace {

std::vector<std::string> build_paths(std::size_t count) {
  std::mt19937 rng(7);
  const char* dirs[] = {"bin", "data", "data/maps", "data/audio/music", "saves", "config", "engine/shaders/cache"};
  const char* exts[] = {".pak", ".dll", ".ogg", ".cfg", ".sav", ".bin", ".ini"};
  std::vector<std::string> paths;
  paths.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    paths.push_back(std::string(dirs[rng() % 7]) + "/file_" + std::to_string(i) + exts[rng() % 7]);
  }
  return paths;
}

void BM_GlobPatternsIsMatch(benchmark::State& state) {
  const std::vector<std::string> paths = build_paths(100000);
  const tessaron::util::GlobPatterns patterns = tessaron::util::GlobPatterns::with_patterns(
      {"saves/**", "**/*.sav", "config/*.ini", "engine/shaders/cache/**", "*.cfg", "[Ll]ogs/**"});
  for (auto _ : state) {
    std::size_t matched = 0;
    for (const std::string& path : paths) matched += patterns.is_match(path);
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_GlobPatternsIsMatch)->Unit(benchmark::kMillisecond);

}  // namespace
