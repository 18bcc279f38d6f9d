/*
 * Checks that the verifier finds exactly the damaged chunks of files on disk and reports its
 * progress. A test writes a file from chunks and keeps the record made from the same bytes in
 * memory, damages the file, runs the verifier, and compares the result with one built by hand
 * through `mark_corrupt`. Expected hashes come from running `b2sum`, so that program must be
 * installed. Progress events go into the fixture's channel and are read once the call under test
 * has returned, because reading does not wait. The last tests cover the thread body, including a
 * child process that runs out of room for threads.
 */
#include "tessaron/verify.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tessaron/manifest/manifest.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_testing/address_space.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "verify_ranges.hpp"

namespace tessaron::verify {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using manifest::Chunk;
using manifest::File;
using tessaron_error::testing::failure_of;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using verify_ranges::ChunkRange;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

// The chunk hash of `bytes` as `b2sum -l 128` computes it: an oracle that
// shares no code with the engine. Cached, since fixtures repeat contents.
ChunkHash oracle_hash(const std::string& bytes) {
  // Keyed by the whole contents, so each distinct chunk starts one `b2sum` process per test run.
  // Nothing locks the map: call this from the test's own thread.
  static std::map<std::string, ChunkHash> cache;
  if (const auto found = cache.find(bytes); found != cache.end()) return found->second;
  const std::string out = tessaron_testing::output_of({"b2sum", "-l", "128"}, bytes);
  // 128 bits print as 32 hex digits; what follows them on the line is the input's name and is cut
  // off.
  const std::optional<ChunkHash> hash = manifest::chunk_hash::parse(out.substr(0, 32));
  if (!hash) throw std::runtime_error("b2sum printed " + out);
  return cache.emplace(bytes, *hash).first->second;
}

// `size` bytes of pattern `n`: equal arguments give equal bytes. Cached,
// since fixtures repeat contents.
const std::string& content(std::uint64_t size, unsigned n) {
  // References into a `std::map` survive later insertions, so a returned reference stays good
  // while other contents are added.
  static std::map<std::pair<std::uint64_t, unsigned>, std::string> cache;
  // A new key gets an empty string, whose size differs from `size` and so triggers the filling;
  // for size 0 it is already right.
  std::string& bytes = cache[{size, n}];
  if (bytes.size() != size) {
    bytes.assign(size, '\0');
    // The sequence depends on `n` alone, so a shorter content is a prefix of a longer one with the
    // same `n`. Unsigned arithmetic wraps, which makes the bytes the same on every platform.
    std::uint64_t x = 0x9E3779B97F4A7C15ull * (n + 1);
    for (std::uint64_t i = 0; i < size; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      // The top byte is taken because the low bits of such a generator repeat quickly: the lowest
      // byte has a period of at most 256.
      bytes[i] = static_cast<char>(x >> 56);
    }
  }
  return bytes;
}

// The record of a file made of `chunks` end to end.
File file_of(const std::vector<std::string>& chunks) {
  // Touches no disk, so it can also describe a file that does not exist. The size is the sum of
  // the chunks: 300 and 400 bytes give 700.
  File file;
  for (const std::string& c : chunks) {
    file.chunks.push_back(Chunk{oracle_hash(c), c.size(), 0});
    file.size += c.size();
  }
  return file;
}

// Writes the chunks end to end at `path` and returns the matching record.
File write_file(const fs::path& path, const std::vector<std::string>& chunks) {
  // The record is computed from memory and not read back, so it keeps describing the intact file
  // after a test damages the one on disk.
  fs::create_directories(path.parent_path());
  std::string all;
  for (const std::string& c : chunks) all += c;
  tessaron_testing::write_file(path, all);
  return file_of(chunks);
}

// Changes one byte in place and keeps the length. XOR with a non-zero mask gives a different byte
// whatever was there; a second call at the same offset restores it. The offset must lie inside the
// file: past the end the read fails, and the stream then writes nothing.
void flip_byte(const fs::path& path, std::uint64_t offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  const char c = static_cast<char>(f.get());
  // The read moved the file position one past the byte, and a file stream needs a seek between a
  // read and a write.
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(c ^ 0x5A));
}

