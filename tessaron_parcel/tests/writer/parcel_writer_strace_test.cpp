// What the writer asks of the kernel, seen from outside with strace: a small
// writer run (the disabled probe below, run in a child process under
// `strace -ff -y`) and the checks on its trace.
//
// The probe wraps the real journal so that each commit leaves a marker, a
// write of "commit <path> <position>" to /dev/null, on the thread that
// commits. Writes, flushes and commits of one file happen on different
// threads (a shard and its flush helper), so the trace's times (-ttt, and
// -T for how long each call took) order them across threads.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/fd.hpp"
#include "tessaron_parcel/writer/parcel_writer.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "writer/writer_test_support.hpp"

namespace tessaron_parcel::writer {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr const char* kProbeDirVariable = "TESSARON_WRITER_PROBE_DIR";

// name -> (file size, parcel sizes sent back to back from offset 0)
const std::map<std::string, std::pair<std::uint64_t, std::vector<std::uint64_t>>>& probe_plan() {
  static const std::map<std::string, std::pair<std::uint64_t, std::vector<std::uint64_t>>> plan = {
      // 16 MiB unsynced do not flush, 16 MiB + 1 do; then the file completes.
      {"a.bin", {16 * MiB + 11, {4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 1, 10}}},
      // Completed below the threshold: flushed when it is closed.
      {"b.bin", {6 * MiB, {4 * MiB, 2 * MiB}}},
      // Still open at stop: flushed when the shard stops.
      {"c.bin", {3 * MiB, {MiB}}},
  };
  return plan;
}

// The real journal, leaving a marker after every commit.
class MarkingJournal final : public tessaron_journal::FileJournal {
 public:
  MarkingJournal(std::shared_ptr<tessaron_journal::FileJournal> inner, int marker_fd)
      : inner_(std::move(inner)), marker_fd_(marker_fd) {}

  bool track_file_write(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) override {
    const bool complete = inner_->track_file_write(path, offset, length);
    std::lock_guard lock(mu_);
    mirror_[path].add_chunk(offset, length);
    return complete;
  }

  void commit_file_progress(const std::filesystem::path& path) override {
    std::uint64_t position = 0;
    {
      std::lock_guard lock(mu_);
      position = mirror_[path].get_min_offset();
    }
    commit_file_position(path, position);
  }

  std::uint64_t file_progress(const std::filesystem::path& path) override { return inner_->file_progress(path); }

  void commit_file_position(const std::filesystem::path& path, std::uint64_t position) override {
    inner_->commit_file_position(path, position);
    const std::string marker = fmt::format("commit {} {}\n", path.string(), position);
    (void)!::write(marker_fd_, marker.data(), marker.size());
  }

 private:
  std::shared_ptr<tessaron_journal::FileJournal> inner_;
  int marker_fd_;
  std::mutex mu_;
  std::map<std::filesystem::path, tessaron_journal::chunk_tracker::ChunkTracker> mirror_;
};

// Run by ParcelWriterStraceTest in a child process; does nothing on its own.
TEST(ParcelWriterStraceProbe, DISABLED_Run) {
  const char* dir = std::getenv(kProbeDirVariable);
  ASSERT_NE(dir, nullptr);
  const std::filesystem::path install(dir);
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& [name, entry] : probe_plan()) {
    sizes[name] = entry.first;
    testing::allocate(install / "downloading", name, entry.first);
  }
  const tessaron_fs::Fd marker = tessaron_fs::Fd::open("/dev/null", O_WRONLY);
  auto journal = std::make_shared<MarkingJournal>(testing::open_journal(install, sizes), marker.get());
  auto reporter = std::make_shared<testing::ReporterState>();
  ParcelWriter writer(Config{}, std::make_unique<testing::RecordingReporter>(reporter),
                      absolute_path::AbsolutePath::with_path(install / "downloading"), journal);
  for (const auto& [name, entry] : probe_plan()) {
    const auto path = relative_path::make_shared_path(name);
    std::uint64_t offset = 0;
    for (std::uint64_t size : entry.second) {
      writer.get_handle().write_parcel(testing::make_parcel(path, offset, testing::pattern(name, offset, size)));
      offset += size;
    }
  }
  writer.stop();
  writer.join();
  ASSERT_FALSE(reporter->fatal_error().has_value()) << reporter->fatal_error()->debug();
}

