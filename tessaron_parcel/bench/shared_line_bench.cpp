// The transfer on a slow line that all its requests share: a generated build
// of incompressible files cut into chunks, published as the store publishes
// builds, served by the shared-line server (one token bucket for every
// connection, tessaron_testing/shared_line_server.hpp) in each line shape
// asked for, and fetched by the parcel reader with its default settings; the
// parcels go to a stand-in writer that counts them (the reader verifies
// every chunk's hash; the disk is not what is measured here).
//
// Each row gives
//   carried/needed  body bytes the line carried / the build's block bytes
//                   (every chunk's compressed size): what was fetched twice
//   time/ideal      the transfer's time / the least time the line needs for
//                   the block bytes (below, per shape): what the line could
//                   not have done faster
//   cut             answers the client went away from before their last
//                   byte (the server's count), of all answers begun
// and, for every shape but plain, how the transfer ended: within its limits
// or over them, or failed (the error's code, the chunks that had arrived,
// and the error's text on the next line) or not finished at the limit.
//
// The shapes (--shapes, comma-separated; default "plain"):
//   plain           one row per rate of --rates, a steady line, 1 MiB
//                   chunks; ideal = block bytes / rate. Goals on a line of
//                   150 or 400 KiB/s: carried/needed <= 1.1 and time/ideal
//                   <= 1.15, no answer cut. The unlimited row has no ideal.
//   uneven          150 KiB/s, 1 MiB chunks, 24 MiB, as a real bottleneck
//                   shares a line: every --starve-seconds (default 5) a
//                   rotating half of the answers in flight is starved to
//                   --starve-trickle bytes per second each (default 512)
//                   while the rest share the line, so each answer starves
//                   in turn; ideal = block bytes / rate
//   uneven-64k      the same with 64 KiB chunks
//   uneven-40k-64k  the same at 40 KiB/s with 64 KiB chunks, 6 MiB
//   swing           a line that swings for ever between 2 s at 2 MiB/s and
//                   10 s at 10 KiB/s (a mean of 350 KiB/s), 1 MiB chunks,
//                   24 MiB; ideal = the exact time the schedule needs to
//                   carry the block bytes from its first byte on
//   chunks-8m       150 KiB/s, 8 MiB chunks, 24 MiB (three chunks, each
//                   getting 50 KiB/s, above the client's 30 KiB/s floor);
//                   ideal = block bytes / rate
//   late            a line without a limit whose every answer holds its
//                   status line and headers back 6 s, then comes at full
//                   speed; 1 MiB chunks, 16 MiB (fewer chunks than the
//                   client's connections, so all are asked at once);
//                   ideal = the 6 s hold
//   late-one-path   the same, but only the first chunk's block is late
//   all             every shape above but plain
// Limits of every shape but plain: the transfer completes, carried/needed
// <= 1.05 and time/ideal <= 1.15; each row says which it keeps.
//
// The server answers byte ranges, as the content servers do, so that a cut
// transfer goes on from what it had; --ranges off makes it answer every
// request whole (a cut then costs what the transfer had received).
//
//   tessaron_parcel_shared_line_bench [--shapes plain] [--mib N] [--file-mib 8]
//       [--rates 150KiB,400KiB,1600KiB,unlimited] [--starve-seconds 5]
//       [--starve-trickle 512] [--dir DIR] [--seed N] [--log FILE]
//       [--limit-seconds N] [--ranges on|off]
//
// --mib sets the build's size for every row (default: 24 MiB for plain, the
// size above for the others); files are --file-mib MiB each (the last one
// shorter; at least one chunk). DIR (default: the system's temporary
// directory) holds the generated trees and their published blocks, removed
// at the end. --log writes the engine's debug log (every cut transfer with
// its reason) to FILE. A transfer not done after --limit-seconds (default
// 600) is reported unfinished and stopped. A failed plain row ends the
// program; a failed row of another shape is reported in its row and the
// next row runs. Exit status 1 when a transfer fails or does not finish.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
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
using LineOptions = tessaron_testing::SharedLineServer::Options;
using namespace std::chrono_literals;
using namespace tessaron_parcel;