// Each call makes its own path object, so results built with it equal the verifier's only by path
// text, not by pointer.
ChunkLocation at(const char* path, std::uint64_t offset, std::uint64_t size) {
  return ChunkLocation{std::make_shared<const fs::path>(path), offset, size};
}

// The result with each hash's places sorted by path and offset: files finish
// in any order when several workers run, chunks of one file stay in order.
VerificationResult sorted(VerificationResult result) {
  // Works on its own copy; the caller's result keeps the order in which the chunks were reported.
  for (auto& entry : result.corrupt_chunks) {
    // Offsets are deliberately not compared: the stable sort keeps one file's places in reported
    // order, so chunks reported out of order within a file still make a comparison fail.
    std::stable_sort(entry.second.begin(), entry.second.end(), [](const ChunkLocation& a, const ChunkLocation& b) {
      return *a.path < *b.path;
    });
  }
  return result;
}

// A channel whose events a test reads after the code under test returns.
struct Listener {
  using Channel = std::pair<EventSender, thread_utils::Receiver<VerificationEvent>>;
  // Both members must come from one `channel` call, hence the detour through the second
  // constructor, which splits the pair.
  Listener() : Listener(thread_utils::channel<VerificationEvent>()) {}
  explicit Listener(Channel channel) : sender(std::move(channel.first)), receiver(std::move(channel.second)) {}

  // Takes what has arrived and does not wait, so the senders must have finished first. Events are
  // consumed: a second call returns just what came in between.
  std::vector<VerificationEvent> drain() {
    std::vector<VerificationEvent> events;
    while (auto e = receiver.try_recv()) events.push_back(std::move(*e));
    return events;
  }
  // The bytes of the `Stats` events so far, in arrival order.
  std::vector<std::uint64_t> stats() {
    // Empties the channel and drops events of other kinds. In tests that loop over cases, this
    // also keeps one case's events out of the next.
    std::vector<std::uint64_t> bytes;
    for (const VerificationEvent& e : drain()) {
      if (const auto* s = std::get_if<Stats>(&e)) bytes.push_back(s->bytes_verified);
    }
    return bytes;
  }

  // While this sender lives the channel stays open; a test that wants to see it disconnect has to
  // replace it.
  EventSender sender;
  thread_utils::Receiver<VerificationEvent> receiver;
};

// GoogleTest builds a new fixture for each test, so directory and channel start out empty. Cases
// looped over inside one test share both.
class VerifyTest : public ::testing::Test {
 protected:
  AbsolutePath dir() const { return AbsolutePath::with_path(root_.path()); }
  fs::path path(const std::string& relative) const { return root_.path() / relative; }

  tessaron_testing::TempDir root_{"tessaron-verify"};
  Listener listener_;
};

// ---- the result and event records -------------------------------------------

TEST(VerificationResultTest, MarkMergeCountAndDebugText) {
  VerificationResult result;
  EXPECT_TRUE(result.is_valid());
  EXPECT_EQ(debug_string(result), "VerificationResult { corrupt_chunks: {} }");

  result.mark_corrupt(7, at("a", 0, 10));
  result.mark_corrupt(7, at("b", 10, 10));
  VerificationResult other;
  // `other` repeats hash 7, where merging must append to the existing list, and brings 300, a key
  // `result` lacks.
  other.mark_corrupt(7, at("c", 0, 10));
  other.mark_corrupt(300, at("c", 10, 0));
  result.merge(std::move(other));

  EXPECT_FALSE(result.is_valid());
  EXPECT_EQ(result.corrupt_chunk_count(), 4u);  // places, not distinct hashes
  EXPECT_THAT(result.corrupt_chunks[7], ElementsAre(at("a", 0, 10), at("b", 10, 10), at("c", 0, 10)));
  EXPECT_EQ(debug_string(result),
            "VerificationResult { corrupt_chunks: {"
            "7: [ChunkLocation { path: \"a\", offset: 0, size: 10 }, ChunkLocation { path: \"b\", offset: 10, size: 10 }, "
            "ChunkLocation { path: \"c\", offset: 0, size: 10 }], "
            "300: [ChunkLocation { path: \"c\", offset: 10, size: 0 }]} }");
}