// One traced call on a descriptor:
// "1702462123.123456 pwrite64(5</dir/a.bin>, "..."..., 4, 0) = 4 <0.000012>".
struct Call {
  double start = 0;  // seconds
  double end = 0;
  std::string name;
  std::string path;                // what -y printed for the descriptor
  std::optional<std::string> text;  // the first string argument, unescaped
  std::vector<std::string> args;   // the arguments after it
};

std::optional<Call> parse_call(std::string line) {
  Call call;
  const std::size_t space = line.find(' ');
  const std::size_t took = line.rfind(" <");
  if (space == std::string::npos || took == std::string::npos || !line.ends_with(">")) return std::nullopt;
  call.start = std::stod(line.substr(0, space));
  call.end = call.start + std::stod(line.substr(took + 2, line.size() - took - 3));
  line = line.substr(space + 1, took - space - 1);
  const std::size_t open = line.find('(');
  if (open == std::string::npos) return std::nullopt;
  call.name = line.substr(0, open);
  const std::size_t lt = line.find('<', open);
  const std::size_t gt = line.find(">", lt);
  if (lt == std::string::npos || gt == std::string::npos) return std::nullopt;
  call.path = line.substr(lt + 1, gt - lt - 1);
  std::size_t at = gt + 1;
  if (line.compare(at, 3, ", \"") == 0) {
    std::string text;
    for (at += 3; at < line.size() && line[at] != '"'; ++at) {
      if (line[at] == '\\' && at + 1 < line.size()) {
        const char c = line[++at];
        text += c == 'n' ? '\n' : c == 't' ? '\t' : c;  // other escapes are not compared
      } else {
        text += line[at];
      }
    }
    call.text = text;
    ++at;
    if (line.compare(at, 3, "...") == 0) at += 3;
  }
  const std::size_t close = line.rfind(") = ");
  if (close == std::string::npos || close < at) return std::nullopt;
  std::string rest = line.substr(at, close - at);
  while (rest.starts_with(", ")) {
    rest.erase(0, 2);
    const std::size_t comma = rest.find(", ");
    call.args.push_back(rest.substr(0, comma));
    rest = comma == std::string::npos ? "" : rest.substr(comma);
  }
  return call;
}