struct Options {
  std::vector<std::string> shapes = {"plain"};
  std::optional<std::uint64_t> mib;
  std::uint64_t file_mib = 8;
  std::vector<std::string> rates = {"150KiB", "400KiB", "1600KiB", "unlimited"};
  double starve_seconds = 5;
  std::uint64_t starve_trickle = 512;
  fs::path dir = fs::temp_directory_path();
  std::uint64_t seed = 1;
  std::optional<fs::path> log;
  int limit_seconds = 600;
  bool ranges = true;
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
    if (arg == "--shapes") o.shapes = split(value);
    else if (arg == "--mib") o.mib = std::stoull(value);
    else if (arg == "--file-mib") o.file_mib = std::stoull(value);
    else if (arg == "--rates") o.rates = split(value);
    else if (arg == "--starve-seconds") o.starve_seconds = std::stod(value);
    else if (arg == "--starve-trickle") o.starve_trickle = std::stoull(value);
    else if (arg == "--dir") o.dir = value;
    else if (arg == "--seed") o.seed = std::stoull(value);
    else if (arg == "--log") o.log = fs::path(value);
    else if (arg == "--limit-seconds") o.limit_seconds = std::stoi(value);
    else if (arg == "--ranges" && (value == "on" || value == "off")) o.ranges = value == "on";
    else die("unknown option " + arg);
  }
  if (o.mib == 0u || o.file_mib == 0) die("--mib and --file-mib must be positive");
  if (o.rates.empty()) die("--rates needs at least one rate");
  if (o.shapes.empty()) die("--shapes needs at least one shape");
  if (!(o.starve_seconds > 0)) die("--starve-seconds must be positive");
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