TEST(VerificationEventTest, DebugTextNamesTheVariantAndItsField) {
  VerificationResult one;
  one.mark_corrupt(1, at("x", 0, 1));
  EXPECT_EQ(debug_string(VerificationEvent(Stats{4194304})), "Stats { bytes_verified: 4194304 }");
  EXPECT_EQ(debug_string(VerificationEvent(Complete{one})),
            "Complete { result: VerificationResult { corrupt_chunks: {1: [ChunkLocation { path: \"x\", offset: 0, "
            "size: 1 }]} } }");
  // The inner text is taken from the error itself, so this pins the `FatalError(...)` wrapping and
  // not the wording of the failure.
  EXPECT_EQ(debug_string(VerificationEvent(FatalError{tessaron_error::TessaronError::VerifierFailed("boom")})),
            "FatalError(" + tessaron_error::Error(tessaron_error::TessaronError::VerifierFailed("boom")).failure().debug() +
                ")");
}

// ---- one file ----------------------------------------------------------------

// A file whose chunks are A, an empty chunk B, C, and A again:
// A@0+1000, B@1000+0, C@1000+3000, A@4000+1000.
struct DamageCase {
  const char* name;
  std::function<void(const fs::path&)> damage;
  // When set, all four chunks are expected and `corrupt` is ignored; it also means that no Stats
  // event may arrive.
  bool all_corrupt;
  std::vector<std::tuple<char, std::uint64_t, std::uint64_t>> corrupt;  // chunk letter, offset, size
};

TEST_F(VerifyTest, OneFileUnderEachKindOfDamage) {
  const std::string a = content(1000, 1);
  const std::string c = content(3000, 2);
  const std::map<char, ChunkHash> hash = {{'A', oracle_hash(a)}, {'B', oracle_hash("")}, {'C', oracle_hash(c)}};
  const std::vector<std::tuple<char, std::uint64_t, std::uint64_t>> every = {
      {'A', 0, 1000}, {'B', 1000, 0}, {'C', 1000, 3000}, {'A', 4000, 1000}};

  // A wrong byte condemns its own chunk, a failed read the whole file. Cut to 2500 bytes, the file
  // still holds the first A complete, yet that chunk is expected as corrupt too. Cut to 4000, it
  // ends exactly where the last A starts.
  const std::vector<DamageCase> cases = {
      {"intact", [](const fs::path&) {}, false, {}},
      {"one byte flipped in one chunk", [](const fs::path& p) { flip_byte(p, 1010); }, false, {{'C', 1000, 3000}}},
      {"both copies of a repeated chunk",
       [](const fs::path& p) {
         // Byte 5 lies in the A at 0, byte 4999 is the last one of the A at 4000. Both copies have
         // one hash, so the two places land under the same key.
         flip_byte(p, 5);
         flip_byte(p, 4999);
       },
       false,
       {{'A', 0, 1000}, {'A', 4000, 1000}}},
      {"bytes past the last chunk", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "tail"; }, false, {}},
      {"truncated inside a chunk", [](const fs::path& p) { fs::resize_file(p, 2500); }, true, {}},
      {"truncated before the last chunk", [](const fs::path& p) { fs::resize_file(p, 4000); }, true, {}},
      {"missing", [](const fs::path& p) { fs::remove(p); }, true, {}},
      {"a directory in its place",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       true,
       {}},
      // Opening a FIFO for reading would wait for a writer forever.
      {"a FIFO in its place",
       [](const fs::path& p) {
         // `mkfifo` fails when the name exists, so the file has to go first.
         fs::remove(p);
         // A failed assertion leaves just this lambda. The case would go on with the file missing
         // and still match, so the recorded failure is what shows it.
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       true,
       {}},
  };
  for (const DamageCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const fs::path p = path("bin/game.bin");
    // The case before may have left a directory or a FIFO here; writing to the FIFO would wait for
    // a reader.
    fs::remove_all(p);
    const File file = write_file(p, {a, "", c, a});
    tc.damage(p);

    // The file is read through the absolute path, but the places found must carry the relative
    // name given last.
    const VerificationResult result = verify_chunks(listener_.sender, file, AbsolutePath::with_path(p), "bin/game.bin");

    VerificationResult expected;
    for (const auto& [letter, offset, size] : tc.all_corrupt ? every : tc.corrupt) {
      expected.mark_corrupt(hash.at(letter), at("bin/game.bin", offset, size));
    }
    EXPECT_EQ(result, expected) << debug_string(result);
    // Every location of one file shares one path object.
    for (const auto& entry : result.corrupt_chunks) {
      for (const ChunkLocation& location : entry.second) {
        // The reference is the first place of the whole result, so sharing is checked across
        // different hashes as well.
        EXPECT_EQ(location.path.get(), result.corrupt_chunks.begin()->second.front().path.get());
      }
    }
    // Under 2 MiB in all: one Stats event at the end when the file was read
    // through, none when reading failed.
    EXPECT_EQ(listener_.stats(), tc.all_corrupt ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{5000});
  }
}

