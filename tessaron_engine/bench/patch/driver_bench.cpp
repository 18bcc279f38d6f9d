// The whole patch driver at full size: a fresh install and an update of a
// generated build (the update changes about 10% of the bytes, with inserted
// bytes that shift a file's later chunks) from nginx on loopback, each beside
// the two limits of this machine measured in the same run:
//   network  `curl --parallel --parallel-max 25` fetching the blocks that
//            patch needs to /dev/null;
//   disk     the bytes the patch writes, written with the writer's cadence
//            (positioned writes, fdatasync every 16 MiB of a file and at its
//            end, one thread per writer shard) into the same file system.
// The goal is a patch time of at most 1.25 x max(network, disk). Counters:
// install_s, update_s, their limits and ratios, the compressed bytes the
// update fetched beside those of the chunks no installed file holds, the
// peak resident memory of each patch, and the transfer's and the finalizing
// steps' share of each patch's time.
//
//   tessaron_engine_bench --benchmark_filter=BM_DriverTransfer/2048
//
// CI runs the 64 MiB size. Everything lives under the system's temporary
// directory and is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "tessaron/api_client/client.hpp"
#include "tessaron/application_info.hpp"
#include "tessaron/manifest/chunk_hash.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron/manifest/patch_utils.hpp"
#include "tessaron/message/message.hpp"
#include "tessaron/patch/app_sender.hpp"
#include "tessaron/patch/driver.hpp"
#include "tessaron_testing/fake_store.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "tessaron_testing/test_build.hpp"
#include "tessaron_testing/test_build_content.hpp"
#include "thread_utils/available_parallelism.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using absolute_path::AbsolutePath;
using tessaron::manifest::Manifest;

// Reads the steady clock, so a change of the system's time during a long patch cannot distort a
// figure.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One published version in the three forms the benchmark needs: the plain files that `disk_limit`
// copies from, the ids and labels that `run_patch` asks for, and the parsed manifest that
// `work_of` compares.
struct Release {
  fs::path tree;
  tessaron_testing::PublishedBuild build;
  Manifest manifest;
};

// Both versions publish into the same `out` directory, so one store can serve them; `n` keeps
// their source trees apart and selects the release options. Only the first manifest of the build
// is read, and `at(0)` throws if there is none.
Release publish(const tessaron_testing::TreePlan& plan, const fs::path& root, unsigned n) {
  Release r;
  r.tree = root / ("tree" + std::to_string(n));
  tessaron_testing::write_tree(plan, r.tree);
  r.build = tessaron_testing::publish_build(r.tree, root / "out", tessaron_testing::release_options(n));
  r.manifest = Manifest::read(AbsolutePath::with_path(r.build.manifests.at(0).file));
  return r;
}

// What one patch fetches and writes: the distinct blocks no installed file
// holds, and the files it rebuilds.
struct Work {
  // Hashes as text, the form the block URLs need. A chunk that occurs in several files or places
  // is held once.
  std::set<std::string> blocks;
  std::uint64_t block_bytes = 0;  // compressed
  // Path and full size of each file to patch, because a rebuilt file is written whole even when
  // most of its chunks are already installed.
  std::vector<std::pair<std::string, std::uint64_t>> files;
};

// Splits the work in two: the disk part takes every file the diff reports, the network part only
// the chunks whose hash occurs nowhere in the installed manifest. A 10 MiB file with one new 1 MiB
// chunk thus adds 10 MiB to the files but one block to the fetches. With an empty installed
// manifest every non-empty chunk counts as missing.
Work work_of(const Manifest& installed, const Manifest& target, const fs::path& content) {
  std::set<tessaron::manifest::ChunkHash> on_disk;
  for (const auto& [path, file] : installed.files) {
    for (const auto& chunk : file.chunks) on_disk.insert(chunk.hash);
  }
  Work work;
  const auto diff = tessaron::manifest::patch_utils::compute_files_to_patch_or_remove(installed, target,
                                                                                      AbsolutePath::with_path(content));
  for (const auto& [path, file] : diff.files_to_patch) {
    work.files.emplace_back(path, file.size);
    for (const auto& chunk : file.chunks) {
      if (chunk.size == 0 || on_disk.contains(chunk.hash)) continue;
      // The size is added only when the hash is new to the set, so a block of 500 compressed bytes
      // used by three files adds 500, not 1500.
      if (work.blocks.insert(tessaron::manifest::chunk_hash::to_text(chunk.hash)).second) {
        work.block_bytes += tessaron::manifest::compressed_size(chunk);
      }
    }
  }
  return work;
}