// "150KiB", "2MiB", "0.5KiB", "300B": a byte count as people write it.
std::string bytes_text(double bytes) {
  char text[32];
  if (bytes >= (1 << 20) && static_cast<std::uint64_t>(bytes) % (1 << 20) == 0) {
    std::snprintf(text, sizeof text, "%.0fMiB", bytes / (1 << 20));
  } else if (bytes >= 1024) {
    std::snprintf(text, sizeof text, "%gKiB", bytes / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.0fB", bytes);
  }
  return text;
}

// ---- the line shapes ----

// The time a swinging line needs to carry `bytes` from the start of its
// schedule: whole cycles first, then the phases of the last one in order.
double schedule_seconds(const std::vector<LineOptions::Phase>& phases, double bytes) {
  double cycle = 0, per_cycle = 0;
  for (const auto& phase : phases) {
    const double seconds = std::chrono::duration<double>(phase.length).count();
    cycle += seconds;
    per_cycle += seconds * static_cast<double>(phase.bytes_per_second);
  }
  double cycles = std::floor(bytes / per_cycle);
  double left = bytes - cycles * per_cycle;
  if (left <= 0 && cycles > 0) {  // ends exactly with a cycle's last carrying phase
    cycles -= 1;
    left = per_cycle;
  }
  double seconds = cycles * cycle;
  for (const auto& phase : phases) {
    const double length = std::chrono::duration<double>(phase.length).count();
    const auto rate = static_cast<double>(phase.bytes_per_second);
    if (rate > 0 && left <= length * rate) return seconds + left / rate;
    left -= length * rate;
    seconds += length;
  }
  return seconds;
}

// One row of a shape other than plain: the line and the build.
struct Shape {
  std::string name;
  std::string line_text;  // the line as the row shows it
  LineOptions line;
  std::uint64_t chunk_bytes = 1 << 20;
  std::uint64_t mib = 24;
  // Holds back only the first chunk's block, whose path is known once the
  // build is published; every answer when false.
  bool late_first_block_only = false;
};

constexpr double kBytesLimit = 1.05;
constexpr double kTimeLimit = 1.15;
constexpr std::chrono::seconds kLateHold{6};

Shape steady(std::string name, std::uint64_t rate, std::uint64_t chunk_bytes, std::uint64_t mib) {
  Shape shape{std::move(name), bytes_text(static_cast<double>(rate)) + "/s", {}, chunk_bytes, mib};
  shape.line.bytes_per_second = rate;
  return shape;
}

Shape uneven(std::string name, std::uint64_t rate, std::uint64_t chunk_bytes, std::uint64_t mib,
             const Options& options) {
  Shape shape = steady(std::move(name), rate, chunk_bytes, mib);
  shape.line.uneven.period = std::chrono::milliseconds(static_cast<std::int64_t>(options.starve_seconds * 1000));
  shape.line.uneven.share = 0.5;
  shape.line.uneven.trickle = options.starve_trickle;
  char text[96];
  std::snprintf(text, sizeof text, "%s, half starved (%gs, %s/s)", shape.line_text.c_str(), options.starve_seconds,
                bytes_text(static_cast<double>(options.starve_trickle)).c_str());
  shape.line_text = text;
  return shape;
}

Shape late(std::string name, bool first_block_only) {
  Shape shape = steady(std::move(name), 0, 1 << 20, 16);
  shape.line.late.head = kLateHold;
  shape.late_first_block_only = first_block_only;
  shape.line_text = first_block_only ? "unlimited, one block's head 6s late" : "unlimited, every head 6s late";
  return shape;
}

std::vector<Shape> shapes_named(const std::string& name, const Options& options) {
  if (name == "uneven") return {uneven(name, 150 << 10, 1 << 20, 24, options)};
  if (name == "uneven-64k") return {uneven(name, 150 << 10, 64 << 10, 24, options)};
  if (name == "uneven-40k-64k") return {uneven(name, 40 << 10, 64 << 10, 6, options)};
  if (name == "swing") {
    Shape shape = steady(name, 0, 1 << 20, 24);
    shape.line.swing = {{2s, 2 << 20}, {10s, 10 << 10}};
    shape.line_text = "2s at 2MiB/s, 10s at 10KiB/s";
    return {shape};
  }
  if (name == "chunks-8m") return {steady(name, 150 << 10, 8 << 20, 24)};
  if (name == "late") return {late(name, false)};
  if (name == "late-one-path") return {late(name, true)};
  if (name == "all") {
    std::vector<Shape> all;
    for (const char* each : {"uneven", "uneven-64k", "uneven-40k-64k", "swing", "chunks-8m", "late", "late-one-path"}) {
      for (Shape& shape : shapes_named(each, options)) all.push_back(std::move(shape));
    }
    return all;
  }
  die("unknown shape " + name +
      " (plain, uneven, uneven-64k, uneven-40k-64k, swing, chunks-8m, late, late-one-path, all)");
}

// The least time the line of `shape` needs to carry `bytes`.
double ideal_seconds(const Shape& shape, double bytes) {
  if (!shape.line.swing.empty()) return schedule_seconds(shape.line.swing, bytes);
  double seconds = std::chrono::duration<double>(shape.line.late.head).count();
  if (shape.line.bytes_per_second != 0) seconds += bytes / static_cast<double>(shape.line.bytes_per_second);
  return seconds;
}

// ---- the build ----

struct Build {
  tessaron_testing::PublishedBuild published;
  std::vector<bench::ChunkRequest> requests;
  std::uint64_t block_bytes = 0;  // what must cross the line at least
};

// Files of `file_mib` MiB of random bytes (the last one shorter), published
// in chunks of `chunk_bytes`: zstd cannot shrink them.
Build make_build(const Options& options, std::uint64_t mib, std::uint64_t chunk_bytes, const fs::path& tree,
                 const fs::path& out) {
  std::mt19937_64 random(options.seed);
  std::vector<std::uint64_t> words(std::size_t{1} << 17);  // 1 MiB
  for (std::uint64_t left = mib, file = 0; left > 0; ++file) {
    const std::uint64_t file_mib = std::min(left, options.file_mib);
    fs::create_directories(tree);
    std::ofstream stream(tree / ("data" + std::to_string(file) + ".pak"), std::ios::binary);
    for (std::uint64_t i = 0; i < file_mib; ++i) {
      for (std::uint64_t& w : words) w = random();
      stream.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 8));
    }
    if (!stream) die("cannot write the tree under " + tree.string());
    left -= file_mib;
  }
  tessaron_testing::PublishOptions publish;
  publish.chunk_size = chunk_bytes;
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
  return build;
}

