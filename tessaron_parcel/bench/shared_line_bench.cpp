// The transfer on a slow line that all its requests share: a generated build
// of incompressible files cut into 1 MiB chunks, published as the store
// publishes builds, served by the shared-line server (one token bucket for
// every connection, tessaron_testing/shared_line_server.hpp) at each rate
// asked for, and fetched by the parcel reader with its default settings; the
// parcels go to a stand-in writer that counts them (the reader verifies
// every chunk's hash; the disk is not what is measured here).
//
// For each rate, one row:
//   carried/needed  body bytes the line carried / the build's block bytes
//                   (every chunk's compressed size): what was fetched twice
//   time/ideal      the transfer's time / (block bytes / rate): what the
//                   line could not have done faster
//   cut             answers the client went away from before their last
//                   byte (the server's count), of all answers begun
// Goals on a shared line of 150 or 400 KiB/s: carried/needed <= 1.1 and
// time/ideal <= 1.15, no answer cut. The unlimited row has no ideal.
//
//   tessaron_parcel_shared_line_bench [--mib 24] [--file-mib 8]
//       [--rates 150KiB,400KiB,1600KiB,unlimited] [--dir DIR] [--seed N] [--log FILE]
//       [--limit-seconds N]
//
// DIR (default: the system's temporary directory) holds the generated tree
// and its published blocks, removed at the end. --log writes the engine's
// debug log (every cut transfer with its reason) to FILE. A transfer not done
// after --limit-seconds (default 600) is reported unfinished and stopped.
// Exit status 1 when a transfer fails or does not finish.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "support/published_build_requests.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_logging/logger.hpp"
#include "tessaron_parcel/reader/parcel_reader.hpp"
#include "tessaron_testing/shared_line_server.hpp"
#include "tessaron_testing/test_build.hpp"
#include "thread_utils/channel.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tessaron_parcel;

struct Options {
  std::uint64_t mib = 24;
  std::uint64_t file_mib = 8;
  std::vector<std::string> rates = {"150KiB", "400KiB", "1600KiB", "unlimited"};
  fs::path dir = fs::temp_directory_path();
  std::uint64_t seed = 1;
  std::optional<fs::path> log;
  int limit_seconds = 600;
};

struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void die(const std::string& message) { throw BenchFailure(message); }

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t end = std::min(text.find(',', begin), text.size());
    if (end > begin) parts.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) die("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--mib") o.mib = std::stoull(value);
    else if (arg == "--file-mib") o.file_mib = std::stoull(value);
    else if (arg == "--rates") o.rates = split(value);
    else if (arg == "--dir") o.dir = value;
    else if (arg == "--seed") o.seed = std::stoull(value);
    else if (arg == "--log") o.log = fs::path(value);
    else if (arg == "--limit-seconds") o.limit_seconds = std::stoi(value);
    else die("unknown option " + arg);
  }
  if (o.mib == 0 || o.file_mib == 0) die("--mib and --file-mib must be positive");
  if (o.rates.empty()) die("--rates needs at least one rate");
  return o;
}

// "150KiB", "1600KiB", "2MiB", "300000" (bytes per second), "unlimited" (0).
std::uint64_t parse_rate(const std::string& text) {
  if (text == "unlimited") return 0;
  std::size_t used = 0;
  const std::uint64_t number = std::stoull(text, &used);
  const std::string unit = text.substr(used);
  if (unit.empty()) return number;
  if (unit == "KiB") return number << 10;
  if (unit == "MiB") return number << 20;
  die("unknown rate " + text);
}

// ---- the build ----

struct Build {
  tessaron_testing::PublishedBuild published;
  std::vector<bench::ChunkRequest> requests;
  std::uint64_t block_bytes = 0;  // what must cross the line at least
};

// Files of `file_mib` MiB of random bytes (the last one shorter), published
// in 1 MiB chunks: every chunk is a whole MiB, and zstd cannot shrink it.
Build make_build(const Options& options, const fs::path& tree, const fs::path& out) {
  std::mt19937_64 random(options.seed);
  std::vector<std::uint64_t> words(std::size_t{1} << 17);  // 1 MiB
  for (std::uint64_t left = options.mib, file = 0; left > 0; ++file) {
    const std::uint64_t mib = std::min(left, options.file_mib);
    fs::create_directories(tree);
    std::ofstream stream(tree / ("data" + std::to_string(file) + ".pak"), std::ios::binary);
    for (std::uint64_t i = 0; i < mib; ++i) {
      for (std::uint64_t& w : words) w = random();
      stream.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 8));
    }
    if (!stream) die("cannot write the tree under " + tree.string());
    left -= mib;
  }
  tessaron_testing::PublishOptions publish;
  publish.chunk_size = 1 << 20;
  Build build;
  build.published = tessaron_testing::publish_build(tree, out, publish);
  for (const auto& manifest : build.published.manifests) {
    for (const auto& file : manifest.files) {
      const types::SharedPath path = relative_path::make_shared_path(file.path);
      for (const auto& chunk : file.chunks) {
        build.requests.push_back(bench::chunk_request(path, chunk));
        build.block_bytes += chunk.compressed_size;
      }
    }
  }
  std::printf("build: %zu chunks of 1 MiB in %llu files, %.2f MiB of blocks\n", build.requests.size(),
              static_cast<unsigned long long>(build.published.files),
              static_cast<double>(build.block_bytes) / (1 << 20));
  return build;
}