TEST_F(VerifyTest, AnUnreadableFileIsLoggedAtDebugLevel) {
  // The capture is one shared object, so messages from earlier tests would otherwise count in the
  // exact match below.
  LogCapture::instance().clear();
  const File file = file_of({content(10, 1)});
  const AbsolutePath p = dir().join("gone");
  verify_chunks(listener_.sender, file, p, "gone");
  EXPECT_THAT(LogCapture::instance().messages(Level::Debug, "tessaron::verify"),
              ElementsAre("Failed to open or read file. file_path=" + p.debug() +
                          ", err=Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"));
}

struct StatsCase {
  const char* name;
  std::vector<std::uint64_t> chunk_sizes;
  std::vector<std::uint64_t> events;
};

TEST_F(VerifyTest, StatsEventsAreSentOncePast2MiBAndForTheRest) {
  // The count is looked at after whole chunks, and an event resets it. For 1 MiB chunks: 2 MiB
  // after the second is not past the limit, 3 MiB after the third is and gets sent, and the last
  // half MiB follows at the end. A 5 MiB chunk is therefore one event. A remainder of zero sends
  // nothing.
  const std::vector<StatsCase> cases = {
      {"small chunks", {1000, 2000}, {3000}},
      {"exactly 2 MiB is not past it", {2 * kMiB}, {2 * kMiB}},
      {"one byte past 2 MiB", {2 * kMiB, 1}, {2 * kMiB + 1}},
      {"1 MiB chunks", {kMiB, kMiB, kMiB, kMiB / 2}, {3 * kMiB, kMiB / 2}},
      {"a chunk larger than the read buffer", {5 * kMiB, kMiB}, {5 * kMiB, kMiB}},
      {"nothing left after an event", {3 * kMiB}, {3 * kMiB}},
      {"only empty chunks", {0, 0}, {}},
  };
  for (const StatsCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> chunks;
    for (std::uint64_t size : tc.chunk_sizes) chunks.push_back(content(size, 3));
    const File file = write_file(path("f"), chunks);
    const VerificationResult result = verify_chunks(listener_.sender, file, dir().join("f"), "f");
    EXPECT_TRUE(result.is_valid()) << debug_string(result);
    EXPECT_EQ(listener_.stats(), tc.events);
  }
}

// ---- ranges -----------------------------------------------------------------

struct RangeCase {
  const char* name;
  std::vector<std::uint64_t> chunk_sizes;
  std::uint64_t range_bytes;
  // Each range is written as first chunk, one past the last chunk, byte offset and byte length:
  // {18, 36, 4.5 MiB, 4.5 MiB} covers chunks 18 to 35.
  std::vector<ChunkRange> ranges;
};

