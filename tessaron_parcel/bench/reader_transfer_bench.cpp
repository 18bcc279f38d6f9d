// The transfer at full size: a generated build served by nginx on loopback,
// fetched by the parcel reader and written by the parcel writer with a real
// journal, beside the two limits of this machine measured in the same run:
//   (a) network: `curl --parallel --parallel-max 25` fetching the same blocks
//       to /dev/null;
//   (b) disk: the same bytes written with the writer's cadence (positioned
//       writes, fdatasync every 16 MiB of a file and at its end, one thread
//       per writer shard) into the same file system;
//   (b') a diagnostic beside (b): the same writes, each file by the thread of
//       the writer shard its path routes to (the writer's spread of the
//       work, uneven for a build of a few huge files), not the goal's limit.
// The goal is a transfer time of at most 1.25 x max(a, b), on a disk target
// and on a tmpfs target. The program also reports the CPU time of the reader
// thread and of the decode threads, and the peak resident memory of the
// transfer.
//
//   tessaron_parcel_reader_bench [--mib 2048] [--dir DIR] [--tmpfs DIR | --no-tmpfs]
//                                [--decode-threads N] [--seed N] [--verify] [--no-journal]
//                                [--log FILE] [--region-mib N]
//
// DIR (default: the system's temporary directory) holds the generated tree,
// its published blocks and the disk target; --tmpfs (default
// /dev/shm) holds the second target. Everything is removed at the end.
// --log writes the engine's debug log (retries, refusals) to FILE.
// --no-journal runs the writer without its journal, which shows what the
// journal's commits cost against limit (b) (a diagnostic: the engine always
// has one). --region-mib sets the size of the regions in which the writer's
// shards share a file (0: a file is one shard's). Exit status 1 when a transfer fails or, with --verify, a file
// differs.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/published_build_requests.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_logging/logger.hpp"
#include "tessaron_parcel/reader/parcel_reader.hpp"
#include "tessaron_parcel/writer/parcel_writer.hpp"
#include "tessaron_parcel/writer/siphash.hpp"
#include "tessaron_testing/nginx.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/test_build.hpp"
#include "tessaron_testing/test_build_content.hpp"
#include "thread_utils/available_parallelism.hpp"
#include "thread_utils/channel.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tessaron_parcel;

struct Options {
  std::uint64_t mib = 2048;
  fs::path dir = fs::temp_directory_path();
  std::optional<fs::path> tmpfs = fs::path("/dev/shm");
  std::optional<std::size_t> decode_threads;
  std::uint64_t seed = 1;
  bool verify = false;
  bool journal = true;
  std::optional<fs::path> log;
  std::optional<std::uint64_t> region_mib;
};

// A failure of the benchmark itself; main reports it after the work
// directories are gone.
struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void die(const std::string& message) { throw BenchFailure(message); }

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--verify") {
      o.verify = true;
      continue;
    }
    if (arg == "--no-journal") {
      o.journal = false;
      continue;
    }
    if (arg == "--no-tmpfs") {
      o.tmpfs.reset();
      continue;
    }
    if (i + 1 >= argc) die("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--mib") o.mib = std::stoull(value);
    else if (arg == "--dir") o.dir = value;
    else if (arg == "--tmpfs") o.tmpfs = fs::path(value);
    else if (arg == "--decode-threads") o.decode_threads = std::stoul(value);
    else if (arg == "--seed") o.seed = std::stoull(value);
    else if (arg == "--log") o.log = fs::path(value);
    else if (arg == "--region-mib") o.region_mib = std::stoull(value);
    else die("unknown option " + arg);
  }
  if (o.mib == 0) die("--mib must be positive");
  return o;
}

constexpr const char* kWorkDirPrefix = "tessaron-reader-bench";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- the build ----

struct Build {
  tessaron_testing::PublishedBuild published;
  std::vector<bench::ChunkRequest> requests;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // path, size
  std::vector<std::string> blocks;                             // distinct hashes
};