// ---- the transfer ----

struct Parcel {
  std::size_t chunks;
};
// A chunk arrived intact (delivery waits for the parcels before it).
struct Fetched {};
struct Fatal {
  tessaron_error::Error error;
};
using Event = std::variant<Parcel, Fetched, Fatal>;

class Reporter final : public traits::ParcelReaderProgressReporter {
 public:
  explicit Reporter(thread_utils::Sender<Event> events) : events_(std::move(events)) {}
  void handle_chunk_read_from_network(bool, types::ChunkReadSummary) override { (void)events_.send(Fetched{}); }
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
  bool finished = false;
  std::size_t chunks = 0;   // delivered
  std::size_t fetched = 0;  // arrived from the network
  double seconds = 0;      // until the last chunk, the failure or the limit
  std::optional<tessaron_error::Error> failure;
  tessaron_testing::SharedLineServer::Stats stats;
};

Row transfer(const Options& options, const Build& build, LineOptions line_options) {
  line_options.max_seconds = options.limit_seconds + 60;
  line_options.ranges = options.ranges;
  tessaron_testing::SharedLineServer line(build.published.content_root, line_options);
  auto [sender, events] = thread_utils::channel<Event>();
  Row row;
  const auto start = Clock::now();
  reader::ParcelReader parcel_reader = reader::ParcelReader::spawn(
      reader::Config{}, build.requests, std::nullopt,
      std::make_unique<bench::FixedQuerySigner>(line.url(), build.published.application_id), std::make_unique<Reporter>(sender),
      CountingWriter{sender});
  const auto deadline = start + std::chrono::seconds(options.limit_seconds);
  while (row.chunks < build.requests.size() && !row.failure) {
    auto event = events.recv_deadline(deadline);
    if (!event) break;
    if (const auto* parcel = std::get_if<Parcel>(&*event)) row.chunks += parcel->chunks;
    else if (std::holds_alternative<Fetched>(*event)) ++row.fetched;
    else row.failure = std::get<Fatal>(*event).error;
  }
  row.finished = row.chunks == build.requests.size();
  row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A finished transfer's last answers are counted once they settle; after a
  // failure or at the limit, what crossed by then (the reader may go on).
  row.stats = line.stats(row.finished ? std::chrono::milliseconds(10s) : std::chrono::milliseconds(0));
  try {
    parcel_reader.stop();
  } catch (const tessaron_error::Error&) {
    // The reader ended by itself on its failure: nothing is left to stop.
  }
  parcel_reader.join();
  return row;
}

bool run_plain(const Options& options, const fs::path& work) {
  const Build build = make_build(options, options.mib.value_or(24), 1 << 20, work / "tree", work / "out");
  std::printf("build: %zu chunks of 1 MiB in %llu files, %.2f MiB of blocks\n", build.requests.size(),
              static_cast<unsigned long long>(build.published.files),
              static_cast<double>(build.block_bytes) / (1 << 20));
  const double needed = static_cast<double>(build.block_bytes);
  std::printf("%-10s %9s %16s %11s %14s\n", "rate", "time s", "carried/needed", "time/ideal", "cut/answers");
  bool ok = true;
  for (const std::string& rate_text : options.rates) {
    const std::uint64_t rate = parse_rate(rate_text);
    LineOptions line;
    line.bytes_per_second = rate;
    const Row row = transfer(options, build, line);
    if (row.failure) die("transfer at " + rate_text + " failed: " + row.failure->debug());
    char ideal[32] = "-";
    if (rate != 0) std::snprintf(ideal, sizeof ideal, "%.3f", row.seconds / (needed / static_cast<double>(rate)));
    std::printf("%-10s %9.2f %16.3f %11s %8llu/%llu%s\n", rate_text.c_str(), row.seconds,
                static_cast<double>(row.stats.body_bytes) / needed, ideal,
                static_cast<unsigned long long>(row.stats.cut), static_cast<unsigned long long>(row.stats.answers),
                row.finished ? "" : "  (not finished: stopped at the limit)");
    std::fflush(stdout);
    ok = ok && row.finished;
  }
  return ok;
}

