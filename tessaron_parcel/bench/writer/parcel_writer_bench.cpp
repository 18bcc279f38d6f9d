// Throughput of the parcel writer alone (parcels already in memory: their
// buffers come filled from a warm pool, as a transfer reuses them; the real
// journal; the default flush threshold), next to its limit measured in the
// same run: the same bytes written by one thread with pwrite and an
// fdatasync every 16 MiB and at the end of each file (what
// `dd conv=fdatasync` does per file, with intermediate flushes).
//
// Workloads: one 2 GiB file, 64 files of 32 MiB, 20,000 files of 16 KiB;
// the writer with 1, 2 and 8 shards; on the file system of the working
// directory (run it from the build folder of the checkout) and on tmpfs.
// Each workload's limit is measured before and after the writer's runs, and
// the closing table gives each writer run as a ratio of their mean.
//
//   tessaron_parcel_bench --tessaron_scale=full         # the sizes above
//   tessaron_parcel_bench                               # small sizes (CI)
//   tessaron_parcel_bench --tessaron_dirs=/some/dir,/dev/shm
//
// This file holds the benchmark program's main: other benchmarks of the
// component register themselves with BENCHMARK() and need none of their own.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "fs/fd.hpp"
#include "fs/file_system.hpp"
#include "tessaron_journal/file_progress_tracker.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_base/byte_buffer.hpp"
#include "tessaron_parcel/writer/parcel_writer.hpp"

namespace {

using tessaron_base::byte_buffer::BufferPool;
using tessaron_parcel::types::DownloadedParcel;
using tessaron_parcel::writer::Config;
using tessaron_parcel::writer::ParcelWriter;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;
constexpr std::uint64_t kParcelBytes = 4 * MiB;
constexpr std::uint64_t kBaselineSyncBytes = 16 * MiB;

struct Workload {
  std::string name;
  std::uint64_t files;
  std::uint64_t file_size;
  std::uint64_t total() const { return files * file_size; }
};

std::vector<Workload> workloads(bool full) {
  if (full) return {{"1x2GiB", 1, 2 * GiB}, {"64x32MiB", 64, 32 * MiB}, {"20000x16KiB", 20000, 16 * KiB}};
  return {{"1x16MiB", 1, 16 * MiB}, {"4x4MiB", 4, 4 * MiB}, {"100x16KiB", 100, 16 * KiB}};
}

// Set for full-size runs.
bool settle_disk = false;

std::string file_name(std::uint64_t i) { return fmt::format("d{}/f{}.bin", i / 1000, i); }

// A fresh folder below `parent` with a "downloading" folder holding the
// workload's files at their full size (sparse), removed at the end.
class Install {
 public:
  Install(const std::filesystem::path& parent, const Workload& workload) {
    std::string pattern = (parent / "tessaron-writer-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp in " + parent.string());
    root_ = pattern;
    for (std::uint64_t i = 0; i < workload.files; ++i) {
      const auto path = downloading() / file_name(i);
      std::filesystem::create_directories(path.parent_path());
      auto file = tessaron_fs::system_file_system().open(path, tessaron_fs::OpenMode::CreateOrTruncate);
      file->set_len(workload.file_size);
      file->close();
    }
    // Full-size runs start from a quiet disk; the small CI run skips the
    // system-wide flush, which on a shared machine waits for others' data.
    if (settle_disk) ::sync();
  }
  ~Install() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path downloading() const { return root_ / "downloading"; }

 private:
  std::filesystem::path root_;
};

const std::vector<std::uint8_t>& source_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kParcelBytes);
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (auto& byte : b) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      byte = static_cast<std::uint8_t>(x);
    }
    return b;
  }();
  return bytes;
}

// Seconds per run, by benchmark name, for the closing table.
std::map<std::string, double>& results() {
  static std::map<std::string, double> r;
  return r;
}