// A range read by another worker starts its count at zero. Cut anywhere else, the Stats events
// would differ from those of one reader going through the whole file.
TEST(VerifyRangesTest, FilesAreCutOnlyWhereTheStatsCountStartsAgain) {
  const std::vector<std::uint64_t> quarter_mib_x40(40, kMiB / 4);
  // With a bound of 1, each chunk of 3 MiB passes the stats interval alone and ends a range. A
  // file without chunks still yields one empty range.
  const std::vector<RangeCase> cases = {
      // The count passes 2 MiB after every 9th chunk (2.25 MiB); a cut needs
      // 3 MiB in the range, so every second such point is one.
      {"quarter-MiB chunks",
       quarter_mib_x40,
       3 * kMiB,
       {{0, 18, 0, 18 * kMiB / 4}, {18, 36, 18 * kMiB / 4, 18 * kMiB / 4}, {36, 40, 36 * kMiB / 4, kMiB}}},
      {"a range bound below the stats interval", {3 * kMiB, 3 * kMiB, kMiB}, 1, {{0, 1, 0, 3 * kMiB}, {1, 2, 3 * kMiB, 3 * kMiB}, {2, 3, 6 * kMiB, kMiB}}},
      {"no cut after the last chunk", {3 * kMiB}, 1, {{0, 1, 0, 3 * kMiB}}},
      {"one chunk larger than a range", {10 * kMiB}, kMiB, {{0, 1, 0, 10 * kMiB}}},
      {"a file smaller than a range", quarter_mib_x40, 64 * kMiB, {{0, 40, 0, 10 * kMiB}}},
      {"no chunks", {}, 1, {{0, 0, 0, 0}}},
  };
  for (const RangeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    File file;
    // Hash 0 will do, and no file is written: cutting goes by the record's chunk sizes.
    for (std::uint64_t size : tc.chunk_sizes) file.chunks.push_back(Chunk{0, size, 0});
    EXPECT_EQ(verify_ranges::split_into_ranges(file, tc.range_bytes), tc.ranges);
  }
}

// ---- many files ----------------------------------------------------------------

// A 10 MiB file of 40 chunks with two damaged ones, a small intact file, a
// file that is missing and one without chunks.
class VerifyFilesTest : public VerifyTest {
 protected:
  void SetUp() override {
    std::vector<std::string> big;
    // Four patterns over 40 chunks: each hash stands for ten places, so a result has to name the
    // right offset and not just the right hash.
    for (unsigned i = 0; i < 40; ++i) big.push_back(content(kMiB / 4, i % 4));
    files_["data/big.pak"] = write_file(path("data/big.pak"), big);
    // Hits byte 7 of chunk 11 (pattern 3); the next line hits the first byte of chunk 30 (pattern
    // 2), so the two land under different hashes.
    flip_byte(path("data/big.pak"), 11 * kMiB / 4 + 7);
    flip_byte(path("data/big.pak"), 30 * kMiB / 4);
    files_["a.txt"] = write_file(path("a.txt"), {content(100, 5), content(200, 6)});
    // Gets a record but no file on disk.
    files_["missing.bin"] = file_of({content(300, 7), content(400, 8)});
    // Not written to disk either; with no chunks it has nothing to mark and must add no Stats
    // event.
    files_["empty"] = File{};
  }

  std::map<std::string, File> files_;
};

TEST_F(VerifyFilesTest, ResultAndEventsDoNotDependOnHowTheWorkIsShared) {
  VerificationResult expected;
  expected.mark_corrupt(oracle_hash(content(kMiB / 4, 11 % 4)), at("data/big.pak", 11 * kMiB / 4, kMiB / 4));
  expected.mark_corrupt(oracle_hash(content(kMiB / 4, 30 % 4)), at("data/big.pak", 30 * kMiB / 4, kMiB / 4));
  expected.mark_corrupt(oracle_hash(content(300, 7)), at("missing.bin", 0, 300));
  expected.mark_corrupt(oracle_hash(content(400, 8)), at("missing.bin", 300, 400));

  // What one reader per file sends: 2.25 MiB after every 9th chunk of the
  // big file, 1 MiB for its last 4, 300 bytes for the small one.
  std::vector<std::uint64_t> single_reader_stats = {300, kMiB, 9 * kMiB / 4, 9 * kMiB / 4, 9 * kMiB / 4, 9 * kMiB / 4};

  // From one uncut pass to a cut at each permitted point. A bound of 1 cuts the big file after
  // chunks 9, 18, 27 and 36: four ranges send 2.25 MiB each and the fifth 1 MiB. With 3 MiB the
  // first range holds 18 chunks and sends 2.25 MiB twice. The totals per event stay the same.
  const std::vector<VerifyOptions> layouts = {{1, 1ull << 40}, {4, 3 * kMiB}, {3, 1}, {0, VerifyOptions{}.range_bytes}};
  for (const VerifyOptions& options : layouts) {
    SCOPED_TRACE("workers " + std::to_string(options.workers) + ", ranges of " + std::to_string(options.range_bytes));
    const VerificationResult result = verify_files(dir(), files_, listener_.sender, options);
    EXPECT_EQ(sorted(result), expected) << debug_string(result);
    std::vector<std::uint64_t> stats = listener_.stats();
    // Events of several workers interleave in no fixed order, so the amounts are compared without
    // it.
    std::sort(stats.begin(), stats.end());
    std::sort(single_reader_stats.begin(), single_reader_stats.end());
    EXPECT_EQ(stats, single_reader_stats);
  }
}

