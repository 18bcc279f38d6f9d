/*
 * Writes records to files in a temporary directory, reads them back through read or read_text, and
 * compares the result with the original or the failure with an exact text. The Record
 * specialisations map two small structs to JSON, so the same value can travel as plain text or
 * inside zstd frames. Ordinary frames come from the zstd command-line tool, which must be
 * installed; frames whose size matters to the byte come from rle_frame. Failures are checked twice
 * over in places: by their display text and by the failure type held in the error or its cause.
 */
#include "tessaron/util/json_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/failure_display.hpp"
#include "support/rle_frame.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_error/result_ext.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_json/utf8.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::util::json_utils {
namespace {

// The defaulted comparison covers both members, and Sample's own comparison relies on it when it
// compares the parts vector.
struct Part {
  std::string name;
  std::uint64_t size = 0;
  friend bool operator==(const Part&, const Part&) = default;
};

// These initial values are what a JSON text without the fields leaves in place, so enabled has to
// start as true here and not in the field table.
struct Sample {
  std::string title;
  bool enabled = true;
  std::optional<std::string> note;
  std::vector<Part> parts;
  friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace
}  // namespace tessaron::util::json_utils

// A specialisation of a template from tessaron_json cannot be declared inside
// tessaron::util::json_utils, so both namespaces close before this point and open again after it.
template <>
struct tessaron_json::Record<tessaron::util::json_utils::Part> {
  using T = tessaron::util::json_utils::Part;
  static constexpr std::string_view name = "Part";
  // Both fields are required, so a part without a size is refused with "missing field `size`" and
  // is not read as size 0.
  static constexpr auto fields =
      std::make_tuple(tessaron_json::required("name", &T::name), tessaron_json::required("size", &T::size));
};

template <>
struct tessaron_json::Record<tessaron::util::json_utils::Sample> {
  using T = tessaron::util::json_utils::Sample;
  static constexpr std::string_view name = "Sample";
  // No field is required, which is why "{}" parses. An explicit null is another matter: enabled
  // refuses it, while an empty note is itself written as null. The order here is also the order of
  // the fields in the written text.
  static constexpr auto fields = std::make_tuple(
      tessaron_json::defaulted("title", &T::title), tessaron_json::defaulted("enabled", &T::enabled),
      tessaron_json::optional("note", &T::note), tessaron_json::defaulted("parts", &T::parts));
};

namespace tessaron::util::json_utils {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using tessaron_testing::output_of;
using tessaron_testing::read_file;
using tessaron_testing::run;
using tessaron_testing::RunResult;
using tessaron_testing::TempDir;
using tessaron_testing::write_file;

// Compresses `plain` into `framed` with the zstd command-line tool.
void zstd_cli(const fs::path& plain, const fs::path& framed, std::vector<std::string> flags = {"-q"}) {
  // The caller's flags replace the default "-q" and are not added to it, so a caller that wants
  // "--check" passes "-q" as well.
  std::vector<std::string> argv = {"zstd"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {"-f", plain.string(), "-o", framed.string()});
  const RunResult zstd = run(argv);
  // ASSERT_EQ needs a function that returns void and leaves only that function, so the calling
  // test runs on after a failed compression.
  ASSERT_EQ(zstd.exit_code, 0) << zstd.err;
}

// The accented letters, the quotes and the line break make the text depend on UTF-8 handling and
// escaping in both directions. Sizes are powers of two that start over every 20 parts: part 19 has
// 524288, part 20 has 1 and part 21 has 2.
Sample sample_with_parts(int n) {
  Sample s;
  s.title = "Ünïcødé \"title\"";
  s.note = "line\nbreak";
  for (int i = 0; i < n; ++i) s.parts.push_back({"content/dir/file_" + std::to_string(i) + ".pak", 1u << (i % 20)});
  return s;
}

using test_support::display_of_failure;
using test_support::kRleBlockSize;
using test_support::rle_frame;

TEST(JsonUtilsReadTest, PlainAndZstdFramedGiveTheSameRecord) {
  TempDir dir;
  const Sample expected = sample_with_parts(50);
  const fs::path plain = dir.path() / "plain.json";
  write_file(plain, tessaron_json::to_string_pretty(expected));
  zstd_cli(plain, dir.path() / "framed.json.zst");
  // One read takes an AbsolutePath and the other a filesystem path, so both ways of calling are
  // covered.
  const Sample from_plain = read<Sample>(AbsolutePath::with_path(plain));
  const Sample from_frame = read<Sample>(dir.path() / "framed.json.zst");
  EXPECT_EQ(from_plain, expected);
  EXPECT_EQ(from_frame, expected);

  // Several frames back to back decode as one text; a checksummed frame too.
  const fs::path half = dir.path() / "half";
  const std::string text = tessaron_json::to_string(expected);
  // Neither half is a complete JSON text, so the later read succeeds only if the output of both
  // frames is joined before parsing.
  write_file(half, text.substr(0, text.size() / 2));
  zstd_cli(half, dir.path() / "a.zst");
  write_file(half, text.substr(text.size() / 2));
  zstd_cli(half, dir.path() / "b.zst", {"-q", "--check"});
  write_file(dir.path() / "two.zst", read_file(dir.path() / "a.zst") + read_file(dir.path() / "b.zst"));
  EXPECT_EQ(read<Sample>(dir.path() / "two.zst"), expected);
}

TEST(JsonUtilsReadTest, FrameThatExpandsFarBeyondFourTimesIsReadWhole) {
  TempDir dir;
  Sample big;
  big.title = std::string(4 << 20, 'x');  // compresses to almost nothing
  const fs::path plain = dir.path() / "big.json";
  write_file(plain, tessaron_json::to_string(big));
  zstd_cli(plain, dir.path() / "big.zst");
  // Guards the premise of the test: if the frame were not over ten times smaller than the text,
  // the read below would prove nothing about large expansion.
  ASSERT_LT(fs::file_size(dir.path() / "big.zst") * 10, fs::file_size(plain));
  EXPECT_EQ(read<Sample>(dir.path() / "big.zst").title.size(), big.title.size());
}

TEST(JsonUtilsReadTest, ShortAndEmptyContentNeverReachesTheDecoder) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string failure;  // empty: parses
  };
  // The two cases starting with 0x28 0xB5 hold only part of the four-byte zstd magic and are taken
  // as text: 0x28 is "(", and 0xB5 at index 1 cannot start a character. Columns count from 1 and
  // point at the last byte read, so in {"title": 1} the digit is column 11. UTF-8 indexes count
  // from 0: the opening quote of the title's value is at 10, the two bytes of é at 11 and 12, and
  // the bad 0xFF at 13.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}\n", ""},
      {"  {}  ", ""},
      {std::string("\x28\xB5\x2F", 3), "invalid utf-8 sequence of 1 bytes from index 1"},
      {std::string("\x28\xB5", 2), "invalid utf-8 sequence of 1 bytes from index 1"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{\"title\": 1}", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {"{\"enabled\": null}", "invalid type: null, expected a boolean at line 1 column 16"},
      {"{\"title\": \"a\", \"title\": \"b\"}", "duplicate field `title` at line 1 column 22"},
      {"{\"parts\": [{\"name\": \"x\"}]}", "missing field `size` at line 1 column 24"},
      {"{\"title\": \"\xC3\xA9\xFF\"}", "invalid utf-8 sequence of 1 bytes from index 13"},
      {"{\"title\": \"\xE2\x82", "incomplete utf-8 byte sequence from index 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const fs::path file = dir.path() / "f.json";
    write_file(file, c.content);
    // The helper returns "<no failure>" when the call does not throw, so accepted and refused
    // texts go through the same comparison.
    EXPECT_EQ(display_of_failure([&] { read<Sample>(file); }), c.failure.empty() ? "<no failure>" : c.failure);
  }
}

TEST(JsonUtilsReadTest, FailureKinds) {
  TempDir dir;
  // A missing file: the only failure that names the path.
  const fs::path missing = dir.path() / "missing.json";
  try {
    read<Sample>(missing);
    // Reached only when the read returns normally; without this line a read that wrongly succeeds
    // would skip the handler and the test would pass.
    ADD_FAILURE() << "no failure";
  } catch (const tessaron_error::Error& e) {
    EXPECT_EQ(e.display(), "[tessaron::util::json_utils:27] " + missing.string() +
                               ": No such file or directory (os error 2)");
    // The path sits in an outer TextContext and the operating system's error is its cause, so the
    // kind has to be looked up one level down. The ASSERT forms stop the test before a null
    // pointer is followed.
    ASSERT_NE(e.as<tessaron_error::TextContext>(), nullptr);
    ASSERT_NE(e.cause(), nullptr);
    ASSERT_NE(e.cause()->as<tessaron_error::IoFailure>(), nullptr);
    EXPECT_EQ(e.cause()->as<tessaron_error::IoFailure>()->kind(), tessaron_error::IoFailure::Kind::NotFound);
  }
  // A directory cannot be read as a file.
  EXPECT_EQ(display_of_failure([&] { read<Sample>(dir.path()); }),
            "[tessaron::util::json_utils:27] " + dir.path().string() + ": Is a directory (os error 21)");

  // Frames cut short: the magic alone, and a real frame missing its end.
  const fs::path plain = dir.path() / "plain.json";
  write_file(plain, tessaron_json::to_string(sample_with_parts(200)));
  zstd_cli(plain, dir.path() / "whole.zst");
  const std::string whole = read_file(dir.path() / "whole.zst");
  // The cuts keep the magic alone, the magic plus one byte, all but the last byte, and the first
  // half. Each has to end in the same message, wherever the input stops.
  for (const std::string& cut : {whole.substr(0, 4), whole.substr(0, 5), whole.substr(0, whole.size() - 1),
                                 whole.substr(0, whole.size() / 2)}) {
    write_file(dir.path() / "cut.zst", cut);
    try {
      read<Sample>(dir.path() / "cut.zst");
      ADD_FAILURE() << "no failure for " << cut.size() << " bytes";
    } catch (const tessaron_error::Error& e) {
      EXPECT_EQ(e.display(), "incomplete frame") << cut.size() << " bytes";
      ASSERT_NE(e.as<tessaron_error::IoFailure>(), nullptr);
    }
  }
  // A damaged frame: the decoder's own message.
  std::string damaged = whole;
  // Starts at byte 12 and stops short of the last four, so the magic stays and the file is still
  // taken for a frame. XOR with a nonzero value changes each byte it hits: 12, 19, 26 and so on.
  for (std::size_t i = 12; i < damaged.size() - 4; i += 7) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
  write_file(dir.path() / "damaged.zst", damaged);
  try {
    read<Sample>(dir.path() / "damaged.zst");
    ADD_FAILURE() << "no failure";
  } catch (const tessaron_error::Error& e) {
    ASSERT_NE(e.as<tessaron_error::IoFailure>(), nullptr) << e.debug();
    // The exact words depend on what the decoder trips over first, so only the type is fixed,
    // along with the fact that damage is not reported as a short frame.
    EXPECT_NE(e.display(), "incomplete frame");
    EXPECT_FALSE(e.display().empty());
  }
  // Garbage after a frame is no frame at all.
  write_file(dir.path() / "trailing.zst", whole + "garbage!");
  EXPECT_EQ(display_of_failure([&] { read<Sample>(dir.path() / "trailing.zst"); }), "Unknown frame descriptor");

  // UTF-8 is checked after decompression.
  write_file(plain, std::string("{\"title\": \"\xC0\xAF\"}"));
  zstd_cli(plain, dir.path() / "bad_utf8.zst");
  try {
    read<Sample>(dir.path() / "bad_utf8.zst");
    ADD_FAILURE() << "no failure";
  } catch (const tessaron_error::Error& e) {
    // The index refers to the decompressed text, not to the file: the opening quote of the value
    // is byte 10, so 0xC0, which never occurs in UTF-8, is byte 11.
    EXPECT_EQ(e.display(), "invalid utf-8 sequence of 1 bytes from index 11");
    EXPECT_NE(e.as<tessaron_json::Utf8Failure>(), nullptr);
  }
}

// A small frame may expand tens of thousands of times, and a file may be any
// size: neither what is read nor what it decompresses to may pass the limit.
TEST(JsonUtilsReadTest, SizeCapsHoldForTheFileAndForWhatItDecompressesTo) {
  TempDir dir;
  // A block is 131072 bytes, so eight of them give the 1048576 that both messages below spell out.
  constexpr std::size_t kLimit = 8 * kRleBlockSize;  // 1 MiB
  const fs::path file = dir.path() / "f.json";
  const std::string file_too_large =
      "[tessaron::util::json_utils:27] " + file.string() + ": the file is larger than the limit of 1048576 bytes";
  const std::string content_too_large = "the decompressed content is larger than the limit of 1048576 bytes";
  // The run-length frames are tiny files, so the check on file size lets them through and only the
  // decompressed size can stop them. The frame declaring 3.3 GB holds a single block, which would
  // fit; it is refused for its declared size. The back-to-back frames hold five and four blocks:
  // each fits alone, but the limit applies to their sum of nine.
  const struct {
    const char* name;
    std::string bytes;
    std::string failure;  // empty: reads kLimit bytes
  } cases[] = {
      {"plain, at the limit", std::string(kLimit, ' '), ""},
      {"plain, one byte more", std::string(kLimit + 1, ' '), file_too_large},
      {"frame, at the limit", rle_frame(8, std::nullopt), ""},
      {"frame declaring its size, at the limit", rle_frame(8, kLimit), ""},
      {"frame, one block more", rle_frame(9, std::nullopt), content_too_large},
      {"frame declaring 3.3 GB", rle_frame(1, 3'300'000'000), content_too_large},
      {"frames back to back", rle_frame(5, std::nullopt) + rle_frame(4, std::nullopt), content_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.bytes);
    // Declared inside the loop so that a read that fails leaves it empty, and no size from an
    // earlier case can be mistaken for this one's.
    std::string text;
    EXPECT_EQ(display_of_failure([&] { text = read_text(file, kLimit); }),
              c.failure.empty() ? "<no failure>" : c.failure);
    if (c.failure.empty()) {
      EXPECT_EQ(text.size(), kLimit);
    }
  }
  // The hand-made frames are real ones: the zstd CLI decodes them.
  write_file(file, rle_frame(2, std::nullopt, 'x'));
  EXPECT_EQ(output_of({"zstd", "-q", "-dc", file.string()}), std::string(2 * kRleBlockSize, 'x'));
  // The default limit refuses such a frame before decoding anything.
  write_file(file, rle_frame(1, std::uint64_t{kMaxTextSize} + 1));
  // The frame declares 1073741825 bytes, one above kMaxTextSize, yet holds just one block, so the
  // refusal can rest only on the declared size.
  EXPECT_EQ(display_of_failure([&] { read_text(file); }),
            "the decompressed content is larger than the limit of 1073741824 bytes");
}

// A named pipe would block the reader until some writer came; a device such
// as /dev/zero never ends. Both are refused at once.
TEST(JsonUtilsReadTest, OnlyRegularFilesAreRead) {
  TempDir dir;
  const fs::path pipe = dir.path() / "pipe.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
  const fs::path zero = dir.path() / "zero.json";
  // The link is followed: the failure names the link's path but the kind of file it leads to.
  fs::create_symlink("/dev/zero", zero);
  const struct {
    fs::path path;
    std::string what;
  } cases[] = {{pipe, "a named pipe"}, {zero, "a character device"}};
  for (const auto& c : cases) {
    // The read gets a thread of its own so that the wait below can time out; a deferred call would
    // not start until get().
    auto reading = std::async(std::launch::async, [&] { return display_of_failure([&] { read_text(c.path); }); });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let a reader stuck on the pipe go, then report.
      const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // The future's destructor waits for the reading thread, so a reader blocked on the pipe has
      // to be released before FAIL leaves the test. O_NONBLOCK keeps the open itself from waiting
      // when nobody is reading, in which case it returns -1.
      if (writer >= 0) ::close(writer);
      FAIL() << "reading " << c.path << " did not end";
    }
    EXPECT_EQ(reading.get(),
              "[tessaron::util::json_utils:27] " + c.path.string() + ": not a regular file: " + c.what);
  }
}

// Random damage to frames, run-length ones included: whatever decodes stays
// within the limit, and every other outcome is one of the documented
// failures.
TEST(JsonUtilsReadTest, MutatedFramesNeverPassTheLimit) {
  TempDir dir;
  constexpr std::size_t kLimit = 4 * kRleBlockSize;
  const fs::path plain = dir.path() / "plain.json";
  write_file(plain, tessaron_json::to_string(sample_with_parts(300)));
  zstd_cli(plain, dir.path() / "made.zst");
  // The run-length seeds lie at or close to the limit of four blocks, so a small edit can push
  // them over it. In the last one the second frame declares four blocks but holds two.
  const std::string seeds[] = {read_file(dir.path() / "made.zst"), rle_frame(4, std::nullopt),
                               rle_frame(3, 3 * kRleBlockSize, '['), rle_frame(2, std::nullopt) + rle_frame(2, kLimit)};
  // Each run starts from a new seed. It is printed and attached to failures; putting the reported
  // value here repeats the same sequence of edits.
  const std::uint64_t seed = std::random_device{}();
  std::printf("fuzz seed %llu\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const fs::path file = dir.path() / "f.zst";
  for (int i = 0; i < 1000; ++i) {
    std::string bytes = seeds[rng() % std::size(seeds)];
    // Makes one to three edits, stopping early once five bytes or fewer remain. That bound also
    // keeps the modulus in the next line at two or more: with six bytes, the position is 4 or 5.
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && bytes.size() > 5; --edits) {
      const std::size_t at = 4 + rng() % (bytes.size() - 4);  // the magic stays
      switch (rng() % 4) {
        case 0: bytes[at] = static_cast<char>(rng()); break;
        // Repeats up to 16 bytes in place; substr stops at the end of the string, so a position
        // near the end just copies fewer.
        case 1: bytes.insert(at, bytes.substr(at, 1 + rng() % 16)); break;
        case 2: bytes.erase(at, 1 + rng() % 4); break;
        // Cuts the frame off at the chosen position but keeps at least five bytes. The string has
        // more than five here, so this never lengthens it.
        default: bytes.resize(std::max<std::size_t>(at, 5)); break;
      }
    }
    write_file(file, bytes);
    try {
      EXPECT_LE(read_text(file, kLimit).size(), kLimit);
    } catch (const tessaron_error::Error& e) {
      EXPECT_TRUE(e.as<tessaron_error::IoFailure>() != nullptr || e.as<tessaron_json::Utf8Failure>() != nullptr)
          << e.debug();
    }
    // Ends at the first bad input, so the report is not buried under those of later rounds.
    if (HasFailure()) return;
  }
}

TEST(JsonUtilsWriteTest, WritesPrettyTextOverALongerFile) {
  TempDir dir;
  const AbsolutePath path = AbsolutePath::with_path(dir.path() / "application_info.json");
  // The old content is far longer than the new, so any of it left behind the new text would show
  // in the comparison.
  write_file(path.path(), std::string(10000, 'z'));
  Sample s;
  s.title = "a";
  s.parts = {{"x", 1}};
  write(path, s);
  // An empty note appears as null and is not left out, and no line break follows the closing
  // brace.
  EXPECT_EQ(read_file(path.path()),
            "{\n"
            "  \"title\": \"a\",\n"
            "  \"enabled\": true,\n"
            "  \"note\": null,\n"
            "  \"parts\": [\n"
            "    {\n"
            "      \"name\": \"x\",\n"
            "      \"size\": 1\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(read<Sample>(path), s);
  // Nothing else is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(JsonUtilsWriteTest, FailureNamesThePathAndKeepsTheDirectoryClean) {
  TempDir dir;
  const AbsolutePath path = AbsolutePath::with_path(dir.path() / "missing" / "application_info.json");
  try {
    write(path, Sample{});
    ADD_FAILURE() << "no failure";
  } catch (const tessaron_error::Error& e) {
    EXPECT_EQ(e.display(), "[tessaron::util::json_utils:53] " + path.path().string() +
                               ": No such file or directory (os error 2)");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_NE(e.cause()->as<tessaron_error::IoFailure>(), nullptr);
  }
  // The missing parent must not be created on the way to the failure.
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));

  // A record that cannot be JSON (text that is not UTF-8) fails before the
  // file is touched.
  const AbsolutePath good = AbsolutePath::with_path(dir.path() / "record.json");
  write_file(good.path(), "{}");
  Sample bad;
  // The byte 0xFF cannot occur in UTF-8, so this title has no JSON form.
  bad.title = "\xFF";
  EXPECT_THROW(write(good, bad), tessaron_error::Error);
  EXPECT_EQ(read_file(good.path()), "{}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tessaron::util::json_utils