Build make_build(const Options& options, const fs::path& tree, const fs::path& out) {
  const auto start = Clock::now();
  const tessaron_testing::TreePlan plan = tessaron_testing::plan_tree(options.seed, options.mib << 20);
  tessaron_testing::write_tree(plan, tree);
  tessaron_testing::PublishOptions publish;
  publish.chunk_size = 1 << 20;
  publish.zstd_level = 1;
  Build build;
  build.published = tessaron_testing::publish_build(tree, out, publish);
  std::map<std::string, bool> seen;
  for (const auto& manifest : build.published.manifests) {
    for (const auto& file : manifest.files) {
      build.files.emplace_back(file.path, file.size);
      const types::SharedPath path = relative_path::make_shared_path(file.path);
      for (const auto& chunk : file.chunks) {
        build.requests.push_back(bench::chunk_request(path, chunk));
        if (!seen[chunk.hash]) build.blocks.push_back(chunk.hash);
        seen[chunk.hash] = true;
      }
    }
  }
  std::printf("build: %llu files, %llu MiB, %llu chunks (%zu distinct), compressed/raw %.3f; made in %.1f s\n",
              static_cast<unsigned long long>(build.published.files),
              static_cast<unsigned long long>(build.published.size >> 20),
              static_cast<unsigned long long>(build.published.chunks), build.blocks.size(),
              static_cast<double>(build.published.compressed_size) / static_cast<double>(build.published.size),
              seconds_since(start));
  return build;
}

