/*
 * Pins the text form of a plan record and the way its file is written, read and removed. A record
 * joins a patch intent with one digest per file over that file's chunk list; encode writes it with
 * a closing check line, decode rejects altered text, and matches compares it with a set of files.
 * Expected digests come from the b2sum tool, not from the code under test. Writes and removals run
 * through a file system that counts calls and can fail a chosen one. Reading refuses symbolic
 * links, while writing and removing go through a linked install directory.
 */
#include "tessaron/patch/plan_record.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_testing/fault_injecting_file_system.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "tessaron_testing/tools.hpp"

namespace tessaron::patch::plan_record {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using manifest::Chunk;
using manifest::File;
using tessaron_testing::FaultInjectingFileSystem;
using tessaron_testing::FsOp;

File file_of(std::vector<Chunk> chunks) {
  File file;
  for (const Chunk& c : chunks) file.size += c.size;
  file.chunks = std::move(chunks);
  return file;
}

std::string upper(std::string text) {
  // The unsigned char parameter matters: toupper is undefined for negative values, which a plain
  // char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// b2sum -l 128 of `bytes`, in upper-case hex: the oracle of every digest.
std::string b2sum_of(const std::string& bytes) {
  tessaron_testing::TempDir tmp("tessaron-record-oracle");
  tessaron_testing::write_file(tmp / "bytes", bytes);
  return upper(tessaron_testing::b2sum_128(tmp / "bytes"));
}

// Lowest byte first whatever the host's order: 150 is 0x96, so it gives that byte and then seven
// zero bytes.
std::string le64(std::uint64_t value) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  return bytes;
}

// Highest byte first, unlike le64: 0xA1 gives fifteen zero bytes and then 0xA1.
std::string be128(manifest::ChunkHash hash) {
  std::string bytes;
  for (int i = 15; i >= 0; --i) bytes.push_back(static_cast<char>(static_cast<std::uint8_t>(hash >> (8 * i))));
  return bytes;
}

// The chunks start at 0, 100 and 100: the zero-size one does not move the offset. The file size is
// 100 + 0 + 50 = 150.
const File kFileA = file_of({Chunk{0xA1, 100, 40}, Chunk{0, 0, 0}, Chunk{0xA2, 50, 0}});

// The second path holds blanks and a line break, which only works because each string is written
// with its length in front, here 27. Both would otherwise look like separators.
PlanRecord sample() {
  return PlanRecord{{"100", "200", "300", {"7", "8"}},
                    true,
                    {{"a.bin", chunk_list_digest(kFileA)},
                     {"dir/with blank\nand line.bin", chunk_list_digest(file_of({Chunk{0xB1, 10, 5}}))}}};
}

// Spells out the text by hand, so a change of the format fails here even if encode and decode
// still agree. The digest's input is 8 bytes of size plus 32 for each of the three chunks, 104 in
// all.
TEST(PlanRecordTest, TheFileIsTheDocumentedByteString) {
  // The digest of a.bin: its size, then offset, size and hash of each chunk.
  const std::string digest_a =
      b2sum_of(le64(150) + le64(0) + le64(100) + be128(0xA1) + le64(100) + le64(0) + be128(0) + le64(100) + le64(50) +
               be128(0xA2));
  // The manifest ids are listed as 8, 7 but written as 7, 8. In "3:100" the 3 is the length of the
  // text; the 2 before the ids is their count.
  PlanRecord record{{"100", "200", "300", {"8", "7"}}, false, {{"a.bin", chunk_list_digest(kFileA)}}};
  const std::string body = "tessaron-plan-record 1\n"
                           "intent 3:100 3:200 3:300 2 1:7 1:8\n"
                           "inherits 0\n"
                           "files 1\n" +
                           digest_a + " 5:a.bin\n";
  EXPECT_EQ(encode(record), body + "check " + b2sum_of(body) + "\n");
}

TEST(PlanRecordTest, RecordsReadBackAsWritten) {
  const PlanRecord cases[] = {
      sample(),
      PlanRecord{{"", "", "", {}}, false, {}},
      PlanRecord{{"1", "2", "3", {""}}, true, {{"x", Digest{}}}},
  };
  for (const PlanRecord& record : cases) {
    const auto decoded = decode(encode(record));
    ASSERT_TRUE(decoded.has_value()) << encode(record);
    EXPECT_EQ(*decoded, record);
  }
}

TEST(PlanRecordTest, ADamagedOrForeignFileIsNoRecord) {
  const std::string good = encode(sample());
  // Every shorter prefix, every flipped byte and any byte more.
  for (std::size_t size = 0; size < good.size(); ++size) {
    EXPECT_FALSE(decode(good.substr(0, size))) << "prefix of " << size << " bytes";
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    // Flipping the lowest bit can leave the text well-formed: "inherits 1" becomes "inherits 0",
    // and only the check line gives it away.
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    EXPECT_FALSE(decode(bad)) << "byte " << at << " flipped";
  }
  EXPECT_FALSE(decode(good + "\n"));
  // Well-formed, checked, and still not a record of this version.
  const auto checked = [](const std::string& body) { return body + "check " + b2sum_of(body) + "\n"; };
  const std::string head = "tessaron-plan-record 1\nintent 1:1 1:2 1:3 1 1:4\ninherits 0\n";
  const std::string digest = std::string(32, 'A');
  // checked gives each body a correct check line, so the refusal must come from the body. Paths
  // must rise strictly, as a repeated one is refused too; "9:a" claims nine bytes where the body
  // has two left.
  const struct {
    const char* name;
    std::string bytes;
  } foreign[] = {
      {"another version", checked("tessaron-plan-record 2\nintent 1:1 1:2 1:3 1 1:4\ninherits 0\nfiles 0\n")},
      {"paths out of order", checked(head + "files 2\n" + digest + " 1:b\n" + digest + " 1:a\n")},
      {"a path twice", checked(head + "files 2\n" + digest + " 1:a\n" + digest + " 1:a\n")},
      {"a count with a leading zero", checked(head + "files 01\n" + digest + " 1:a\n")},
      {"lower-case hexadecimal", checked(head + "files 1\n" + std::string(32, 'a') + " 1:a\n")},
      {"a length past the end", checked(head + "files 1\n" + digest + " 9:a\n")},
      {"manifest ids out of order",
       checked("tessaron-plan-record 1\nintent 1:1 1:2 1:3 2 1:5 1:4\ninherits 0\nfiles 0\n")},
      {"inherits neither 0 nor 1", checked("tessaron-plan-record 1\nintent 1:1 1:2 1:3 0\ninherits 2\nfiles 0\n")},
      {"an empty file", ""},
  };
  for (const auto& c : foreign) EXPECT_FALSE(decode(c.bytes)) << c.name;
}

TEST(PlanRecordTest, TheDigestCoversTheSizeOffsetsSizesAndHashesOnly) {
  const Digest base = chunk_list_digest(kFileA);
  File bigger = kFileA;
  bigger.size += 1;
  File other_hash = kFileA;
  other_hash.chunks[2].hash = 0xA3;
  // 90 + 60 keeps the size at 150, but the two later chunks now start at 90 instead of 100.
  File moved = file_of({Chunk{0xA1, 90, 40}, Chunk{0, 0, 0}, Chunk{0xA2, 60, 0}});
  File swapped = file_of({Chunk{0xA2, 50, 0}, Chunk{0, 0, 0}, Chunk{0xA1, 100, 40}});
  File no_empty_chunk = file_of({Chunk{0xA1, 100, 40}, Chunk{0xA2, 50, 0}});
  const struct {
    const char* name;
    File file;
  } different[] = {{"another size", bigger},        {"another hash", other_hash},
                   {"a chunk boundary moved", moved}, {"chunks swapped", swapped},
                   {"a zero-size chunk gone", no_empty_chunk}};
  for (const auto& c : different) EXPECT_NE(chunk_list_digest(c.file), base) << c.name;

  File recompressed = kFileA;
  recompressed.chunks[0].compressed_size = 99;
  recompressed.mtime = 12345;
  recompressed.read_only = true;
  EXPECT_EQ(chunk_list_digest(recompressed), base) << "compressed sizes, times and modes write no other byte";
}

TEST(PlanRecordTest, ARecordMatchesOnlyItsIntentAndTheSameChunkLists) {
  const std::map<std::string, File> files = {{"a.bin", kFileA}, {"b.bin", file_of({Chunk{0xB1, 10, 5}})}};
  const tessaron_journal::model::PatchIntent intent{"1", "2", "3", {"4"}};
  const PlanRecord record = make_record(intent, false, files);
  EXPECT_TRUE(matches(record, intent, files));
  EXPECT_FALSE(matches(std::nullopt, intent, files));
  EXPECT_FALSE(matches(record, {"1", "2", "3", {"5"}}, files));
  auto fewer = files;
  fewer.erase("b.bin");
  EXPECT_FALSE(matches(record, intent, fewer));
  auto more = files;
  // An empty file without chunks still breaks the match: the set of paths must be equal in both
  // directions.
  more.emplace("c.bin", File{});
  EXPECT_FALSE(matches(record, intent, more));
  auto changed = files;
  changed["b.bin"].chunks[0].hash = 0xB2;
  EXPECT_FALSE(matches(record, intent, changed));
}

class PlanRecordFileTest : public ::testing::Test {
 protected:
  tessaron_testing::TempDir tmp_{"tessaron-record"};
  // Only a path so far: the first write_record has to create the directory, which the flush counts
  // below depend on.
  const AbsolutePath install_ = AbsolutePath::with_path(tmp_.path() / "install");
  FaultInjectingFileSystem faulty_;
};

TEST_F(PlanRecordFileTest, AWrittenRecordIsReadBackAndNothingElseIsLeft) {
  write_record(install_, sample(), faulty_);
  EXPECT_EQ(read_record(install_), sample());
  EXPECT_FALSE(fs::exists(install_.path() / std::string(kRecordTempName)));
  // Flushed, renamed, and both the new directory and its parent flushed.
  EXPECT_EQ(faulty_.calls(FsOp::Sync), 1u);
  EXPECT_EQ(faulty_.calls(FsOp::Rename), 1u);
  EXPECT_EQ(faulty_.calls(FsOp::SyncDirectory), 2u);

  PlanRecord next = sample();
  next.inherits = false;
  write_record(install_, next, faulty_);
  EXPECT_EQ(read_record(install_), next);
  // Two from the first write and one from this: the directory exists by now, so its parent needs
  // no flush.
  EXPECT_EQ(faulty_.calls(FsOp::SyncDirectory), 3u);
}

TEST_F(PlanRecordFileTest, AFailedWriteLeavesTheEarlierRecordAndNoTemporaryFile) {
  write_record(install_, sample(), faulty_);
  PlanRecord next = sample();
  next.digests.clear();
  // These are steps up to and including the rename, before which the old record keeps its name.
  for (const FsOp op : {FsOp::Open, FsOp::WriteAt, FsOp::Sync, FsOp::Rename}) {
    SCOPED_TRACE(static_cast<int>(op));
    faulty_.fail_nth(op, 1, EIO);
    const auto e = tessaron_error::testing::failure_of([&] { write_record(install_, next, faulty_); });
    EXPECT_NE(e.display().find("tessaron::patch::plan_record:"), std::string::npos) << e.display();
    EXPECT_EQ(read_record(install_), sample());
    EXPECT_FALSE(fs::exists(install_.path() / std::string(kRecordTempName)));
  }
}

TEST_F(PlanRecordFileTest, NothingButARegularFileInARealDirectoryIsARecord) {
  write_record(install_, sample(), faulty_);
  const fs::path record = install_.path() / std::string(kRecordName);
  const fs::path elsewhere = tmp_ / "elsewhere";
  fs::create_directories(elsewhere);
  // The moved record stays readable, so the two link refusals below are due to the link and not to
  // the content.
  fs::rename(record, elsewhere / std::string(kRecordName));

  fs::create_symlink(elsewhere / std::string(kRecordName), record);
  EXPECT_FALSE(read_record(install_)) << "a link in place of the record";
  fs::remove(record);

  const AbsolutePath linked = AbsolutePath::with_path(tmp_ / "linked");
  // Reached through this link is a real record under the right name, yet read_record refuses it,
  // though write_record follows such a link.
  fs::create_directory_symlink(elsewhere, linked.path());
  EXPECT_FALSE(read_record(linked)) << "a link in place of the install directory";

  // The child keeps the directory from being empty, so replacing it takes a recursive removal; a
  // rename alone cannot put a file over a directory.
  fs::create_directories(record / "x");
  EXPECT_FALSE(read_record(install_)) << "a directory in place of the record";
  // A directory made where the record goes is replaced.
  write_record(install_, sample(), faulty_);
  EXPECT_EQ(read_record(install_), sample());
}

TEST_F(PlanRecordFileTest, RemovingTheRecordTakesBothFilesAndNothingBehindALink) {
  remove_record(install_, faulty_);  // nothing there yet
  write_record(install_, sample(), faulty_);
  tessaron_testing::write_file(install_.path() / std::string(kRecordTempName), "left by a crash");
  remove_record(install_, faulty_);
  EXPECT_FALSE(fs::exists(install_.path() / std::string(kRecordName)));
  EXPECT_FALSE(fs::exists(install_.path() / std::string(kRecordTempName)));

  // A link in place of the record is removed itself, not what it points at.
  const fs::path elsewhere = tmp_ / "elsewhere.bin";
  tessaron_testing::write_file(elsewhere, "kept");
  fs::create_symlink(elsewhere, install_.path() / std::string(kRecordName));
  remove_record(install_, faulty_);
  EXPECT_FALSE(fs::is_symlink(install_.path() / std::string(kRecordName)));
  EXPECT_EQ(tessaron_testing::read_file(elsewhere), "kept");
}

// Regression: writing the record into an install directory that the user
// keeps on another drive, behind a link at its path, removed the link and
// made an empty directory in its place, where the patch then went on. The
// link is the user's: the record goes through it, and goes again with it.
TEST_F(PlanRecordFileTest, ALinkInPlaceOfTheInstallDirectoryIsFollowedAndStays) {
  const fs::path elsewhere = tmp_ / "other-drive" / "install";
  fs::create_directories(elsewhere);
  // This file marks the real directory: if it survives, the directory was neither emptied nor
  // swapped for a new one.
  tessaron_testing::write_file(elsewhere / "application_info.json", "the record");
  const AbsolutePath linked = AbsolutePath::with_path(tmp_ / "linked");
  fs::create_directory_symlink(elsewhere, linked.path());

  write_record(linked, sample(), faulty_);
  EXPECT_TRUE(fs::is_symlink(linked.path())) << "the user's link was replaced";
  // Read by its real path because read_record refuses a linked install directory.
  EXPECT_EQ(decode(tessaron_testing::read_file(elsewhere / std::string(kRecordName))), sample());
  EXPECT_EQ(tessaron_testing::read_file(elsewhere / "application_info.json"), "the record");

  // Removal deletes the record behind the link and keeps the link, unlike a link in place of the
  // record itself, which is removed.
  remove_record(linked, faulty_);
  EXPECT_TRUE(fs::is_symlink(linked.path()));
  EXPECT_FALSE(fs::exists(elsewhere / std::string(kRecordName)));
  EXPECT_TRUE(fs::exists(elsewhere / "application_info.json"));
}

}  // namespace
}  // namespace tessaron::patch::plan_record