TEST(ParcelWriterStraceTest, FlushesPastSixteenMebibytesNeverSeeksAndFlushesBeforeEveryCommit) {
  tessaron_testing::TempDir dir;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto trace = dir / "trace";
  const auto install = dir / "install";
  std::filesystem::create_directories(install);
  const tessaron_testing::RunResult run = tessaron_testing::run(
      {"strace", "-ff", "-y", "-qq", "-ttt", "-T", "-s", "128", "-e", "trace=fdatasync,syncfs,pwrite64,lseek,write", "-o",
       trace.string(),
       // The leak checker cannot run under ptrace: a sanitized probe goes without it.
       "env", "ASAN_OPTIONS=detect_leaks=0", std::string(kProbeDirVariable) + "=" + install.string(), self,
       "--gtest_also_run_disabled_tests",
       "--gtest_filter=ParcelWriterStraceProbe.DISABLED_Run"},
      {}, std::chrono::seconds(120));
  if (run.exit_code != 0 && run.err.starts_with("strace: ") &&
      run.err.find("Operation not permitted") != std::string::npos) {
    GTEST_SKIP() << "strace cannot trace here: " << run.err;
  }
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  // Per data file: its calls of every thread, in the order they began.
  struct Op {
    double start;
    double end;
    std::string text;      // "pwrite 4@0", "fdatasync", "lseek", "commit 4"
    std::uint64_t at = 0;  // pwrite: the offset; commit: the position
  };
  const std::string downloading = (install / "downloading").string() + "/";
  std::map<std::string, std::vector<Op>> ops;
  std::vector<Op> file_system_syncs;  // syncfs through the "downloading" directory: a flush of every file
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (!entry.path().filename().string().starts_with("trace.")) continue;
    const std::string text = tessaron_testing::read_file(entry.path());
    std::size_t begin = 0;
    while (begin < text.size()) {
      std::size_t end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      const auto call = parse_call(text.substr(begin, end - begin));
      begin = end + 1;
      if (!call) continue;
      if (call->name == "syncfs" && call->path + "/" == downloading) {
        file_system_syncs.push_back({call->start, call->end, "syncfs"});
      } else if (call->path.starts_with(downloading)) {
        const std::string file = call->path.substr(downloading.size());
        if (call->name == "pwrite64") {
          ops[file].push_back({call->start, call->end, "pwrite " + call->args.at(0) + "@" + call->args.at(1),
                               std::stoull(call->args.at(1))});
        } else {
          ops[file].push_back({call->start, call->end, call->name});
        }
      } else if (call->name == "write" && call->path == "/dev/null" && call->text &&
                 call->text->starts_with("commit ")) {
        const std::string marker = call->text->substr(7, call->text->size() - 8);  // without "commit " and "\n"
        const std::string position = marker.substr(marker.find(' ') + 1);
        ops[marker.substr(0, marker.find(' '))].push_back(
            {call->start, call->end, "commit " + position, std::stoull(position)});
      }
    }
  }
  for (auto& [file, list] : ops) {
    std::stable_sort(list.begin(), list.end(), [](const Op& a, const Op& b) { return a.start < b.start; });
  }
  const auto only = [&](const std::string& file, std::string_view prefix) {
    std::vector<std::string> texts;
    for (const Op& op : ops[file]) {
      if (op.text.starts_with(prefix)) texts.push_back(op.text);
    }
    return texts;
  };

  // The writes, and how often each file is flushed: a.bin past 16 MiB and at
  // its end (its second region is another shard's, which flushes the file
  // again when it lets go of it), b.bin when it completes, c.bin when the
  // shard stops.
  EXPECT_THAT(only("a.bin", "pwrite"),
              ::testing::UnorderedElementsAre("pwrite 4194304@0", "pwrite 4194304@4194304", "pwrite 4194304@8388608",
                                              "pwrite 4194304@12582912", "pwrite 1@16777216", "pwrite 10@16777217"));
  EXPECT_THAT(only("b.bin", "pwrite"), ::testing::ElementsAre("pwrite 4194304@0", "pwrite 2097152@4194304"));
  EXPECT_THAT(only("c.bin", "pwrite"), ::testing::ElementsAre("pwrite 1048576@0"));
  EXPECT_GE(only("a.bin", "fdatasync").size(), 2u);
  EXPECT_LE(only("a.bin", "fdatasync").size(), 3u);
  // b.bin and c.bin are flushed by an fdatasync of their own, or by a sync of
  // the file system when their shard closed them together with others (the
  // check below finds the one that covers them).
  EXPECT_LE(only("b.bin", "fdatasync").size(), 1u);
  EXPECT_LE(only("c.bin", "fdatasync").size(), 1u);
  EXPECT_THAT(only("b.bin", "commit"), ::testing::ElementsAre("commit 6291456"));
  EXPECT_THAT(only("c.bin", "commit"), ::testing::ElementsAre("commit 1048576"));
  EXPECT_EQ(only("a.bin", "commit").back(), "commit 16777227");
  for (const auto& [file, list] : ops) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(only(file, "lseek").empty());
    // No committed byte lacks an fdatasync of its file, or a sync of the file
    // system, that began after the byte's write returned and ended before
    // the commit; and positions never go back.
    std::uint64_t last = 0;
    for (const Op& commit : list) {
      if (!commit.text.starts_with("commit ")) continue;
      EXPECT_GE(commit.at, last);
      last = commit.at;
      for (const Op& write : list) {
        if (!write.text.starts_with("pwrite ") || write.at >= commit.at) continue;
        const auto covers = [&](const Op& sync) { return sync.start >= write.end && sync.end <= commit.start; };
        const bool flushed =
            std::any_of(list.begin(), list.end(), [&](const Op& sync) { return sync.text == "fdatasync" && covers(sync); }) ||
            std::any_of(file_system_syncs.begin(), file_system_syncs.end(), covers);
        EXPECT_TRUE(flushed) << write.text << " is under " << commit.text << " without a flush between them";
      }
    }
  }
  // And what the CLI reads back agrees with the last markers.
  const std::map<std::string, std::uint64_t> expected = {
      {"a.bin", 16 * MiB + 11}, {"b.bin", 6 * MiB}, {"c.bin", MiB}};
  EXPECT_EQ(testing::stored_positions(install), expected);
}

}  // namespace
}  // namespace tessaron_parcel::writer