TEST_F(VerifyFilesTest, AReadFailureInOneRangeMarksTheWholeFileOnce) {
  // Leaves chunk 20 with 100 of its bytes. With a 2 MiB bound the ranges start at chunks 0, 9, 18,
  // 27 and 36: the first two can be read in full, the other three fail. Chunk 11 is damaged inside
  // a readable range and must still be listed once.
  fs::resize_file(path("data/big.pak"), 5 * kMiB + 100);
  const VerificationResult result = verify_files(dir(), files_, listener_.sender, {4, 2 * kMiB});

  VerificationResult expected = verify_chunks(listener_.sender, files_["missing.bin"], dir().join("missing.bin"), "missing.bin");
  std::uint64_t offset = 0;
  for (const Chunk& chunk : files_["data/big.pak"].chunks) {
    expected.mark_corrupt(chunk.hash, at("data/big.pak", offset, chunk.size));
    offset += chunk.size;
  }
  // 40 chunks of the big file and 2 of the missing one; marking the file once per failed range
  // would give more.
  EXPECT_EQ(result.corrupt_chunk_count(), 42u);
  EXPECT_EQ(sorted(result), sorted(expected)) << debug_string(result);
}

TEST_F(VerifyFilesTest, AListenerThatWentAwayStopsTheWorkers) {
  // Assigning the receiver of a throwaway channel drops the one that belonged to
  // `listener_.sender`, so the next send finds its channel closed.
  listener_.receiver = thread_utils::Receiver<VerificationEvent>(thread_utils::channel<VerificationEvent>().second);
  // The send fails inside a worker, yet the error has to surface from `verify_files` on the
  // calling thread.
  const tessaron_error::Error e =
      failure_of([&] { verify_files(dir(), files_, listener_.sender, {4, kMiB}); });
  EXPECT_EQ(e.display(), "sending on a closed channel");
  EXPECT_EQ(tessaron_error::code(e), 9001);
}

// ---- a whole install -------------------------------------------------------------

TEST_F(VerifyTest, VerifyChecksTheInstalledBuildWithoutItsUserData) {
  manifest::Manifest m;
  m.files["bin/game"] = write_file(path("content/bin/game"), {content(500, 1), content(600, 2)});
  // Matches the user data pattern below. It is damaged as well, to show that it is left out of the
  // result and of the byte count: 1100 is 500 + 600 from `bin/game`.
  m.files["saves/slot1.sav"] = write_file(path("content/saves/slot1.sav"), {content(50, 3)});
  m.file_properties.push_back(manifest::FileProperty{"saves/*", {"user_data"}});
  // `verify` gets nothing but the directory, so the record has to be on disk where it looks for
  // it.
  m.write(manifest::Manifest::path(dir()));
  // Byte 700 lies in the second chunk, which covers 500 to 1099.
  flip_byte(path("content/bin/game"), 700);
  flip_byte(path("content/saves/slot1.sav"), 1);

  VerificationResult expected;
  expected.mark_corrupt(oracle_hash(content(600, 2)), at("bin/game", 500, 600));
  EXPECT_EQ(verify(dir(), listener_.sender), expected);
  EXPECT_EQ(listener_.stats(), std::vector<std::uint64_t>{1100});
}

