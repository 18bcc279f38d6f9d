// `Manifest`: its JSON form, the path check that keeps files below "content",
// `normalize_paths`, and the "MANIFEST" file (checked with the zstd CLI).
#include "tessaron/manifest/manifest.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absolute_path/absolute_path.hpp"
#include "support/json_outcome.hpp"
#include "support/manifest_records.hpp"
#include "support/rle_frame.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/result_ext.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_testing/address_space.hpp"
#include "tessaron_testing/fault_injecting_file_system.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::manifest {
namespace {

using absolute_path::AbsolutePath;
using tessaron_testing::output_of;
using tessaron_testing::read_file;
using tessaron_testing::run;
using tessaron_testing::RunResult;
using tessaron_testing::write_file;

using test_support::outcome;

struct Case {
  std::string_view input;
  std::string_view expected;
};

// Every field of the record is present, in the order in which the writer emits them. The reader
// tests take their defaults from the same set of values, and the rewrite test compares the content
// of a file with this text.
constexpr std::string_view kDefaultJson =
    R"({"version":1,"priority":0,"size":0,"ids":[],"files":{},"registry_keys":[],)"
    R"("redistributable_label_ids":[],"launch_commands":{},"launch_options":[],)"
    R"("post_install_scripts":{},"file_properties":[],"storage":null,"should_patch":true,)"
    R"("build_id":""})";

// The seven keys a manifest must have, with empty values; a test appends to it.
std::string required_keys(std::string_view files = "{}") {
  // The closing brace is left off so that a test can add `,"key":value}`. With empty files the
  // text is 117 characters long, which the columns in the reader table build on: `,"storage":7`
  // adds 12 more and fails at 129.
  return R"({"version":1,"size":0,"ids":[],"files":)" + std::string(files) +
         R"(,"registry_keys":[],"redistributable_label_ids":[],"post_install_scripts":{})";
}

using test_support::command;

// A manifest with every field holding something, optional ones included.
Manifest populated() {
  Manifest m;
  // 255 is the top of the one-byte version, and the priority below is the largest unsigned 64-bit
  // number, which neither a signed integer nor a double holds exactly.
  m.version = 255;
  m.priority = 18446744073709551615ULL;
  m.size = 12;
  // Ids, label ids and exit codes are lists whose order counts, so these stand unsorted to show
  // that a round trip keeps it.
  m.ids = {"m2", "m1"};
  // The first chunk states a compressed size and the second leaves it at its default, while the
  // hash with all bits set exercises the full width of the type.
  m.files["bin/game.exe"] = File{.mtime = 1'700'000'000'000'000'000ULL,
                                 .size = 10,
                                 .read_only = true,
                                 .chunks = {Chunk{.hash = 0xABC, .size = 6, .compressed_size = 4},
                                            Chunk{.hash = ~ChunkHash{0}, .size = 4}}};
  // The name holds two-byte UTF-8 characters, so both the JSON text and the compressed file have
  // to carry non-ASCII keys through unchanged.
  m.files["data/\xC3\xA9t\xC3\xA9.txt"] = File{.mtime = 0, .size = 2, .read_only = false, .chunks = {}};
  // One key with a type and one without, so that both states of the optional field are written and
  // read.
  m.registry_keys = {registry::RegistryKey{.key = "HKLM\\Soft", .value = "1", .typ = "REG_SZ"},
                     registry::RegistryKey{.key = "k", .value = "", .typ = std::nullopt}};
  ExecutableCommand setup = command("setup.exe");
  setup.arguments = {"/quiet"};
  setup.completion_conditions.registry_keys = {{.key = "a", .value = "b", .typ = std::nullopt}};
  setup.name = "Setup";
  setup.exit_codes = std::vector<std::int32_t>{0, 3010};
  setup.requires_admin = true;
  // Negative on purpose: this field is signed, unlike the sizes and times above.
  setup.exit_code = -1;
  ExecutableCommand second = command("second.exe");
  // An engaged but empty list must not come back as an absent one.
  second.exit_codes = std::vector<std::int32_t>{};
  m.redistributable_label_ids = {"100", "20"};
  m.launch_commands["win64"] = command("game.exe");
  m.launch_commands["win64"].arguments = {"-x"};
  m.launch_options = {LaunchOption{.name = "Play",
                                   .executable = "game.exe",
                                   .arguments = {"--fast", "\"quoted\""},
                                   .platforms = {"win64"},
                                   .working_dir = "bin"}};
  m.post_install_scripts["win64"] = {setup, second};
  m.file_properties = {FileProperty{.install_path = "saves/**", .attributes = {"user_data", "x"}}};
  m.storage = Storage{.sync = true,
                      .roots = std::vector<Root>{Root{.id = "r",
                                                      .paths = {{.platform = "windows",
                                                                 .path = "${SAVEDGAMES}/g"}},
                                                      .patterns = {"*.sav"}}}};
  m.should_patch = false;
  m.build_id = "b-1";
  return m;
}

TEST(ManifestJson, DefaultManifestWritesTheExactCompactText) {
  const std::string text = tessaron_json::to_string(Manifest{});
  EXPECT_EQ(text, kDefaultJson);
  EXPECT_EQ(text.size(), 242u);
  EXPECT_EQ(tessaron_json::from_str<Manifest>(text), Manifest{});
}

// Pairs of absent and empty optionals are listed separately, since a writer that dropped empty
// lists, or a reader that turned null into an empty list, would merge the two states. Equality of
// the records tells them apart.
TEST(ManifestJson, RecordsRoundTrip) {
  Manifest storage_without_roots;
  storage_without_roots.storage = Storage{};
  Manifest empty_roots;
  empty_roots.storage = Storage{.sync = false, .roots = std::vector<Root>{}};
  Manifest empty_exit_codes;
  empty_exit_codes.launch_commands["linux"] = command("a");
  empty_exit_codes.launch_commands["linux"].exit_codes = std::vector<std::int32_t>{};
  Manifest absent_exit_codes;
  absent_exit_codes.launch_commands["linux"] = command("a");

  const Manifest cases[] = {Manifest{}, populated(), storage_without_roots, empty_roots,
                            empty_exit_codes, absent_exit_codes};
  for (const Manifest& m : cases) {
    const std::string text = tessaron_json::to_string(m);
    EXPECT_EQ(tessaron_json::from_str<Manifest>(text), m) << text;
    // Pretty text reads back to the same record as well.
    EXPECT_EQ(tessaron_json::from_str<Manifest>(tessaron_json::to_string_pretty(m)), m) << text;
  }
}

// Leaving out an optional key gives its default, and unknown keys are skipped with their whole
// value; key names are case-sensitive, so "Version" counts as unknown. Missing fields are reported
// in the record's own order, not that of the text: with `post_install_scripts` and `size` given,
// `version` is named. Records can also be written as arrays, which is why `[]` fails on its length
// and not on its type.
TEST(ManifestJson, ReaderTable) {
  const std::string defaults_tail =
      R"("launch_commands":{},"launch_options":[],"post_install_scripts":{},"file_properties":[],)"
      R"("storage":null,"should_patch":true,"build_id":""})";
  // The output names all fields even where the input left them out, so the defaults the reader
  // filled in are visible here.
  const std::string minimal_out =
      R"(OK {"version":1,"priority":0,"size":0,"ids":[],"files":{},"registry_keys":[],)"
      R"("redistributable_label_ids":[],)" + defaults_tail;
  const std::string with = required_keys();  // without the closing brace

  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {with + "}", minimal_out},
      {with + R"(,"storage":null})", minimal_out},
      {with + R"(,"unknown":[{"deep":[1,2,{"x":null}]}],"Version":7})", minimal_out},
      {"{}", "ERR missing field `version` at line 1 column 2"},
      {R"({"version":1})", "ERR missing field `size` at line 1 column 13"},
      {R"({"version":1,"size":0,"ids":[],"files":{},"registry_keys":[],"redistributable_label_ids":[]})",
       "ERR missing field `post_install_scripts` at line 1 column 92"},
      {R"({"post_install_scripts":{},"size":0})", "ERR missing field `version` at line 1 column 36"},
      {R"({"version":256,"size":0})", "ERR invalid value: integer `256`, expected u8 at line 1 column 14"},
      {R"({"version":-1})", "ERR invalid value: integer `-1`, expected u8 at line 1 column 13"},
      {with + R"(,"build_id":"a","build_id":"b"})",
       "ERR duplicate field `build_id` at line 1 column 143"},
      {with + R"(,"should_patch":null})",
       "ERR invalid type: null, expected a boolean at line 1 column 137"},
      {with + R"(,"launch_options":null})",
       "ERR invalid type: null, expected a sequence at line 1 column 139"},
      {with + R"(,"storage":7})",
       "ERR invalid type: integer `7`, expected struct Storage at line 1 column 129"},
      {with + R"(,"launch_options":[7]})",
       "ERR invalid type: integer `7`, expected struct LaunchOption at line 1 column 137"},
      {with + R"(,"launch_commands":{"win64":[]}})",
       "ERR invalid length 0, expected struct ExecutableCommand with 7 elements at line 1 column 147"},
      {with + "} {}", "ERR trailing characters at line 1 column 120"},
      {"[]", "ERR invalid length 0, expected struct Manifest with 14 elements at line 1 column 2"},
      {"null", "ERR invalid type: null, expected struct Manifest at line 1 column 4"},
  };
  // Bad values fail where they stand, before missing fields are looked for: `{"version":256` is
  // refused at column 14 although five other required keys are absent as well.
  for (const auto& c : cases) EXPECT_EQ(outcome<Manifest>(c.input), c.expected) << c.input;