// Files at their final size, as the patch allocates them before a transfer.
void allocate(const fs::path& dir, const Build& build) {
  for (const auto& [path, size] : build.files) {
    fs::create_directories((dir / path).parent_path());
    const int fd = ::open((dir / path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (fd >= 0) ::close(fd);
    if (!sized) die("cannot allocate " + path);
  }
}

// ---- limit (a): curl ----

double process_cpu_seconds(int who = RUSAGE_SELF) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A limit: its wall time, and the CPU time it took.
struct Limit {
  double seconds = 0;
  double cpu = 0;
};

Limit curl_limit(const fs::path& work, const std::string& endpoint, const Build& build) {
  const fs::path config = work / "curl.conf";
  {
    std::ofstream out(config);
    for (const std::string& hash : build.blocks) {
      out << "url = \"" << endpoint << tessaron_testing::block_url_path(build.published.application_id, hash)
          << "\"\noutput = \"/dev/null\"\n";
    }
  }
  const double cpu_before = process_cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  const tessaron_testing::RunResult run =
      tessaron_testing::run({"curl", "--parallel", "--parallel-max", "25", "--silent", "--show-error", "--fail",
                             "--config", config.string()},
                            {}, std::chrono::seconds(1800));
  const Limit limit{seconds_since(start), process_cpu_seconds(RUSAGE_CHILDREN) - cpu_before};
  if (run.exit_code != 0) die("curl failed: " + run.err);
  return limit;
}

// ---- limit (b): durable writes ----

std::size_t writer_threads() { return std::clamp<std::size_t>(thread_utils::available_parallelism(), 2, 16); }

// The writer's shard of a file: SipHash-1-3 (keys 0) over each component as
// the u64 4, its length and its bytes (the build's paths are plain "a/b/c").
std::size_t writer_shard(const std::string& path, std::size_t shards) {
  writer::siphash::SipHasher13 hasher;
  for (std::size_t begin = 0; begin <= path.size();) {
    const std::size_t end = std::min(path.find('/', begin), path.size());
    hasher.write_u64_le(4);
    hasher.write_u64_le(end - begin);
    hasher.write(std::string_view(path).substr(begin, end - begin));
    begin = end + 1;
  }
  return static_cast<std::size_t>(hasher.finish() % shards);
}

// Limit (b) spreads the files over its threads as they come free. Routed,
// thread t writes the files of writer shard t instead, in the build's
// order: the writer's own spread, which a build of a few huge files makes
// uneven.
Limit write_limit(const fs::path& tree, const fs::path& target, const Build& build, bool routed = false) {
  allocate(target, build);
  std::atomic<std::size_t> next{0};
  std::mutex failure_mu;
  std::string failure;  // guarded by failure_mu; the first failure of a thread
  std::vector<std::size_t> shard_of;
  if (routed) {
    for (const auto& file : build.files) shard_of.push_back(writer_shard(file.first, writer_threads()));
  }
  const double cpu_before = process_cpu_seconds();
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < writer_threads(); ++t) {
    threads.emplace_back([&, t] {
      // The next file of this thread at or after `from`; once a thread has
      // failed (next is at the end), none.
      const auto take = [&](std::size_t from) -> std::size_t {
        if (!routed) return next++;
        while (from < shard_of.size() && shard_of[from] != t) ++from;
        return next < build.files.size() ? from : build.files.size();
      };
      const auto fail = [&](const std::string& what) {
        std::lock_guard lock(failure_mu);
        if (failure.empty()) failure = what;
        next = build.files.size();
      };
      std::vector<char> buffer(4 << 20);
      for (std::size_t i = take(0); i < build.files.size(); i = take(i + 1)) {
        const auto& [path, size] = build.files[i];
        const int in = ::open((tree / path).c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open((target / path).c_str(), O_WRONLY | O_CLOEXEC);
        if (in < 0 || out < 0) {
          fail("cannot open " + path);
          if (in >= 0) ::close(in);
          if (out >= 0) ::close(out);
          break;
        }
        std::uint64_t unsynced = 0;
        for (std::uint64_t offset = 0; offset < size;) {
          const auto n = ::pread(in, buffer.data(), std::min<std::uint64_t>(buffer.size(), size - offset),
                                 static_cast<off_t>(offset));
          if (n <= 0 || ::pwrite(out, buffer.data(), static_cast<std::size_t>(n), static_cast<off_t>(offset)) != n) {
            fail("cannot copy " + path);
            break;
          }
          offset += static_cast<std::uint64_t>(n);
          unsynced += static_cast<std::uint64_t>(n);
          if (unsynced > (16u << 20)) {
            ::fdatasync(out);
            unsynced = 0;
          }
        }
        ::fdatasync(out);
        ::close(in);
        ::close(out);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const Limit limit{seconds_since(start), process_cpu_seconds() - cpu_before};
  fs::remove_all(target);
  if (!failure.empty()) die(failure);
  return limit;
}

// ---- the transfer ----

struct NetworkChunk {};
struct DiskChunk {};
struct Written {
  std::uint64_t chunks;
};
struct High {};
struct Low {};
struct Fatal {
  tessaron_error::Error error;
};
using Event = std::variant<NetworkChunk, DiskChunk, Written, High, Low, Fatal>;

// The transfer loop's part: every report becomes an event on one channel.
class Reporter final : public traits::ParcelReaderProgressReporter, public traits::ParcelWriterProgressReporter {
 public:
  Reporter(thread_utils::Sender<Event> events, std::shared_ptr<std::atomic<pid_t>> reader_tid)
      : events_(std::move(events)), reader_tid_(std::move(reader_tid)) {}
  void handle_chunk_read_from_network(bool, types::ChunkReadSummary) override {
    if (*reader_tid_ == 0) *reader_tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
    send(NetworkChunk{});
  }
  void handle_chunk_read_from_disk(types::ChunkReadSummary) override { send(DiskChunk{}); }
  void handle_parcel_written_to_disk(types::ParcelWriteSummary summary) override { send(Written{summary.num_chunks}); }
  void handle_parcel_writer_buffer_high_watermark_hit() override { send(High{}); }
  void handle_parcel_writer_buffer_low_watermark_hit() override { send(Low{}); }
  std::unique_ptr<tessaron_error::SpawnMonitorErrorReporter> get_failure_reporter() override {
    struct Failures final : tessaron_error::SpawnMonitorErrorReporter {
      explicit Failures(thread_utils::Sender<Event> e) : events(std::move(e)) {}
      void report_fatal_error(tessaron_error::Error error) override { (void)events.send(Fatal{std::move(error)}); }
      thread_utils::Sender<Event> events;
    };
    return std::make_unique<Failures>(events_);
  }

 private:
  void send(Event event) {
    if (!events_.send(std::move(event))) throw reader::reader_message::closed_channel_error();
  }
  thread_utils::Sender<Event> events_;
  std::shared_ptr<std::atomic<pid_t>> reader_tid_;
};

// One thread's counters from /proc: CPU seconds (utime + stime) and minor
// page faults; zeros when it has ended.
struct ThreadUse {
  double cpu = 0;
  std::uint64_t faults = 0;
};
ThreadUse thread_use(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  // Counting from "state" (0): minflt is 7, utime 11, stime 12.
  if (fields.size() <= 12) return {};
  return {static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
              static_cast<double>(::sysconf(_SC_CLK_TCK)),
          std::stoull(fields[7])};
}

// The use of the threads of this process, summed by thread name.
std::map<std::string, ThreadUse> use_by_thread_name() {
  std::map<std::string, ThreadUse> use;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    const ThreadUse one = thread_use(std::stoi(task.path().filename().string()));
    use[name].cpu += one.cpu;
    use[name].faults += one.faults;
  }
  return use;
}

// Per writer shard thread: CPU seconds and the bytes it wrote (wchar of
// /proc/self/task/TID/io), in thread id order, so that an uneven spread of
// the work shows. The OS names of the manager and of its shards are all cut
// to "parcel-writer-s"; the manager starts the shards, so it is the first.
struct ShardUse {
  double cpu = 0;
  std::uint64_t written = 0;
};
std::vector<ShardUse> use_by_writer_shard() {
  std::map<pid_t, ShardUse> by_tid;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "parcel-writer-s") continue;
    const pid_t tid = std::stoi(task.path().filename().string());
    ShardUse use{thread_use(tid).cpu, 0};
    std::ifstream io(task.path() / "io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
      if (key == "wchar:") use.written = value;
    }
    by_tid[tid] = use;
  }
  std::vector<ShardUse> use;
  for (const auto& [tid, one] : by_tid) use.push_back(one);
  if (!use.empty()) use.erase(use.begin());  // the manager
  return use;
}

std::uint64_t status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

struct TransferRun {
  double seconds = 0;
  double process_cpu = 0;
  double paused_seconds = 0;
  std::uint64_t pauses = 0;
  double reader_cpu = 0;
  double decode_cpu = 0;
  std::map<std::string, ThreadUse> by_thread;  // cumulative for the threads that outlive a transfer
  std::vector<ShardUse> shards;
  std::uint64_t network_chunks = 0;
  std::uint64_t peak_rss_mib = 0;
  std::uint64_t rss_before_mib = 0;
  // Seconds from the start: the first chunk read from the network, the
  // first parcel written, the last chunk read from the network.
  double first_network = 0;
  double first_written = 0;
  double last_network = 0;
};

TransferRun transfer(const Options& options, const std::string& endpoint, const Build& build, const fs::path& target) {
  const auto install = absolute_path::AbsolutePath::with_path(target);
  const auto downloading = install.join("downloading");
  allocate(downloading.path(), build);
  auto journal = std::make_shared<tessaron_journal::journal::Journal>(install);
  std::vector<std::string> paths;
  tessaron_journal::journal::FileProgressTrackersTransaction trackers;
  for (const auto& [path, size] : build.files) {
    paths.push_back(path);
    trackers.track_file(path, size);
  }
  journal->log_file_intents(paths);
  journal->commit_file_progress_trackers_transaction(std::move(trackers));

  TransferRun run;
  run.rss_before_mib = status_kib("VmRSS") >> 10;
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  auto [sender, events] = thread_utils::channel<Event>();
  auto reader_tid = std::make_shared<std::atomic<pid_t>>(0);
  reader::Config config;
  if (options.decode_threads) config.decode_threads = *options.decode_threads;

  const double cpu_before = process_cpu_seconds();
  const auto start = Clock::now();
  writer::Config writer_config;
  if (options.region_mib) writer_config.shard_region_bytes = *options.region_mib << 20;
  writer::ParcelWriter parcel_writer(writer_config, std::make_unique<Reporter>(sender, reader_tid), downloading,
                                     options.journal ? journal : nullptr);
  reader::ParcelReader parcel_reader = reader::ParcelReader::spawn(
      config, build.requests, std::nullopt,
      std::make_unique<bench::FixedQuerySigner>(endpoint, build.published.application_id),
      std::make_unique<Reporter>(sender, reader_tid), parcel_writer.get_handle());
  std::uint64_t written = 0;
  bool paused = false;
  Clock::time_point paused_at = start;
  while (written < build.requests.size()) {
    auto event = events.recv_timeout(std::chrono::minutes(5));
    if (!event) die("no progress for five minutes");
    if (auto* w = std::get_if<Written>(&*event)) {
      if (written == 0) run.first_written = seconds_since(start);
      written += w->chunks;
    } else if (std::holds_alternative<NetworkChunk>(*event)) {
      if (run.network_chunks++ == 0) run.first_network = seconds_since(start);
      run.last_network = seconds_since(start);
    }
    else if (std::holds_alternative<High>(*event)) {
      parcel_reader.pause_enqueueing_parcels();
      paused = true;
      paused_at = Clock::now();
      ++run.pauses;
    } else if (std::holds_alternative<Low>(*event)) {
      parcel_reader.resume_enqueueing_parcels();
      if (paused) run.paused_seconds += seconds_since(paused_at);
      paused = false;
    }
    else if (auto* f = std::get_if<Fatal>(&*event)) die("transfer failed: " + f->error.debug());
  }
  run.seconds = seconds_since(start);
  if (paused) run.paused_seconds += seconds_since(paused_at);
  run.process_cpu = process_cpu_seconds() - cpu_before;
  run.reader_cpu = thread_use(*reader_tid).cpu;
  run.by_thread = use_by_thread_name();
  run.shards = use_by_writer_shard();
  for (const auto& [name, use] : run.by_thread) {
    if (name.rfind("parcel-decode", 0) == 0) run.decode_cpu += use.cpu;
  }
  run.peak_rss_mib = status_kib("VmHWM") >> 10;
  parcel_reader.stop();
  parcel_writer.stop();
  parcel_writer.join();
  parcel_reader.join();
  return run;
}

bool same_files(const fs::path& a, const fs::path& b, const Build& build) {
  for (const auto& [path, size] : build.files) {
    if (tessaron_testing::run({"cmp", "--silent", (a / path).string(), (b / path).string()}).exit_code != 0) {
      std::fprintf(stderr, "differs: %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

bool measure(const Options& options, const std::string& label, const fs::path& parent, const fs::path& tree,
             const fs::path& work, const std::string& endpoint, const Build& build) {
  bench::WorkDir target(parent, kWorkDirPrefix);
  const Limit network = curl_limit(work, endpoint, build);
  const Limit disk = write_limit(tree, target.path() / "limit", build);
  const Limit routed = write_limit(tree, target.path() / "limit", build, true);
  const TransferRun run = transfer(options, endpoint, build, target.path() / "install");
  const double limit = std::max(network.seconds, disk.seconds);
  const double mib = static_cast<double>(build.published.size) / (1 << 20);
  std::printf("\n%s target (%s)%s:\n", label.c_str(), parent.c_str(), options.journal ? "" : ", writer without journal");
  std::printf("  (a) curl --parallel 25     %7.2f s  (cpu %.2f s)\n", network.seconds, network.cpu);
  std::printf("  (b) pwrite+fdatasync/16MiB %7.2f s  (cpu %.2f s, %zu threads)\n", disk.seconds, disk.cpu,
              writer_threads());
  std::printf("  (b') (b), files by shard   %7.2f s  (cpu %.2f s; a diagnostic, not the goal's limit)\n",
              routed.seconds, routed.cpu);
  std::printf("  transfer                   %7.2f s  %.0f MiB/s\n", run.seconds, mib / run.seconds);
  std::printf("  ratio transfer/max(a,b)    %7.3f  (goal <= 1.25)\n", run.seconds / limit);
  std::printf("  ratio transfer/max(a,b')   %7.3f\n", run.seconds / std::max(network.seconds, routed.seconds));
  std::printf("  first chunk read, first parcel written, last chunk read: %.2f s, %.2f s, %.2f s\n",
              run.first_network, run.first_written, run.last_network);
  std::printf("  reader thread cpu          %7.2f s  (%.0f%% of the transfer)\n", run.reader_cpu,
              100 * run.reader_cpu / run.seconds);
  std::printf("  decode threads cpu         %7.2f s\n", run.decode_cpu);
  std::printf("  process cpu                %7.2f s\n", run.process_cpu);
  std::printf("  by thread name (cpu s, minor faults):");
  for (const auto& [name, use] : run.by_thread) {
    if (use.cpu >= 0.05) std::printf("  %s %.2f %llu", name.c_str(), use.cpu, static_cast<unsigned long long>(use.faults));
  }
  std::printf("\n");
  std::printf("  writer shards (cpu s, MiB written):");
  for (const ShardUse& shard : run.shards) {
    std::printf("  %.2f %llu", shard.cpu, static_cast<unsigned long long>(shard.written >> 20));
  }
  std::printf("\n");
  std::printf("  reader paused by writer    %7.2f s  (%llu times)\n", run.paused_seconds,
              static_cast<unsigned long long>(run.pauses));
  std::printf("  peak rss during transfer   %7llu MiB  (%llu MiB before; limit ~1100 MiB)\n",
              static_cast<unsigned long long>(run.peak_rss_mib), static_cast<unsigned long long>(run.rss_before_mib));
  if (run.network_chunks != build.requests.size()) {
    std::fprintf(stderr, "expected %zu network chunks, got %llu\n", build.requests.size(),
                 static_cast<unsigned long long>(run.network_chunks));
    return false;
  }
  return !options.verify || same_files(tree, target.path() / "install" / "downloading", build);
}

int run(const Options& options) {
  if (options.log) tessaron_logging::Logger::configure(*options.log);
  bench::WorkDir work(options.dir, kWorkDirPrefix);
  const Build build = make_build(options, work.path() / "tree", work.path() / "out");
  tessaron_testing::NginxServer nginx(work.path() / "out" / "content");
  reader::Config defaults;
  std::printf("reader: decode threads %zu; writer shards %zu; processors %zu\n",
              options.decode_threads.value_or(defaults.decode_threads), writer_threads(),
              thread_utils::available_parallelism());
  (void)curl_limit(work.path(), nginx.url(), build);  // warms nginx and the page cache
  bool ok = measure(options, "disk", work.path(), work.path() / "tree", work.path(), nginx.url(), build);
  if (options.tmpfs && !fs::is_directory(*options.tmpfs)) {
    std::printf("\nno directory %s: the tmpfs target is skipped\n", options.tmpfs->c_str());
  } else if (options.tmpfs) {
    ok = measure(options, "tmpfs", *options.tmpfs, work.path() / "tree", work.path(), nginx.url(), build) && ok;
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reader_transfer_bench: %s\n", e.what());
    return 2;
  }
}