// The Python regular expression that matches `text` alone.
std::string python_literal(const std::string& text) {
  return "^" + std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "$";
}

// Runs one row and prints its line, ending with what it keeps of its
// limits: "within", "OVER bytes", "OVER bytes, time", or how it ended
// without completing. True when the transfer completed.
bool run_shape(const Options& options, Shape shape, const fs::path& work) {
  const fs::path dir = work / shape.name;
  const Build build = make_build(options, options.mib.value_or(shape.mib), shape.chunk_bytes, dir / "tree", dir / "out");
  if (shape.late_first_block_only) {
    const tessaron_testing::PublishedChunk& first = build.published.manifests.front().files.front().chunks.front();
    shape.line.late.paths = python_literal(tessaron_testing::block_url_path(
        build.published.application_id, tessaron_hash::hash_text(bench::parse_hash(first.hash))));
  }
  const double needed = static_cast<double>(build.block_bytes);
  const double ideal = ideal_seconds(shape, needed);
  const Row row = transfer(options, build, shape.line);
  const double carried = static_cast<double>(row.stats.body_bytes) / needed;
  const double time = row.seconds / ideal;

  std::string verdict;
  if (row.failure) {
    char text[96];
    std::snprintf(text, sizeof text, "FAILED (%d) after %.1f s, %zu/%zu chunks fetched",
                  tessaron_error::code(*row.failure), row.seconds, row.fetched, build.requests.size());
    verdict = text;
  } else if (!row.finished) {
    verdict = "NOT FINISHED at the limit, " + std::to_string(row.fetched) + "/" +
              std::to_string(build.requests.size()) + " chunks fetched";
  } else {
    std::string over;
    if (carried > kBytesLimit) over = "bytes";
    if (time > kTimeLimit) over += over.empty() ? "time" : ", time";
    verdict = over.empty() ? "within" : "OVER " + over;
  }
  std::printf("%-15s %-38s %6s %6zu %7.2f %8.2f %8.2f %15.3f %11.3f %7llu/%-5llu %s\n", shape.name.c_str(),
              shape.line_text.c_str(), bytes_text(static_cast<double>(shape.chunk_bytes)).c_str(),
              build.requests.size(), needed / (1 << 20), row.seconds, ideal,
              carried, time, static_cast<unsigned long long>(row.stats.cut),
              static_cast<unsigned long long>(row.stats.answers), verdict.c_str());
  if (row.failure) {
    std::string text = row.failure->display();
    if (text.size() > 600) text = text.substr(0, 600) + "...";
    std::printf("    error: %s\n", text.c_str());
  }
  std::fflush(stdout);
  fs::remove_all(dir);
  return row.finished;
}

int run(const Options& options) {
  if (options.log) tessaron_logging::Logger::configure(*options.log);
  bench::WorkDir work(options.dir, "tessaron-shared-line-bench");
  std::vector<Shape> shapes;
  bool plain = false;
  for (const std::string& name : options.shapes) {
    if (name == "plain") plain = true;
    else for (Shape& shape : shapes_named(name, options)) shapes.push_back(std::move(shape));
  }
  bool ok = true;
  if (plain) ok = run_plain(options, work.path() / "plain");
  if (!shapes.empty()) {
    std::printf("limits: completes, carried/needed <= %.2f, time/ideal <= %.2f\n", kBytesLimit, kTimeLimit);
    std::printf("%-15s %-38s %6s %6s %7s %8s %8s %15s %11s %13s %s\n", "shape", "line", "chunk", "chunks",
                "MiB", "time s", "ideal s",
                "carried/needed", "time/ideal", "cut/answers", "result");
    std::fflush(stdout);
  }
  for (const Shape& shape : shapes) ok = run_shape(options, shape, work.path()) && ok;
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
