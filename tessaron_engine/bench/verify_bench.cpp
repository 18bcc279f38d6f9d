// Verifying an installed build with a warm page cache, beside the limit
// measured in the same iteration: `b2sum -l 128` run as 8 parallel processes
// over the same files (split into 8 groups of about equal bytes, largest file
// first), which hashes the same bytes with the same digest.
//
// The build is generated once per process: a few huge files (20%, 15%, 10% and
// 5% of the total) and thousands of small ones (1 KiB to 1 MiB) with mixed
// content (random, text-like, zero runs), in 1 MiB chunks, and a "MANIFEST"
// made by the engine's own records and hashes.
//
// Size: TESSARON_VERIFY_BENCH_MIB (default 64, what CI runs). The figure of
// interest is the 2 GiB build:
//   TESSARON_VERIFY_BENCH_MIB=2048 build/tessaron_engine/tessaron_engine_bench --benchmark_filter=Verify
// Counters: verify_s and b2sum_s (mean seconds per pass), ratio = verify_s /
// b2sum_s (goal: <= 1), one_item_per_file_s (the same pass with every file
// one work item, for comparison).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron/verify.hpp"
#include "tessaron_hash/blake2b.hpp"
#include "tessaron/util/execute_unordered.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using tessaron::manifest::Chunk;
using tessaron::manifest::File;
using tessaron::manifest::Manifest;
using namespace tessaron::verify;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kChunkBytes = kMiB;
constexpr int kB2sumProcesses = 8;

std::uint64_t build_mib() {
  const char* text = std::getenv("TESSARON_VERIFY_BENCH_MIB");
  const long long mib = text != nullptr ? std::atoll(text) : 0;
  return mib > 0 ? static_cast<std::uint64_t>(mib) : 64;
}

// Fills `out` with one chunk's worth of content of kind `seed % 3`.
void fill_chunk(std::vector<std::uint8_t>& out, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  switch (seed % 3) {
    case 0:  // incompressible
      for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
        const std::uint64_t v = rng();
        std::copy_n(reinterpret_cast<const std::uint8_t*>(&v), 8, out.data() + i);
      }
      for (std::size_t i = out.size() & ~std::size_t{7}; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(rng());
      break;
    case 1: {  // text-like
      static constexpr char kWords[] = "texture mesh shader level sound script actor ";
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(kWords[(i + seed) % (sizeof kWords - 1)]);
      break;
    }
    default:  // zero runs with a few markers
      std::fill(out.begin(), out.end(), 0);
      for (std::size_t i = 0; i < out.size(); i += 4096) out[i] = static_cast<std::uint8_t>(rng());
  }
}

struct FileSpec {
  std::string relative;
  std::uint64_t size;
  std::uint64_t seed;
};

// Writes one file chunk by chunk and returns its record.
File write_file(const fs::path& path, const FileSpec& spec) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  File file;
  file.size = spec.size;
  std::vector<std::uint8_t> chunk;
  for (std::uint64_t offset = 0, n = 0; offset < spec.size; offset += kChunkBytes, ++n) {
    chunk.resize(static_cast<std::size_t>(std::min(kChunkBytes, spec.size - offset)));
    fill_chunk(chunk, spec.seed * 1000003 + n);
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    file.chunks.push_back(Chunk{tessaron_hash::blake2b_128(chunk.data(), chunk.size()), chunk.size(), 0});
  }
  if (!out) std::abort();
  return file;
}

struct Build {
  fs::path root;
  std::optional<AbsolutePath> install;
  Manifest manifest;
  std::uint64_t bytes = 0;
  // Absolute file paths for b2sum, in groups of about equal bytes.
  std::vector<std::vector<std::string>> groups;