// ---- the transfer ----

struct Parcel {
  std::size_t chunks;
};
struct Fatal {
  tessaron_error::Error error;
};
using Event = std::variant<Parcel, Fatal>;

class Reporter final : public traits::ParcelReaderProgressReporter {
 public:
  explicit Reporter(thread_utils::Sender<Event> events) : events_(std::move(events)) {}
  void handle_chunk_read_from_network(bool, types::ChunkReadSummary) override {}
  void handle_chunk_read_from_disk(types::ChunkReadSummary) override {}
  std::unique_ptr<tessaron_error::SpawnMonitorErrorReporter> get_failure_reporter() override {
    struct Failures final : tessaron_error::SpawnMonitorErrorReporter {
      explicit Failures(thread_utils::Sender<Event> e) : events(std::move(e)) {}
      void report_fatal_error(tessaron_error::Error error) override { (void)events.send(Fatal{std::move(error)}); }
      thread_utils::Sender<Event> events;
    };
    return std::make_unique<Failures>(events_);
  }

 private:
  thread_utils::Sender<Event> events_;
};

// The writer's stand-in: counts what arrives.
struct CountingWriter {
  thread_utils::Sender<Event> events;
  void write_parcel(types::DownloadedParcel parcel) const { (void)events.send(Parcel{parcel.chunks.size()}); }
};

struct Row {
  std::string rate;
  bool finished = false;
  double seconds = 0;
  tessaron_testing::SharedLineServer::Stats stats;
};

Row transfer(const Options& options, const Build& build, const std::string& rate_text) {
  const std::uint64_t rate = parse_rate(rate_text);
  tessaron_testing::SharedLineServer line(build.published.content_root, rate, options.limit_seconds + 60);
  auto [sender, events] = thread_utils::channel<Event>();
  Row row;
  row.rate = rate_text;
  const auto start = Clock::now();
  reader::ParcelReader parcel_reader = reader::ParcelReader::spawn(
      reader::Config{}, build.requests, std::nullopt,
      std::make_unique<bench::FixedQuerySigner>(line.url(), build.published.application_id), std::make_unique<Reporter>(sender),
      CountingWriter{sender});
  std::size_t chunks = 0;
  const auto deadline = start + std::chrono::seconds(options.limit_seconds);
  std::optional<std::string> failure;
  while (chunks < build.requests.size() && !failure) {
    auto event = events.recv_deadline(deadline);
    if (!event) break;
    if (const auto* parcel = std::get_if<Parcel>(&*event)) chunks += parcel->chunks;
    else failure = std::get<Fatal>(*event).error.debug();
  }
  row.finished = chunks == build.requests.size();
  row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  row.stats = line.stats();
  parcel_reader.stop();
  parcel_reader.join();
  if (failure) die("transfer at " + rate_text + " failed: " + *failure);
  return row;
}

int run(const Options& options) {
  if (options.log) tessaron_logging::Logger::configure(*options.log);
  bench::WorkDir work(options.dir, "tessaron-shared-line-bench");
  const Build build = make_build(options, work.path() / "tree", work.path() / "out");
  const double needed = static_cast<double>(build.block_bytes);
  std::printf("%-10s %9s %16s %11s %14s\n", "rate", "time s", "carried/needed", "time/ideal", "cut/answers");
  bool ok = true;
  for (const std::string& rate_text : options.rates) {
    const Row row = transfer(options, build, rate_text);
    const std::uint64_t rate = parse_rate(rate_text);
    char ideal[32] = "-";
    if (rate != 0) std::snprintf(ideal, sizeof ideal, "%.3f", row.seconds / (needed / static_cast<double>(rate)));
    std::printf("%-10s %9.2f %16.3f %11s %8llu/%llu%s\n", rate_text.c_str(), row.seconds,
                static_cast<double>(row.stats.body_bytes) / needed, ideal,
                static_cast<unsigned long long>(row.stats.cut), static_cast<unsigned long long>(row.stats.answers),
                row.finished ? "" : "  (not finished: stopped at the limit)");
    std::fflush(stdout);
    ok = ok && row.finished;
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shared_line_bench: %s\n", e.what());
    return 2;
  }
}