  // 255 is the largest version.
  Manifest v255 = tessaron_json::from_str<Manifest>(R"({"version":255)" + with.substr(12) + "}");
  // `with.substr(12)` cut off `{"version":1`, which is 12 characters long, so 255 is the only
  // version in the text. One more, 256, is refused in the table above.
  EXPECT_EQ(v255.version, 255);
}

// Maps are looser than records: a repeated record field such as `build_id` is an error, but a
// repeated path or platform replaces the value read before it. Here the second "a" with mtime 2
// stays, and "w" ends up with one script.
TEST(ManifestJson, InnerMapsKeepTheLaterOfARepeatedKey) {
  const Manifest m = tessaron_json::from_str<Manifest>(
      R"({"version":1,"size":0,"ids":[],"registry_keys":[],"redistributable_label_ids":[],)"
      R"("files":{"a":{"mtime":1,"size":1,"read_only":false,"chunks":[]},"a":{"mtime":2,"size":2,"read_only":true,"chunks":[]}},)"
      R"("post_install_scripts":{"w":[],"w":[{"executable":"x"}]}})");
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files.at("a").mtime, 2u);
  ASSERT_EQ(m.post_install_scripts.at("w").size(), 1u);
  EXPECT_EQ(m.post_install_scripts.at("w")[0].executable, "x");
}