  Build() {
    std::string tmpl = (fs::temp_directory_path() / "tessaron-verify-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    install = AbsolutePath::with_path(root);

    const std::uint64_t total = build_mib() * kMiB;
    std::vector<FileSpec> specs;
    std::uint64_t seed = 1;
    for (const int percent : {20, 15, 10, 5}) {
      specs.push_back({"data/pack" + std::to_string(percent) + ".pak", total * static_cast<unsigned>(percent) / 100, seed++});
    }
    std::mt19937_64 rng(20240612);
    std::uint64_t small = total / 2;
    for (int i = 0; small > 0; ++i) {
      // Log-uniform between 1 KiB and 1 MiB.
      const double exponent = 10.0 + 10.0 * std::uniform_real_distribution<double>(0, 1)(rng);
      const std::uint64_t size = std::min<std::uint64_t>(small, static_cast<std::uint64_t>(std::exp2(exponent)));
      char name[64];
      std::snprintf(name, sizeof name, "assets/dir%02d/file%05d.bin", i % 50, i);
      specs.push_back({name, size, seed++});
      small -= size;
    }

    std::deque<std::size_t> items;
    for (std::size_t i = 0; i < specs.size(); ++i) items.push_back(i);
    const fs::path content = root / "content";
    std::vector<std::pair<std::size_t, File>> written = tessaron::util::execute_unordered(
        std::move(items), 0, [&](std::size_t i) { return std::make_pair(i, write_file(content / specs[i].relative, specs[i])); });
    for (auto& [i, file] : written) {
      bytes += file.size;
      manifest.files.emplace(specs[i].relative, std::move(file));
    }
    manifest.ids = {"1"};
    manifest.write(Manifest::path(*install));

    // Largest first into the group with the fewest bytes.
    std::vector<std::size_t> order(specs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return specs[a].size > specs[b].size; });
    groups.resize(kB2sumProcesses);
    std::vector<std::uint64_t> load(kB2sumProcesses, 0);
    for (std::size_t i : order) {
      const auto g = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
      groups[g].push_back((content / specs[i].relative).string());
      load[g] += specs[i].size;
    }
  }
  ~Build() { fs::remove_all(root); }
};

Build& build() {
  static Build b;
  return b;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the b2sum groups at once; false when one of them fails.
bool run_parallel_b2sum(const std::vector<std::vector<std::string>>& groups) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<pid_t> pids;
  bool ok = true;
  for (const std::vector<std::string>& group : groups) {
    if (group.empty()) continue;
    std::vector<char*> argv = {const_cast<char*>("b2sum"), const_cast<char*>("-l"), const_cast<char*>("128")};
    for (const std::string& path : group) argv.push_back(const_cast<char*>(path.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "b2sum", &actions, nullptr, argv.data(), environ) != 0) {
      ok = false;
      continue;
    }
    pids.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  for (pid_t pid : pids) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  return ok;
}

// One verification pass; false when it found anything corrupt.
bool run_verify(const std::function<VerificationResult(const EventSender&)>& pass) {
  auto [sender, receiver] = thread_utils::channel<VerificationEvent>();
  return pass(sender).is_valid();
}

void BM_VerifyBuild(benchmark::State& state) {
  Build& b = build();
  const AbsolutePath content = b.install->join("content");
  auto library_entry = [&](const EventSender& sender) { return verify(*b.install, sender); };
  auto one_item_per_file = [&](const EventSender& sender) {
    return verify_files(content, b.manifest.files, sender, VerifyOptions{0, std::numeric_limits<std::uint64_t>::max()});
  };
  // Warm the page cache and check the build once.
  if (!run_parallel_b2sum(b.groups) || !run_verify(library_entry)) {
    state.SkipWithError("the generated build does not verify");
    return;
  }

  double verify_total = 0;
  double b2sum_total = 0;
  double one_item_total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const bool b2sum_ok = run_parallel_b2sum(b.groups);
    b2sum_total += seconds_since(start);

    start = std::chrono::steady_clock::now();
    const bool verify_ok = run_verify(library_entry);
    const double verify_s = seconds_since(start);
    verify_total += verify_s;

    start = std::chrono::steady_clock::now();
    const bool one_item_ok = run_verify(one_item_per_file);
    one_item_total += seconds_since(start);

    if (!b2sum_ok || !verify_ok || !one_item_ok) {
      state.SkipWithError("a pass failed");
      return;
    }
    state.SetIterationTime(verify_s);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["MiB"] = static_cast<double>(b.bytes) / kMiB;
  state.counters["files"] = static_cast<double>(b.manifest.files.size());
  state.counters["verify_s"] = verify_total / n;
  state.counters["b2sum_s"] = b2sum_total / n;
  state.counters["ratio"] = verify_total / b2sum_total;
  state.counters["one_item_per_file_s"] = one_item_total / n;
  state.SetBytesProcessed(static_cast<std::int64_t>(b.bytes) * state.iterations());
}
BENCHMARK(BM_VerifyBuild)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