// The limit: one thread, pwrite in parcel-sized pieces, fdatasync every
// 16 MiB and at the end of each file.
void run_baseline(benchmark::State& state, const std::string& name, std::filesystem::path parent, Workload workload) {
  const auto& source = source_bytes();
  for (auto _ : state) {
    Install install(parent, workload);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < workload.files; ++i) {
      const tessaron_fs::Fd fd = tessaron_fs::Fd::open(install.downloading() / file_name(i), O_WRONLY);
      std::uint64_t unsynced = 0;
      for (std::uint64_t offset = 0; offset < workload.file_size; offset += kParcelBytes) {
        const std::uint64_t n = std::min(kParcelBytes, workload.file_size - offset);
        if (::pwrite(fd.get(), source.data(), n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) {
          state.SkipWithError("pwrite failed");
          return;
        }
        unsynced += n;
        if (unsynced >= kBaselineSyncBytes) {
          ::fdatasync(fd.get());
          unsynced = 0;
        }
      }
      if (unsynced > 0) ::fdatasync(fd.get());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    results()[name] = seconds;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(workload.total()));
}

// The reader's side of back-pressure: pauses at the high watermark report
// until the low one. The writer counts a parcel only when its manager thread
// takes it, so a producer far faster than any reader could queue gigabytes
// before the first report: the producer also holds back by its own count of
// bytes sent and not yet reported written.
struct Backpressure {
  std::mutex mu;
  std::condition_variable cv;
  bool paused = false;
  std::uint64_t in_flight = 0;
  std::optional<tessaron_error::Error> fatal;

  void wait_to_send(std::uint64_t bytes) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] {
      return fatal || (!paused && in_flight < Config{}.enqueued_write_bytes_high_watermark);
    });
    in_flight += bytes;
  }
  void written(std::uint64_t bytes) {
    {
      std::lock_guard lock(mu);
      in_flight -= bytes;
    }
    cv.notify_all();
  }
  void set(bool pause) {
    {
      std::lock_guard lock(mu);
      paused = pause;
    }
    cv.notify_all();
  }
};

class BenchReporter final : public tessaron_parcel::traits::ParcelWriterProgressReporter {
 public:
  explicit BenchReporter(std::shared_ptr<Backpressure> bp) : bp_(std::move(bp)) {}
  void handle_parcel_written_to_disk(tessaron_parcel::types::ParcelWriteSummary summary) override {
    bp_->written(summary.uncompressed_size);
  }
  void handle_parcel_writer_buffer_high_watermark_hit() override { bp_->set(true); }
  void handle_parcel_writer_buffer_low_watermark_hit() override { bp_->set(false); }
  std::unique_ptr<tessaron_error::SpawnMonitorErrorReporter> get_failure_reporter() override {
    struct Fatal final : tessaron_error::SpawnMonitorErrorReporter {
      std::shared_ptr<Backpressure> bp;
      void report_fatal_error(tessaron_error::Error error) override {
        {
          std::lock_guard lock(bp->mu);
          bp->fatal = std::move(error);
        }
        bp->cv.notify_all();
      }
    };
    auto fatal = std::make_unique<Fatal>();
    fatal->bp = bp_;
    return fatal;
  }

 private:
  std::shared_ptr<Backpressure> bp_;
};