// Times one curl process over all blocks, its start included. The set must not be empty: curl
// refuses to run without a URL, and the nonzero exit code then throws.
double curl_limit(const fs::path& dir, const std::string& endpoint, const std::string& app, const Work& work) {
  const fs::path config = dir / "curl.conf";
  {
    // The inner scope closes the stream, which flushes the list to disk before curl reads it.
    std::ofstream out(config);
    for (const std::string& hash : work.blocks) {
      out << "url = \"" << endpoint << tessaron_testing::block_url_path(app, hash) << "\"\noutput = \"/dev/null\"\n";
    }
  }
  const auto start = Clock::now();
  const auto run = tessaron_testing::run({"curl", "--parallel", "--parallel-max", "25", "--silent", "--show-error",
                                          "--fail", "--config", config.string()},
                                         {}, std::chrono::seconds(1800));
  const double seconds = seconds_since(start);
  // Removed before the exit code is checked, so a failed run leaves no list behind either.
  fs::remove(config);
  if (run.exit_code != 0) throw std::runtime_error("curl failed: " + run.err);
  return seconds;
}

// Copies the files from the source tree into `target` and returns the seconds this took, reads
// included. Creating and sizing the files comes before the clock starts and deleting them after it
// stops, so neither counts. As `target` is gone on return, the next call can use the same path.
double disk_limit(const fs::path& tree, const fs::path& target, const Work& work) {
  for (const auto& [path, size] : work.files) {
    fs::create_directories((target / path).parent_path());
    const int fd = ::open((target / path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot allocate " + path);
    ::close(fd);
  }
  // Shared by the threads as the index of the next file; each `next++` hands out a different
  // index, so no file is copied twice and a thread with small files simply takes more of them.
  std::atomic<std::size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::jthread> threads;
  // The clamp gives 2 threads on a single core and 16 on a machine with 64.
  for (std::size_t t = 0; t < std::clamp<std::size_t>(thread_utils::available_parallelism(), 2, 16); ++t) {
    threads.emplace_back([&] {
      std::vector<char> buffer(4 << 20);
      for (std::size_t i = next++; i < work.files.size(); i = next++) {
        const auto& [path, size] = work.files[i];
        const int in = ::open((tree / path).c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open((target / path).c_str(), O_WRONLY | O_CLOEXEC);
        std::uint64_t unsynced = 0;
        for (std::uint64_t offset = 0; in >= 0 && out >= 0 && offset < size;) {
          // A read may return fewer bytes than asked for, so the offset moves on by what was
          // really read and written.
          const auto n = ::pread(in, buffer.data(), std::min<std::uint64_t>(buffer.size(), size - offset),
                                 static_cast<off_t>(offset));
          if (n <= 0 || ::pwrite(out, buffer.data(), static_cast<std::size_t>(n), static_cast<off_t>(offset)) != n) break;
          offset += static_cast<std::uint64_t>(n);
          unsynced += static_cast<std::uint64_t>(n);
          // The comparison is strict: with full 4 MiB reads the count passes 4, 8, 12 and 16 MiB
          // and syncs at 20 MiB, then starts again from zero.
          if (unsynced > (16u << 20)) {
            ::fdatasync(out);
            unsynced = 0;
          }
        }
        // Syncs the rest, so that the time covers data that has reached the disk and not just the
        // page cache.
        if (out >= 0) ::fdatasync(out);
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
      }
    });
  }
  // Destroying a `jthread` joins it, so the clock is read only after the last file is synced.
  threads.clear();
  const double seconds = seconds_since(start);
  fs::remove_all(target);
  return seconds;
}

// Peak resident memory since the last reset, in MiB; resetting needs Linux's
// clear_refs.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Takes the number from a line such as "VmHWM:   204800 kB", which gives 200 MiB: `stod` skips the
// leading blanks and stops at the unit. The value covers the whole process, not the patch alone.
// Returns 0 when the line is not found.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct PatchRun {
  double seconds = 0;
  double transfer_seconds = 0;  // from "disk_prepared" (or "planned") to "downloaded"
  double finalize_seconds = 0;  // from "downloaded" to the end
  double fetched_bytes = 0;  // compressed bytes from the network, cache hits excluded
  double peak_rss_mib = 0;
};

// Runs the driver once against the store and gathers its figures. `installed` must describe what
// `install` holds at that moment, which is nothing for a fresh install. Everything the driver
// takes as input is built before the clock starts.
PatchRun run_patch(const Release& target, const Manifest& installed, const fs::path& install,
                   const tessaron_testing::FakeStore& store) {
  tessaron::application_info::ApplicationInfo record;
  record.application_id = target.build.application_id;
  record.branch_id = target.build.branch_id;
  record.target_build_id = target.build.build_id;
  record.target_manifest_ids = {target.build.manifests.at(0).id};
  record.install_path = install.string();
  auto index = std::make_shared<tessaron::request_signer::ManifestsIndex>();
  const std::uint64_t manifest_id = std::stoull(target.build.manifests.at(0).id);
  // All chunks come from the one manifest that is patched, so each hash maps to the same id and
  // repeated chunks do no harm.
  for (const auto& [path, file] : target.manifest.files) {
    for (const auto& chunk : file.chunks) (*index)[chunk.hash] = manifest_id;
  }
  auto [tx, rx] = tessaron::message::channel();
  tessaron::patch::app_sender::AppSender sender(tx, record.application_id, record.branch_id);
  tessaron::api_client::ApiClient client(
      tessaron::api_client::config::Config::new_from_client("token", "user", store.url()));
  const AbsolutePath dir = AbsolutePath::with_path(install);

  namespace patcher = tessaron::patch::patcher;
  patcher::DriverEnvironment environment;
  Clock::time_point transfer_start{};
  Clock::time_point transfer_end{};
  // A later step overwrites the start: with "planned" at 1 s, "disk_prepared" at 3 s and
  // "downloaded" at 9 s, the transfer took 6 s. If the disk step is not reported, the time of
  // "planned" stands. Both shares rely on "downloaded" being reported, as `transfer_end` otherwise
  // keeps the clock's epoch.
  environment.observer = [&](std::string_view step) {
    if (step == patcher::kStepPlanned || step == patcher::kStepDiskPrepared) transfer_start = Clock::now();
    if (step == patcher::kStepDownloaded) transfer_end = Clock::now();
  };
  reset_peak_rss();
  const auto start = Clock::now();
  // `record` and `index` are moved from here and must not be read afterwards.
  patcher::do_patch(std::move(record), sender, dir, installed, target.manifest, Manifest::path(dir), std::move(index),
                    {target.build.manifests.at(0).label_id}, "win64", client, tessaron::interrupt::Interrupt(),
                    environment);
  PatchRun run;
  run.seconds = seconds_since(start);
  run.transfer_seconds = std::chrono::duration<double>(transfer_end - transfer_start).count();
  run.finalize_seconds = seconds_since(transfer_end);
  run.peak_rss_mib = peak_rss_mib();
  // The events are read only after the patch, so that going through them adds nothing to its time.
  // `try_recv` ends the loop once the channel is empty, although the sender still exists.
  while (auto message = rx.try_recv()) {
    const auto* event = message->event();
    const auto* t = event ? std::get_if<tessaron::message::TransitionEvent>(event) : nullptr;
    if (t != nullptr && t->stage == tessaron::patch::Stage::Patching) {
      // Keeps the highest progress seen, so the result does not depend on which event came last.
      // The factor turns KiB into bytes: a progress of 2048 becomes 2 MiB.
      run.fetched_bytes = std::max(run.fetched_bytes, static_cast<double>(t->network_progress) * 1024);
    }
  }
  return run;
}

void BM_DriverTransfer(benchmark::State& state) {
  // The argument is in MiB, so 64 becomes 67,108,864 bytes.
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) << 20;
  // Declared before the store, so it is destroyed after it and the files stay in place as long as
  // the store exists.
  tessaron_testing::TempDir dir("tessaron-driver-bench");
  const auto first_plan = tessaron_testing::plan_tree(1, size);
  const Release first = publish(first_plan, dir.path(), 1);
  const Release second = publish(tessaron_testing::plan_second_version(first_plan), dir.path(), 2);
  tessaron_testing::StoreOptions options;
  options.content_from_nginx = true;
  const tessaron_testing::FakeStore store(dir.path() / "out", options);
  const fs::path install = dir / "install";
  const Manifest nothing;

  for (auto _ : state) {
    // Each iteration starts from an empty directory, which makes the first patch a full install.
    fs::remove_all(install);
    fs::create_directories(install);
    const Work install_work = work_of(nothing, first.manifest, install / "content");
    const double install_net = curl_limit(dir.path(), store.content_url(), first.build.application_id, install_work);
    const double install_disk = disk_limit(first.tree, dir / "limit", install_work);
    const PatchRun installed = run_patch(first, nothing, install, store);

    // The update depends on the install above: it patches the same directory, and `first.manifest`
    // is passed as the installed state.
    const Work update_work = work_of(first.manifest, second.manifest, install / "content");
    const double update_net = curl_limit(dir.path(), store.content_url(), second.build.application_id, update_work);
    const double update_disk = disk_limit(second.tree, dir / "limit", update_work);
    const PatchRun updated = run_patch(second, first.manifest, install, store);

    // Network and disk can work at the same time, so the slower one sets the bound, not their sum.
    // With 4 s for the network and 6 s for the disk, a patch of 7.2 s has a ratio of 1.2.
    const double install_limit = std::max(install_net, install_disk);
    const double update_limit = std::max(update_net, update_disk);
    state.counters["install_s"] = installed.seconds;
    state.counters["install_net_limit_s"] = install_net;
    state.counters["install_disk_limit_s"] = install_disk;
    state.counters["install_ratio"] = installed.seconds / install_limit;
    state.counters["install_peak_rss_MiB"] = installed.peak_rss_mib;
    state.counters["install_transfer_s"] = installed.transfer_seconds;
    state.counters["install_finalize_s"] = installed.finalize_seconds;
    state.counters["update_s"] = updated.seconds;
    state.counters["update_net_limit_s"] = update_net;
    state.counters["update_disk_limit_s"] = update_disk;
    state.counters["update_ratio"] = updated.seconds / update_limit;
    state.counters["update_peak_rss_MiB"] = updated.peak_rss_mib;
    state.counters["update_transfer_s"] = updated.transfer_seconds;
    state.counters["update_finalize_s"] = updated.finalize_seconds;
    // Both figures are compressed sizes, so they can be compared directly; the next one counts
    // each missing block once.
    state.counters["update_fetched_MiB"] = updated.fetched_bytes / (1 << 20);
    state.counters["update_missing_chunks_MiB"] = static_cast<double>(update_work.block_bytes) / (1 << 20);
    state.counters["build_MiB"] = static_cast<double>(first.build.size) / (1 << 20);
  }
}
// One iteration already holds an install and an update, and the counters are assigned, not summed,
// so further iterations would only replace them. Real time is used because much of the work runs
// in curl and other threads. The time reported for the benchmark itself also includes measuring
// the limits; the patch times are in the counters.
BENCHMARK(BM_DriverTransfer)->Arg(64)->Arg(2048)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
