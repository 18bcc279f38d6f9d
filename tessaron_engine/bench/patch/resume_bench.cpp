// What resuming an install costs before its transfer goes on: the driver's
// steps from the prior patch's settling to the plan (prior_patch, the journal
// check, `plan_patch` with the plan record), for an install of SIZE MiB whose
// every byte was written and recorded before a pause, in files of 64 MiB cut
// into 1 MiB chunks.
//   same_plan_ms      the same manifest again (a pause and resume): the plan
//                     record vouches for every position, nothing is read back
//   changed_cold_s    the store served other content under the same ids (the
//                     last chunk of every file differs): every recorded byte
//                     is read back and hashed, from a cold page cache (the
//                     files are flushed and dropped from it first)
//   changed_warm_s    the same with the files in the page cache
// A journal without a plan record (an earlier version's) costs what the
// changed manifest costs, once.
//
//   tessaron_engine_bench --benchmark_filter=BM_ResumeCheck/2048
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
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
#include "tessaron/patch/plan_record.hpp"
#include "tessaron/patch/prior_patch.hpp"
#include "tessaron_hash/blake2b.hpp"
#include "tessaron_journal/journal.hpp"

// Named, not anonymous: the benchmarks of this folder are compiled together in
// unity batches, and plan_bench.cpp uses some of the same names.
namespace resume_bench {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using Clock = std::chrono::steady_clock;
using tessaron::manifest::Chunk;
using tessaron::manifest::File;
using tessaron::manifest::Manifest;
using tessaron::patch::app_sender::AppSender;
using tessaron_journal::journal::Journal;
using tessaron_journal::model::PatchIntent;
namespace plan = tessaron::patch::plan;
namespace plan_record = tessaron::patch::plan_record;
namespace prior_patch = tessaron::patch::prior_patch;

constexpr std::uint64_t kChunkSize = 1 << 20;
constexpr std::uint64_t kFileSize = std::uint64_t{64} << 20;
const PatchIntent kIntent{"1", "2", "3", {"4"}};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Install {
  fs::path root;
  AbsolutePath dir = AbsolutePath::with_path("/");
  AbsolutePath downloading = AbsolutePath::with_path("/");

  Install() {
    std::string tmpl = (fs::temp_directory_path() / "tessaron-resume-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    dir = AbsolutePath::with_path(root);
    downloading = tessaron::patch::disk::get_downloading_dir(dir);
  }
  ~Install() { fs::remove_all(root); }
};

// Writes the files of an install of `mib` MiB into "downloading" and gives
// their manifest entries.
std::map<std::string, File> write_files(const Install& install, std::uint64_t mib) {
  std::map<std::string, File> files;
  std::vector<std::uint8_t> chunk(kChunkSize);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  fs::create_directories(install.downloading.path() / "data");
  for (std::uint64_t n = 0; n < (mib << 20) / kFileSize; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "data/pack%03llu.bin", static_cast<unsigned long long>(n));
    const int fd = ::open((install.downloading.path() / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    File file;
    for (std::uint64_t offset = 0; offset < kFileSize; offset += kChunkSize) {
      for (std::size_t i = 0; i < chunk.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        for (int b = 0; b < 8; ++b) chunk[i + b] = static_cast<std::uint8_t>(state >> (8 * b));
      }
      if (::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(chunk.size())) {
        std::abort();
      }
      file.chunks.push_back(Chunk{tessaron_hash::blake2b_128(chunk.data(), chunk.size()), kChunkSize, kChunkSize});
      file.size += kChunkSize;
    }
    ::close(fd);
    files.emplace(name, std::move(file));
  }
  return files;
}

void drop_from_page_cache(const std::map<std::string, File>& files, const Install& install) {
  for (const auto& [name, file] : files) {
    const int fd = ::open((install.downloading.path() / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    ::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

void drain(tessaron::message::MessageReceiver& rx) {
  while (rx.try_recv()) {
  }
}

// The driver's steps from the journal to the plan; the number of files read
// back.
int resume_run(AppSender& sender, const Install& install, const std::map<std::string, File>& files) {
  Manifest target;
  target.files = files;
  Journal journal(install.dir);
  auto to_patch = files;
  int checked = 0;
  const auto observer = [&](std::string_view step) { checked += step == "checked_file" ? 1 : 0; };
  const Manifest installed;
  const auto settled = prior_patch::settle(prior_patch::read_prior_patch(journal),
                                           prior_patch::Patch{kIntent, &target, &installed, install.dir}, to_patch,
                                           tessaron_fs::system_file_system(), tessaron::interrupt::Interrupt(),
                                           observer);
  const bool start_over = plan::reconcile_journal(journal, kIntent, install.dir) || settled.start_over;
  plan::RecordOptions record{kIntent,
                             settled.inherits,
                             start_over,
                             install.dir,
                             start_over ? std::nullopt : plan_record::read_record(install.dir),
                             tessaron::interrupt::Interrupt(),
                             observer};
  auto made = plan::plan_patch(sender, journal, install.downloading, to_patch, tessaron_fs::system_file_system(),
                               &record);
  benchmark::DoNotOptimize(made);
  return checked;
}

// The state of a paused install whose every byte of `files` is recorded.
void record_everything(AppSender& sender, const Install& install, const std::map<std::string, File>& files) {
  Journal journal(install.dir);
  journal.clear();
  fs::remove(install.dir.path() / std::string(plan_record::kRecordName));
  plan::RecordOptions record{kIntent, false, true, install.dir, std::nullopt, tessaron::interrupt::Interrupt(), {}};
  (void)plan::plan_patch(sender, journal, install.downloading, files, tessaron_fs::system_file_system(), &record);
  // As the driver does for a new plan, before it allocates.
  plan_record::write_record(install.dir, plan_record::make_record(kIntent, false, files),
                            tessaron_fs::system_file_system());
  journal.log_checkpoint("disk_prepared");
  for (const auto& [name, file] : files) {
    journal.track_file_write(name, 0, file.size);
    journal.commit_file_progress(name);
  }
}

void BM_ResumeCheck(benchmark::State& state) {
  const std::uint64_t mib = static_cast<std::uint64_t>(state.range(0));
  Install install;
  auto [tx, rx] = tessaron::message::channel();
  AppSender sender(tx, "1", "2");
  const auto files = write_files(install, mib);
  auto changed = files;
  for (auto& [name, file] : changed) file.chunks.back().hash ^= 1;

  for (auto _ : state) {
    record_everything(sender, install, files);
    drain(rx);
    auto start = Clock::now();
    const int same_checked = resume_run(sender, install, files);
    state.counters["same_plan_ms"] = seconds_since(start) * 1000;
    state.counters["same_plan_files_read"] = same_checked;

    drop_from_page_cache(files, install);
    start = Clock::now();
    const int cold_checked = resume_run(sender, install, changed);
    state.counters["changed_cold_s"] = seconds_since(start);
    state.counters["changed_files_read"] = cold_checked;

    record_everything(sender, install, files);
    drain(rx);
    start = Clock::now();
    (void)resume_run(sender, install, changed);
    state.counters["changed_warm_s"] = seconds_since(start);
    drain(rx);
  }
  state.counters["install_mib"] = static_cast<double>(mib);
}
BENCHMARK(BM_ResumeCheck)->Arg(256)->Arg(2048)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace resume_bench
