/*
 * Checks how much of a file on disk matches a list of chunk hashes. verified_length() gives the
 * matching prefix, cut to a chunk boundary and to a limit; holds_file() asks for the whole file,
 * size included; check_files() answers both for many requests, reports progress and stops on an
 * interrupt. The fixture builds one description of 15000 bytes, and the tests compare sound or
 * altered copies with it.
 */
#include "tessaron/patch/chunk_check.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron/manifest/chunk_hash.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "tessaron_testing/tools.hpp"

namespace tessaron::patch::chunk_check {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using manifest::Chunk;
using manifest::File;

constexpr std::uint64_t kChunk = 5000;

class ChunkCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three chunks of distinct bytes with a zero-size chunk between the first
    // two; hashes from b2sum.
    for (int c = 0; c < 3; ++c) {
      std::string part(kChunk, '\0');
      for (std::size_t i = 0; i < part.size(); ++i) part[i] = static_cast<char>((i * 31 + c * 7) >> 3);
      tessaron_testing::write_file(tmp_ / "part", part);
      // An outside tool makes the hash, so a mistake in the engine's own hashing cannot confirm
      // itself. The scratch file is overwritten on each round.
      const auto hash = manifest::chunk_hash::parse(tessaron_testing::b2sum_128(tmp_ / "part"));
      ASSERT_TRUE(hash.has_value());
      file_.chunks.push_back(Chunk{*hash, kChunk, 0});
      // Takes no bytes, and its hash is a fixed number not computed from data. Tests still expect
      // 15000 verified bytes, so a zero-size chunk must neither end the run nor shift the offsets
      // after it.
      if (c == 0) file_.chunks.push_back(Chunk{0x5EED, 0, 0});
      bytes_ += part;
    }
    file_.size = bytes_.size();
  }

  AbsolutePath put(const std::string& name, const std::string& bytes) {
    tessaron_testing::write_file(tmp_ / name, bytes);
    return AbsolutePath::with_path(tmp_ / name);
  }
  // The request points at file_ rather than owning it, so it must not outlive the fixture.
  CheckRequest request(const AbsolutePath& path, std::uint64_t limit, Reach reach = Reach::NoLinks) const {
    return CheckRequest{path, &file_, limit, reach};
  }

  tessaron_testing::TempDir tmp_{"tessaron-chunk-check"};
  File file_;
  std::string bytes_;
  // GoogleTest builds a new fixture for each test, so an interrupt raised in one does not reach
  // the next.
  interrupt::Interrupt interrupt_;
};

// Only whole chunks count: a limit of 14999 cuts the third one off and leaves 10000, as does a
// file of 10007 bytes. A flipped bit at byte 5010 spoils the second chunk and leaves 5000. A
// missing file, a directory or an unfollowed link gives 0 rather than an error.
TEST_F(ChunkCheckTest, TheVerifiedLengthEndsAtTheFirstChunkThatIsNotRight) {
  std::string second_wrong = bytes_;
  second_wrong[kChunk + 10] ^= 0x40;
  std::string first_wrong = bytes_;
  first_wrong[0] ^= 0x01;
  const AbsolutePath good = put("good", bytes_);
  fs::create_directories(tmp_ / "a-directory");
  fs::create_symlink(tmp_ / "good", tmp_ / "link");
  const struct {
    const char* name;
    AbsolutePath path;
    std::uint64_t limit;
    Reach reach;
    std::uint64_t verified;
  } cases[] = {
      {"every chunk right", good, 3 * kChunk, Reach::NoLinks, 3 * kChunk},
      {"a limit inside the third chunk", good, 3 * kChunk - 1, Reach::NoLinks, 2 * kChunk},
      {"a limit at the first boundary", good, kChunk, Reach::NoLinks, kChunk},
      {"a limit inside the first chunk", good, kChunk - 1, Reach::NoLinks, 0},
      {"the second chunk wrong", put("second", second_wrong), 3 * kChunk, Reach::NoLinks, kChunk},
      {"the first chunk wrong", put("first", first_wrong), 3 * kChunk, Reach::NoLinks, 0},
      {"a file ending inside the third chunk", put("short", bytes_.substr(0, 2 * kChunk + 7)), 3 * kChunk,
       Reach::NoLinks, 2 * kChunk},
      {"a file longer than the chunks", put("long", bytes_ + "tail"), 3 * kChunk, Reach::NoLinks, 3 * kChunk},
      {"no file", AbsolutePath::with_path(tmp_ / "missing"), 3 * kChunk, Reach::NoLinks, 0},
      {"a directory", AbsolutePath::with_path(tmp_ / "a-directory"), 3 * kChunk, Reach::NoLinks, 0},
      {"a link where no link is followed", AbsolutePath::with_path(tmp_ / "link"), 3 * kChunk, Reach::NoLinks, 0},
      {"a link that is followed", AbsolutePath::with_path(tmp_ / "link"), 3 * kChunk, Reach::FollowLinks,
       3 * kChunk},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verified_length(request(c.path, c.limit, c.reach), interrupt_), c.verified) << c.name;
  }
}

TEST_F(ChunkCheckTest, AFileIsHeldOnlyWhenItsSizeAndEveryChunkAreRight) {
  std::string last_wrong = bytes_;
  // The size stays right and one bit is off in the last chunk, so only the hash can tell. The
  // limit of 0 in these requests does not hold holds_file() back: the good file passes with it.
  last_wrong.back() ^= 0x02;
  EXPECT_TRUE(holds_file(request(put("good", bytes_), 0), interrupt_));
  EXPECT_FALSE(holds_file(request(put("long", bytes_ + "x"), 0), interrupt_));
  EXPECT_FALSE(holds_file(request(put("short", bytes_.substr(1)), 0), interrupt_));
  EXPECT_FALSE(holds_file(request(put("last", last_wrong), 0), interrupt_));
}

TEST_F(ChunkCheckTest, ManyFilesAreCheckedInOrderAndCounted) {
  std::vector<CheckRequest> requests;
  for (int i = 0; i < 6; ++i) {
    std::string bytes = bytes_;
    // Byte 10000 opens the third chunk, so odd files stop at 10000 and are not whole.
    if (i % 2 == 1) bytes[2 * kChunk] ^= 0x08;
    requests.push_back(request(put("f" + std::to_string(i), bytes), 3 * kChunk));
  }
  int told = 0;
  const auto outcomes = check_files(requests, interrupt_, [&] { ++told; });
  ASSERT_EQ(outcomes.size(), requests.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].verified, i % 2 == 1 ? 2 * kChunk : 3 * kChunk) << i;
    EXPECT_EQ(outcomes[i].whole, i % 2 == 0) << i;
  }
  EXPECT_EQ(told, 6);
}

TEST_F(ChunkCheckTest, AnInterruptEndsTheCheckWithInterrupted) {
  const std::vector<CheckRequest> requests(4, request(put("good", bytes_), 3 * kChunk));
  // Raised before the call: even four sound files then give an error, not partial outcomes, and
  // the callback is not run.
  interrupt_.interrupt();
  int told = 0;
  const auto e = tessaron_error::testing::failure_of([&] { (void)check_files(requests, interrupt_, [&] { ++told; }); });
  const auto* kind = e.as<tessaron_error::TessaronError>();
  ASSERT_NE(kind, nullptr) << e.debug();
  EXPECT_EQ(kind->kind(), tessaron_error::Kind::Interrupted);
  EXPECT_EQ(told, 0);
}

}  // namespace
}  // namespace tessaron::patch::chunk_check