void run_writer(benchmark::State& state, const std::string& name, std::filesystem::path parent, Workload workload,
                std::uint64_t shards) {
  const auto& source = source_bytes();
  BufferPool::Limits limits;
  limits.max_retained_bytes = 1024 * MiB;
  limits.max_block_bytes = kParcelBytes;
  const auto pool = BufferPool::create(limits);
  {
    // A transfer reuses its parcel buffers: start from warm ones holding the
    // source bytes, as many as the high watermark lets wait (and some), so
    // that neither page faults of fresh memory nor filling the parcels are
    // counted as the writer's work.
    std::vector<tessaron_base::byte_buffer::ByteBuffer> warm;
    const std::uint64_t most_in_flight = Config{}.enqueued_write_bytes_high_watermark + 32 * kParcelBytes;
    for (std::uint64_t held = 0; held < std::min(most_in_flight, workload.total()); held += kParcelBytes) {
      warm.push_back(pool->acquire(kParcelBytes));
      warm.back().resize(kParcelBytes);
      std::memcpy(warm.back().data(), source.data(), kParcelBytes);
    }
  }
  Config config;
  config.min_shards = config.max_shards = shards;

  for (auto _ : state) {
    Install install(parent, workload);
    std::vector<std::string> names;
    tessaron_journal::journal::FileProgressTrackersTransaction batch;
    for (std::uint64_t i = 0; i < workload.files; ++i) {
      names.push_back(file_name(i));
      batch.track_file(names.back(), workload.file_size);
    }
    auto journal = std::make_shared<tessaron_journal::journal::Journal>(
        absolute_path::AbsolutePath::with_path(install.root()));
    journal->log_file_intents(names);
    journal->commit_file_progress_trackers_transaction(std::move(batch));
    std::vector<tessaron_parcel::types::SharedPath> paths;
    for (const auto& name : names) paths.push_back(tessaron_parcel::relative_path::make_shared_path(name));

    auto bp = std::make_shared<Backpressure>();
    const auto start = std::chrono::steady_clock::now();
    {
      ParcelWriter writer(config, std::make_unique<BenchReporter>(bp),
                          absolute_path::AbsolutePath::with_path(install.downloading()), journal);
      const auto handle = writer.get_handle();
      try {
        for (const auto& path : paths) {
          for (std::uint64_t offset = 0; offset < workload.file_size; offset += kParcelBytes) {
            const std::uint64_t n = std::min(kParcelBytes, workload.file_size - offset);
            bp->wait_to_send(n);
            DownloadedParcel parcel;
            parcel.offset = offset;
            parcel.compressed_size = n;
            parcel.relative_path = path;
            parcel.chunks.push_back({0, offset, n, n, 0});
            // A recycled block still holds the source bytes; only a fresh one
            // (the pool ran dry) is filled.
            const bool fresh = pool->retained_blocks() == 0;
            parcel.data = pool->acquire(n);
            parcel.data.resize(n);
            if (fresh) std::memcpy(parcel.data.data(), source.data(), n);
            handle.write_parcel(std::move(parcel));
          }
        }
        writer.stop();
      } catch (const tessaron_error::Error&) {
        // The writer ended early; its error is in `bp->fatal`.
      }
      writer.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (bp->fatal) {
      state.SkipWithError(bp->fatal->display().c_str());
      return;
    }
    state.SetIterationTime(seconds);
    results()[name] = seconds;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(workload.total()));
}

struct Options {
  bool full = false;
  std::vector<std::pair<std::string, std::filesystem::path>> dirs;
};

// Takes this program's own flags out of argv.
Options parse_options(int& argc, char** argv) {
  Options options;
  std::string dirs;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--tessaron_scale=")) {
      options.full = arg.substr(17) == "full";
    } else if (arg.starts_with("--tessaron_dirs=")) {
      dirs = arg.substr(16);
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  if (dirs.empty()) {
    options.dirs.emplace_back("checkout", std::filesystem::current_path());
    if (std::filesystem::is_directory("/dev/shm")) options.dirs.emplace_back("tmpfs", "/dev/shm");
  } else {
    std::size_t begin = 0;
    while (begin <= dirs.size()) {
      std::size_t end = dirs.find(',', begin);
      if (end == std::string::npos) end = dirs.size();
      const std::filesystem::path dir = dirs.substr(begin, end - begin);
      options.dirs.emplace_back(dir.string(), dir);
      begin = end + 1;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  settle_disk = options.full;
  struct Row {
    std::string label, before, after;
    std::vector<std::pair<std::uint64_t, std::string>> writers;
    std::uint64_t bytes;
  };
  std::vector<Row> rows;
  for (const auto& [label, dir] : options.dirs) {
    for (const Workload& w : workloads(options.full)) {
      Row row{label + "/" + w.name, "", "", {}, w.total()};
      auto add = [&](const std::string& name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), [name, fn](benchmark::State& s) { fn(s, name); })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        return name;
      };
      row.before = add(fmt::format("pwrite_fdatasync/{}/{}/before", label, w.name),
                       [dir = dir, w](benchmark::State& s, const std::string& n) { run_baseline(s, n, dir, w); });
      for (std::uint64_t shards : {1, 2, 8}) {
        row.writers.emplace_back(
            shards, add(fmt::format("parcel_writer/{}/{}/shards:{}", label, w.name, shards),
                        [dir = dir, w, shards](benchmark::State& s, const std::string& n) {
                          run_writer(s, n, dir, w, shards);
                        }));
      }
      row.after = add(fmt::format("pwrite_fdatasync/{}/{}/after", label, w.name),
                      [dir = dir, w](benchmark::State& s, const std::string& n) { run_baseline(s, n, dir, w); });
      rows.push_back(row);
    }
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Throughput in MB/s (10^6 bytes), each writer run beside the limit
  // measured around it.
  auto mbps = [](std::uint64_t bytes, double seconds) { return bytes / seconds / 1e6; };
  std::printf("\n%-28s %14s %14s %14s %8s\n", "workload", "limit MB/s", "shards", "writer MB/s", "ratio");
  for (const Row& row : rows) {
    const auto& r = results();
    if (!r.contains(row.before) || !r.contains(row.after)) continue;
    const double limit = mbps(row.bytes, (r.at(row.before) + r.at(row.after)) / 2);
    for (const auto& [shards, name] : row.writers) {
      if (!r.contains(name)) continue;
      const double writer = mbps(row.bytes, r.at(name));
      std::printf("%-28s %14.0f %14llu %14.0f %8.2f\n", row.label.c_str(), limit,
                  static_cast<unsigned long long>(shards), writer, writer / limit);
    }
    std::printf("%-28s  (limit before %.0f, after %.0f)\n", "", mbps(row.bytes, r.at(row.before)),
                mbps(row.bytes, r.at(row.after)));
  }
  return 0;
}