TEST_F(VerifyTest, VerifyWithoutManifestFails) {
  const tessaron_error::Error e = failure_of([&] { verify(dir(), listener_.sender); });
  EXPECT_EQ(tessaron_error::code(e), 2084);
  // The failure comes back as an exception and not as an event.
  EXPECT_THAT(listener_.drain(), IsEmpty());
}

// ---- the verification thread --------------------------------------------------------

TEST_F(VerifyTest, TheThreadBodySendsOneCompleteEventLast) {
  std::map<std::string, File> files;
  files["f"] = write_file(path("f"), {content(3 * kMiB, 1), content(10, 2)});
  flip_byte(path("f"), 3 * kMiB + 1);
  // `std::thread` copies its arguments, so the thread owns a sender of its own.
  std::thread thread(run_verification, dir(), files, listener_.sender, VerifyOptions{});
  listener_.sender = EventSender(thread_utils::channel<VerificationEvent>().first);  // only the thread sends now
  // Must come before `drain`, which does not wait for events still to be sent.
  thread.join();

  std::vector<VerificationEvent> events = listener_.drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(debug_string(events[0]), "Stats { bytes_verified: 3145728 }");
  EXPECT_EQ(debug_string(events[1]), "Stats { bytes_verified: 10 }");
  VerificationResult expected;
  expected.mark_corrupt(oracle_hash(content(10, 2)), at("f", 3 * kMiB, 10));
  // Asserted, because `std::get` on another variant would throw.
  ASSERT_TRUE(std::holds_alternative<Complete>(events[2]));
  EXPECT_EQ(std::get<Complete>(events[2]).result, expected);
  // The thread's sender is gone with it: the listener learns nothing more comes.
  EXPECT_EQ(listener_.receiver.try_recv().error(), thread_utils::RecvError::Disconnected);
}

// Runs in a child process (a death test), so it reports by exit code.
void thread_start_failure_scenario(const AbsolutePath& dir, const std::map<std::string, File>& files) {
  auto [sender, receiver] = thread_utils::channel<VerificationEvent>();
  // Room for about two and a half more thread stacks, and eight workers asked.
  tessaron_testing::starve_thread_stacks(tessaron_testing::default_thread_stack_bytes() * 5 / 2);
  // Called directly instead of on a new thread, so that the thread starts that fail are those of
  // its workers. The sender is moved in, leaving none here.
  run_verification(dir, files, std::move(sender), VerifyOptions{8, kMiB});
  std::vector<VerificationEvent> events;
  while (auto e = receiver.try_recv()) events.push_back(std::move(*e));
  // Workers that did start may have sent Stats events before the failure, so the last event is the
  // one that counts.
  const auto* fatal = events.empty() ? nullptr : std::get_if<FatalError>(&events.back());
  const auto* kind = fatal ? fatal->error.as<tessaron_error::TessaronError>() : nullptr;
  // On Linux 11 is EAGAIN, which thread creation reports when resources for another thread are
  // lacking.
  if (kind == nullptr || kind->kind() != tessaron_error::Kind::VerifierFailed ||
      fatal->error.display().find("code: 11") == std::string::npos) {
    std::fprintf(stderr, "last event: %s\n", events.empty() ? "none" : debug_string(events.back()).c_str());
    fs::remove_all(dir.path());  // _exit skips the temporary directory's clean-up
    _exit(1);
  }
  // The child ran the fixture again and so has its own directory to remove; `_exit` runs no
  // destructors on success either.
  fs::remove_all(dir.path());
  _exit(0);
}

TEST_F(VerifyTest, AFailedRunSendsVerifierFailed) {
  if (tessaron_testing::kSanitized) GTEST_SKIP() << "sanitizers reserve address space up front";
  std::map<std::string, File> files;
  for (int i = 0; i < 16; ++i) {
    files["f" + std::to_string(i)] = write_file(path("f" + std::to_string(i)), {content(100, 1)});
  }
  // In this style the child starts the test binary afresh instead of continuing from a bare fork,
  // which is unreliable once a process has had threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts whatever is on stderr; the exit code alone decides.
  EXPECT_EXIT(thread_start_failure_scenario(dir(), files), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessaron::verify