// The path is pasted in as it stands, so a caller must pass it already escaped for JSON: a single
// backslash in the path is two in the argument.
std::string files_json(std::string_view path) {
  return R"({")" + std::string(path) + R"(":{"mtime":1,"size":0,"read_only":false,"chunks":[]}})";
}

TEST(ManifestPathSafety, RefusesPathsThatLeaveTheContentDirectoryOrAliasAnother) {
  const struct {
    std::string_view path_json;  // as it stands inside the JSON string
    std::string_view message;
  } cases[] = {
      {"", R"(unsafe file path "": the path is empty)"},
      {"/etc/passwd", R"(unsafe file path "/etc/passwd": the path is absolute)"},
      {R"(\\etc\\passwd)", R"(unsafe file path "\\etc\\passwd": the path is absolute)"},
      {"..", R"(unsafe file path "..": the path holds a ".." component)"},
      {"../x", R"(unsafe file path "../x": the path holds a ".." component)"},
      {"a/../../x", R"(unsafe file path "a/../../x": the path holds a ".." component)"},
      {"a/..", R"(unsafe file path "a/..": the path holds a ".." component)"},
      {R"(a\\..\\x)", R"(unsafe file path "a\\..\\x": the path holds a ".." component)"},
      {R"(a\u0000b)", R"(unsafe file path "a\u{0}b": the path holds a NUL character)"},
      // Aliases: the content directory itself, or another spelling of a path
      // that a user-data pattern would no longer match.
      {".", R"(unsafe file path ".": the path holds a "." component)"},
      {"./saves/b.sav", R"(unsafe file path "./saves/b.sav": the path holds a "." component)"},
      {"a/./b", R"(unsafe file path "a/./b": the path holds a "." component)"},
      {R"(.\\saves\\b.sav)", R"(unsafe file path ".\\saves\\b.sav": the path holds a "." component)"},
      {"a//b", R"(unsafe file path "a//b": the path holds an empty component)"},
      {R"(a\\/b)", R"(unsafe file path "a\\/b": the path holds an empty component)"},
      {"a/", R"(unsafe file path "a/": the path ends with a separator)"},
      {R"(a\\)", R"(unsafe file path "a\\": the path ends with a separator)"},
  };
  for (const auto& c : cases) {
    const std::string text = required_keys(files_json(c.path_json)) + "}";
    try {
      (void)tessaron_json::from_str<Manifest>(text);
      // `ADD_FAILURE` records the failure and lets the loop go on to the next path, where `FAIL`
      // would leave the test.
      ADD_FAILURE() << "accepted " << c.path_json;
    } catch (const tessaron_error::Error& e) {
      const auto* failure = e.as<tessaron_json::JsonError>();
      // The reader's own error type is expected here; wrapping it with the file's path is left to
      // `Manifest::read`.
      ASSERT_NE(failure, nullptr) << e.display();
      EXPECT_EQ(failure->message(), c.message) << c.path_json;
    }
  }
}

// The "files" object of paths as they stand inside JSON strings.
std::string files_json(std::initializer_list<std::string_view> paths) {
  std::string out = "{";
  for (const std::string_view path : paths) {
    // `out` starts as the opening brace alone, so a length above 1 means that a path has been
    // written and a comma is due.
    if (out.size() > 1) out += ",";
    out += R"(")" + std::string(path) + R"(":{"mtime":1,"size":0,"read_only":false,"chunks":[]})";
  }
  return out + "}";
}

// No disk holds "a" as a file and as the directory of "a/b": a patch of such
// a manifest would stop half-way, so reading it fails, naming both paths.
// Paths that only share a beginning are no such pair.
TEST(ManifestPathSafety, RefusesAFileThatAnotherFileNeedsAsItsDirectory) {
  // A check of direct neighbours in the sorted map would not be enough: "a-1" and "a.txt" sort
  // between "a" and "a/b", because '-' and '.' are lower than '/'. Separators are treated as equal
  // when paths are compared, yet the message keeps the spelling each path had in the input.
  const struct {
    const char* name;
    std::string files;
    std::string_view message;  // empty: read as it is
  } cases[] = {
      {"neighbours", files_json({"a", "a/b"}), R"(file path "a" is both a file and the directory of "a/b")"},
      {"a deeper file", files_json({"x/a", "x/a/b/c"}),
       R"(file path "x/a" is both a file and the directory of "x/a/b/c")"},
      {"paths sorting between them", files_json({"a/b", "a", "a-1", "a.txt"}),
       R"(file path "a" is both a file and the directory of "a/b")"},
      {"written with backslashes", files_json({R"(d\\a)", R"(d\\a\\b)"}),
       R"(file path "d\\a" is both a file and the directory of "d\\a\\b")"},
      {"mixing both separators", files_json({"d/a", R"(d\\a\\b)"}),
       R"(file path "d/a" is both a file and the directory of "d\\a\\b")"},
      {"shared beginnings only", files_json({"a", "ab/c", "a.txt", "a-b/c", "b/a", "a b/c"}), ""},
      {"one file spelt two ways", files_json({"a/b", R"(a\\b)"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = required_keys(c.files) + "}";
    if (c.message.empty()) {
      EXPECT_NO_THROW((void)tessaron_json::from_str<Manifest>(text));
      // The remaining checks look at a failure, and this row has none.
      continue;
    }
    try {
      (void)tessaron_json::from_str<Manifest>(text);
      ADD_FAILURE() << "accepted " << c.files;
    } catch (const tessaron_error::Error& e) {
      const auto* failure = e.as<tessaron_json::JsonError>();
      ASSERT_NE(failure, nullptr) << e.display();
      EXPECT_EQ(failure->message(), c.message);
      // Placed right after the "files" object.
      EXPECT_EQ(failure->column(), text.find(R"(,"registry_keys")")) << e.display();
    }
  }
}

// A component is refused only when it is exactly "." or "..". Names that begin or end with dots,
// "..." and names with spaces are ordinary, and their keys must come back unchanged.
TEST(ManifestPathSafety, AcceptsNamesThatOnlyLookLikeDots) {
  for (std::string_view path : {"a", "a/b", "..a", "a..", "a/..b/c", ".hidden", "a/.b/c.", "...", "a b/ c"}) {
    const std::string text = required_keys(files_json(path)) + "}";
    EXPECT_EQ(tessaron_json::from_str<Manifest>(text).files.count(std::string(path)), 1u) << path;
  }
}

// Keys with backslashes move to new places in the map, and the File has to move with its key:
// "mixed/x\y" becomes "mixed/x/y" and keeps size 2. The install path is a pattern, not a key of
// `files`, and keeps its backslash.
TEST(NormalizePaths, TurnsBackslashesIntoSlashesOnlyInFileKeys) {
  Manifest m;
  m.files["dir\\sub\\a.dat"].size = 1;
  m.files["mixed/x\\y"].size = 2;
  m.files["plain"].size = 3;
  m.file_properties = {FileProperty{.install_path = "saves\\*", .attributes = {"user_data"}}};
  const Manifest n = Manifest::normalize_paths(m);
  std::vector<std::string> keys;
  for (const auto& [k, f] : n.files) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dir/sub/a.dat", "mixed/x/y", "plain"}));
  EXPECT_EQ(n.files.at("mixed/x/y").size, 2u);
  EXPECT_EQ(n.file_properties, m.file_properties);
}

TEST(NormalizePaths, CollidingKeysKeepTheOneThatSortedLater) {
  Manifest m;
  m.files["a/b"].size = 1;
  m.files["a\\b"].size = 2;  // "\\" sorts after "/", so this one wins
  // Two entries become one here. If the first insertion were kept instead of overwritten, the size
  // would be 1.
  const Manifest n = Manifest::normalize_paths(m);
  ASSERT_EQ(n.files.size(), 1u);
  EXPECT_EQ(n.files.at("a/b").size, 2u);
}

// ---- the "MANIFEST" file ------------------------------------------------------

class ManifestFile : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one starts with its own
  // temporary directory and no "MANIFEST" in it.
  AbsolutePath dir() const { return AbsolutePath::with_path(temp_.path()); }
  AbsolutePath manifest_path() const { return Manifest::path(dir()); }

  // The failure of reading "MANIFEST"; fails the test when it reads.
  tessaron_error::Error read_failure() const {
    try {
      (void)Manifest::read(manifest_path());
    } catch (const tessaron_error::Error& e) {
      return e;
    }
    ADD_FAILURE() << "read succeeded";
    // The test has already been marked as failed at this point; the function still owes its caller
    // an Error to look at.
    return tessaron_error::Error(tessaron_error::TessaronError::UnknownError());
  }

  tessaron_testing::TempDir temp_{"tessaron-manifest"};
};

// Nothing here creates /games/app, so the path is computed without the directory having to exist.
TEST_F(ManifestFile, PathIsTheDirectoryJoinedWithMANIFEST) {
  EXPECT_EQ(Manifest::path(AbsolutePath::with_path("/games/app")).path(), "/games/app/MANIFEST");
}

TEST_F(ManifestFile, WriteThenReadGivesTheSameManifest) {
  const Manifest m = populated();
  m.write(manifest_path());
  EXPECT_EQ(Manifest::read(manifest_path()), m);
}

// The file is checked with the command-line tool rather than with the project's own reader, since
// a mistake shared by writer and reader would cancel out in a round trip.
TEST_F(ManifestFile, WrittenFileIsOneZstdFrameOfTheCompactJson) {
  const Manifest m = populated();
  m.write(manifest_path());
  const std::string bytes = read_file(manifest_path().path());
  // Guards the `substr` below and stops early if hardly anything was written. The four bytes are
  // the Zstandard magic number in file order.
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x28\xB5\x2F\xFD", 4));

  const std::string file = manifest_path().path().string();
  EXPECT_EQ(output_of({"zstd", "-q", "-dc", file}), tessaron_json::to_string(m));

  const RunResult listed = run({"zstd", "-lv", file});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // Both streams are joined so that the checks do not depend on which of them the tool uses for
  // its listing.
  const std::string listing = listed.out + listed.err;
  EXPECT_NE(listing.find("# Zstandard Frames: 1"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Check: None"), std::string::npos) << listing;
  // The content size is in the frame header, so the listing knows it exactly.
  const std::size_t at = listing.find("Decompressed Size:");
  ASSERT_NE(at, std::string::npos) << listing;
  // Cuts out the one line on the size, so that the byte count cannot be matched by a number
  // elsewhere in the listing. If no newline follows, `substr` takes the rest of the text.
  const std::string line = listing.substr(at, listing.find('\n', at) - at);
  EXPECT_NE(line.find("(" + std::to_string(tessaron_json::to_string(m).size()) + " B)"),
            std::string::npos)
      << line;
}

// The reader tells the two formats apart by content, as both are stored under the same file name.
// Pretty-printed text is used, so it is not tied to the compact form that `write` produces either.
TEST_F(ManifestFile, ReadsPlainJsonAndFramesMadeByTheZstdCli) {
  const Manifest m = populated();
  const auto plain = temp_ / "plain.json";
  write_file(plain, tessaron_json::to_string_pretty(m));

  write_file(manifest_path().path(), read_file(plain));
  EXPECT_EQ(Manifest::read(manifest_path()), m);

  // A frame with a checksum and without a content size in its header.
  write_file(manifest_path().path(),
             output_of({"zstd", "-q", "-19", "--check", "--no-content-size", "-c", plain.string()}));
  // With no content size in the header, the reader cannot learn the output length in advance and
  // has to decompress until the frame ends.
  EXPECT_EQ(Manifest::read(manifest_path()), m);
}

// `read` applies the normalization itself, so code that loads a manifest from disk can look files
// up with forward slashes. The raw string holds JSON escapes: `dir\\sub` there is `dir\sub` in the
// record.
TEST_F(ManifestFile, ReadNormalizesFilePaths) {
  write_file(manifest_path().path(),
              required_keys(R"({"dir\\sub\\a.dat":{"mtime":1,"size":0,"read_only":false,"chunks":[]}})") + "}");
  const Manifest m = Manifest::read(manifest_path());
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files.begin()->first, "dir/sub/a.dat");
}

TEST_F(ManifestFile, EveryReadFailureIsManifestReadFailedNamingThePath) {
  // A real frame is needed as raw material for the damaged ones. It is written to the same path
  // that the cases overwrite one after another below.
  const std::string frame = [&] {
    populated().write(manifest_path());
    return read_file(manifest_path().path());
  }();
  // Three of the four magic bytes do not make a frame, so they are read as text, and 0xB5 at index
  // 1 is no valid UTF-8. In the later UTF-8 row the object takes 13 bytes and two bytes of a
  // three-byte character follow, hence index 13. `{}}` fails on the missing field at column 2,
  // before the extra brace is reached.
  const struct {
    const char* name;
    std::string content;
    std::string cause_part;  // a part of the cause's display text
  } cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"one byte", "{", "EOF while parsing an object at line 1 column 1"},
      {"three bytes of the frame magic", std::string("\x28\xB5\x2F", 3),
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"three bytes", "{}}", "missing field `version` at line 1 column 2"},
      {"cut frame", frame.substr(0, frame.size() / 2), ""},
      {"frame with a damaged body", frame.substr(0, 12) + std::string(frame.size() - 12, '\x55'), ""},
      {"invalid UTF-8", std::string("{\"version\":1}\xE2\x82", 15),
       "incomplete utf-8 byte sequence from index 13"},
      {"JSON of another shape", "[1,2]", "invalid length 2, expected struct Manifest with 14 elements"},
      {"unsafe path", required_keys(files_json("../escape")) + "}",
       R"(unsafe file path "../escape": the path holds a ".." component)"},
      {"a file in the way of a directory", required_keys(files_json({"bin", "bin/game"})) + "}",
       R"(file path "bin" is both a file and the directory of "bin/game")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(manifest_path().path(), c.content);
    // Whatever went wrong, the caller gets the same outer error, code 2084 with the path; the
    // details sit in its "cause" field.
    const tessaron_error::Error e = read_failure();
    const auto* kind = e.as<tessaron_error::TessaronError>();
    ASSERT_NE(kind, nullptr) << e.display();
    EXPECT_EQ(tessaron_error::code(e), 2084);
    EXPECT_EQ(*kind->field<std::string>("path"), manifest_path().path().string());
    const auto* cause = kind->field<tessaron_error::Error>("cause");
    ASSERT_NE(cause, nullptr);
    EXPECT_NE(cause->display().find(c.cause_part), std::string::npos) << cause->display();
  }
}

// What a hostile "MANIFEST" can be: a 100 KB frame of run-length blocks
// that would expand to 3.3 GB, a link to a device that never ends.
TEST_F(ManifestFile, HostileFilesFailAsReadsNamingTheLimit) {
  const std::filesystem::path file = manifest_path().path();
  // The division rounds down, so the total passed to `rle_frame` is computed again from the block
  // count to agree with the blocks really present. It is still about three times the limit of 1
  // GiB.
  const std::uint64_t blocks = 3'300'000'000 / test_support::kRleBlockSize;
  const struct {
    const char* name;
    std::function<void()> make;
    std::string cause;
  } cases[] = {
      {"frame of 3.3 GB",
       [&] {
         write_file(file, test_support::rle_frame(blocks, blocks * test_support::kRleBlockSize));
         // Confirms that the input is small on disk, so a check of the file size alone could not
         // catch it.
         EXPECT_LT(std::filesystem::file_size(file), 110'000u);
       },
       "the decompressed content is larger than the limit of 1073741824 bytes"},
      {"link to /dev/zero",
       [&] {
         // The frame of the case before still stands at this path, and `create_symlink` fails on
         // an existing name.
         std::filesystem::remove(file);
         std::filesystem::create_symlink("/dev/zero", file);
       },
       "[tessaron::util::json_utils:27] " + file.string() + ": not a regular file: a character device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is made inside the loop, right before it is read, because both cases use the same
    // path.
    c.make();
    const tessaron_error::Error e = read_failure();
    EXPECT_EQ(tessaron_error::code(e), 2084);
    const auto* kind = e.as<tessaron_error::TessaronError>();
    ASSERT_NE(kind, nullptr) << e.display();
    const auto* cause = kind->field<tessaron_error::Error>("cause");
    ASSERT_NE(cause, nullptr);
    // The whole text is compared. For the device it shows that the file is turned down by its
    // type; reading it would never reach an end and could at best run into the size limit.
    EXPECT_EQ(cause->display(), c.cause);
  }
}

// Running out of memory is a failed read too, never an exception that the
// callers were not promised.
TEST_F(ManifestFile, RunningOutOfMemoryIsAFailedRead) {
  if (tessaron_testing::kSanitized) GTEST_SKIP() << "sanitizers reserve address space up front";
  write_file(manifest_path().path(), std::string(std::size_t{4} << 20, ' '));  // wants a 32 MiB buffer
  // In this style the child process starts the test program anew and runs this test up to the
  // statement below, instead of forking from a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Memory is restricted in the child process only, so the tests that follow are not affected. The
  // child reports through its exit code, as its assertions would not reach the parent.
  EXPECT_EXIT(
      {
        tessaron_testing::starve_thread_stacks(std::size_t{8} << 20);
        int status = 1;
        try {
          (void)Manifest::read(manifest_path());
        } catch (const tessaron_error::Error& e) {
          // `status` starts at 1 and becomes 0 only for code 2084 with the exact cause, so a read
          // that succeeds counts as a failure too. Both pointers are checked because the error may
          // be of another kind.
          const auto* kind = e.as<tessaron_error::TessaronError>();
          const auto* cause = kind ? kind->field<tessaron_error::Error>("cause") : nullptr;
          if (tessaron_error::code(e) == 2084 && cause != nullptr && cause->display() == "out of memory") status = 0;
          if (status != 0) std::fprintf(stderr, "%s\n", e.debug().c_str());
        } catch (const std::bad_alloc&) {
          std::fprintf(stderr, "std::bad_alloc escaped\n");
        }
        std::filesystem::remove_all(temp_.path());  // _Exit skips the temporary directory's clean-up
        std::_Exit(status);
      },
      ::testing::ExitedWithCode(0), "");
}

// Follows the chain from the outside in: the read failure with its code, then a context that names
// the place and the path, then the I/O failure itself. Callers can thus still tell a missing file
// from other failures by its kind.
TEST_F(ManifestFile, MissingFileFailsWithTheAnnotatedNotFoundError) {
  const tessaron_error::Error e = read_failure();
  EXPECT_EQ(tessaron_error::code(e), 2084);
  const auto* kind = e.as<tessaron_error::TessaronError>();
  ASSERT_NE(kind, nullptr);
  const auto* cause = kind->field<tessaron_error::Error>("cause");
  ASSERT_NE(cause, nullptr);
  const auto* context = cause->as<tessaron_error::TextContext>();
  ASSERT_NE(context, nullptr) << cause->display();
  // `rfind` with position 0 tests for a prefix. What follows the path is left open, as the kind is
  // checked on the I/O failure below.
  EXPECT_EQ(context->context().rfind(
                "[tessaron::util::json_utils:27] " + manifest_path().path().string() + ": ", 0),
            0u)
      << context->context();
  ASSERT_NE(cause->cause(), nullptr);
  const auto* io = cause->cause()->as<tessaron_error::IoFailure>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->kind(), tessaron_error::IoFailure::Kind::NotFound);
}

TEST_F(ManifestFile, NewFileGetsTheUsualPermissionsAndOldOnesKeepTheirs) {
  // `umask` can only be read by setting it, so it is set to 0 for a moment and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  Manifest{}.write(manifest_path());
  struct stat st {};
  ASSERT_EQ(::stat(manifest_path().path().c_str(), &st), 0);
  // The mode must follow the umask as for any newly created file: with 022 it is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // The write replaces the file by a rename, so the old mode survives only if it is carried over
  // to the new file. Under a umask of 022 a fresh file would get 0644, which makes 0640
  // recognizable.
  ASSERT_EQ(::chmod(manifest_path().path().c_str(), 0640), 0);
  populated().write(manifest_path());
  ASSERT_EQ(::stat(manifest_path().path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A failed write must leave what was there and no stray temporary file: here
// the rename cannot replace a non-empty directory standing at "MANIFEST".
TEST_F(ManifestFile, FailedWriteLeavesNoTemporaryAndKeepsThePreviousContent) {
  std::filesystem::create_directory(manifest_path().path());
  // Keeps the directory from being empty and doubles as the previous content that is checked after
  // the failure.
  write_file(manifest_path().path() / "keep", "old");
  try {
    populated().write(manifest_path());
    ADD_FAILURE() << "write succeeded";
  } catch (const tessaron_error::Error& e) {
    // A failed write surfaces as the context error itself, not wrapped in a numbered error with a
    // "cause" field as a failed read is.
    const auto* context = e.as<tessaron_error::TextContext>();
    ASSERT_NE(context, nullptr) << e.display();
    EXPECT_EQ(context->context().rfind(
                  "[tessaron::util::json_utils:62] " + manifest_path().path().string() + ": ", 0),
              0u)
        << context->context();
  }
  EXPECT_EQ(read_file(manifest_path().path() / "keep"), "old");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(temp_.path())) {
    names.push_back(entry.path().filename().string());
  }
  // A leftover temporary file would show up here as a second name in the directory.
  EXPECT_EQ(names, std::vector<std::string>{"MANIFEST"});
}

// The new manifest reaches the disk before it replaces the old one: when the
// flush fails, the installed build's record is what it was.
TEST_F(ManifestFile, AFailedFlushKeepsThePreviousManifest) {
  // The default manifest is the record that has to survive, and it differs from `populated()`, so
  // the read at the end shows which of the two is on disk.
  Manifest{}.write(manifest_path());
  tessaron_testing::FaultInjectingFileSystem faulty;
  // The first sync that goes through this file system fails with EIO, which is the "os error 5" in
  // the message below. By then the new content is written but must not yet have replaced the old
  // file.
  faulty.fail_nth(tessaron_testing::FsOp::Sync, 1, EIO);
  try {
    populated().write(manifest_path(), faulty);
    ADD_FAILURE() << "write succeeded";
  } catch (const tessaron_error::Error& e) {
    EXPECT_EQ(e.display(), "[tessaron::util::json_utils:62] " + manifest_path().path().string() +
                               ": Input/output error (os error 5)");
  }
  EXPECT_EQ(Manifest::read(manifest_path()), Manifest{});
  // One entry means that "MANIFEST" is alone and the temporary file was removed on the way out.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp_.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// The second manifest is much shorter than the first, so writing over the old bytes without
// replacing the file would leave a tail behind. The command-line tool decompresses the file to its
// end and would turn up such leftovers.
TEST_F(ManifestFile, RewriteReplacesTheWholeFile) {
  populated().write(manifest_path());
  Manifest{}.write(manifest_path());
  EXPECT_EQ(Manifest::read(manifest_path()), Manifest{});
  EXPECT_EQ(output_of({"zstd", "-q", "-dc", manifest_path().path().string()}), kDefaultJson);
}

}  // namespace
}  // namespace tessaron::manifest
