// Realistic, reproducible directory trees to publish as test builds, and a
// second version of each with the kinds of change an update must handle.
//
// A tree is first planned, then written. The plan is a pure function of a
// seed and a size: every file is a list of extents, each a run of bytes of an
// endless pseudo-random stream, so two plans from the same seed and size are
// equal and write the same bytes, names, read-only flags and modification
// times on any machine and with any number of threads.
//
// What a first version holds (sizes scale with the size asked for, from a few
// hundred KiB to many GiB; the total is within a few percent of it):
// - about 55% in one to three huge archives "data/pakNN.pak" of game data: 64
//   KiB pieces of random, structured, text-like, repeated and zero bytes; the
//   first holds a zero run aligned to min(1 MiB, a power of two near its
//   size / 8), so that a chunk size dividing that alignment gives identical
//   chunks at several offsets of one file;
// - about 25% in 3 to 48 medium files: executables and libraries under "bin/"
//   (structured binary), movies under "data/movies/" (incompressible), levels
//   under "data/levels/"; "tools/" holds an exact copy of one library;
// - the rest in 24 to 20000 small files under "assets/textures/", "assets/
//   sounds/", "assets/scripts/" and "locale/{en,de,fr}/";
// - a few fixed files: the empty `kEmptyFile`, a read-only
//   "bin/license.txt", "config/default.ini", "docs/readme.txt", the user-data
//   files `kUserSettingsFile` and `kUserProfileFile` (matched by
//   `kUserDataPattern`), and `kFileBecomingDirectory`.
// With 1 MiB chunks at zstd level 1 the chunk frames hold about 0.65 of the
// raw bytes (trees of 512 MiB and more; smaller ones compress a little
// better).
//
// The second version (`plan_second_version`) changes about 10% of the bytes:
// bytes inserted into "bin/game.exe" (3% of the tree's size before its end,
// or a quarter into it when it is smaller), so that every later chunk moves;
// ranges overwritten in place in each archive (with the moved bytes, about 6%
// of the tree); movies, one small texture in 37 and the user settings
// replaced; one small file in 41 and all of "locale/fr/" removed; an archive
// and a few small files added; `kUserProfileFile` removed (user data the
// update must keep); `kFileBecomingDirectory` replaced by a directory of the
// same name holding two files; "bin/license.txt" no longer read-only. Changed
// and added files get later modification times.
//
// Thread rule: plans are plain values; the functions are pure apart from
// `write_tree`, which runs worker threads of its own and joins them before it
// returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron_testing {

// What the bytes of a stream look like.
enum class ContentKind : std::uint8_t {
  Mixed,   // game data: 64 KiB pieces mixing random, structured, text, repeated and zero bytes
  Binary,  // executables: mostly structured bytes, some random, text and zeros
  Text,    // lines of words from a skewed vocabulary
  Media,   // already compressed: random bytes
  Zeros,
};

// `length` bytes from position `offset` of the stream named by `stream` and
// `kind`. A stream's bytes depend on those two values alone.
struct Extent {
  std::uint64_t stream = 0;
  ContentKind kind = ContentKind::Mixed;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  friend bool operator==(const Extent&, const Extent&) = default;
};

struct PlannedFile {
  std::string path;             // relative, "/" between components
  std::vector<Extent> extents;  // the content, in order
  std::uint64_t mtime_ns = 0;   // modification time, nanoseconds since the epoch
  bool read_only = false;

  std::uint64_t size() const;
  friend bool operator==(const PlannedFile&, const PlannedFile&) = default;
};

// The paths a second version changed, each list in ascending byte order.
struct TreeChanges {
  std::vector<std::string> edited;        // ranges overwritten in place
  std::vector<std::string> shifted;       // bytes inserted: the later chunks move
  std::vector<std::string> replaced;      // same path, new content
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<std::string> mode_changed;  // read-only flag changed, content kept

  friend bool operator==(const TreeChanges&, const TreeChanges&) = default;
};

struct TreePlan {
  std::uint64_t seed = 0;
  std::vector<PlannedFile> files;  // ascending byte order of the path
  TreeChanges changes;             // empty in a first version

  std::uint64_t size() const;
  // The file at `path`, or nullptr.
  const PlannedFile* find(std::string_view path) const;
  friend bool operator==(const TreePlan&, const TreePlan&) = default;
};

// Fixed names in every plan. A build publishes `kUserDataPattern` as its
// user-data pattern by default (test_build.hpp).
inline constexpr std::string_view kUserDataPattern = "config/user/*";
inline constexpr std::string_view kUserSettingsFile = "config/user/settings.ini";  // in both versions, changed
inline constexpr std::string_view kUserProfileFile = "config/user/profile.dat";    // first version only
inline constexpr std::string_view kFileBecomingDirectory = "data/extras";
inline constexpr std::string_view kEmptyFile = "empty.flag";

inline constexpr std::uint64_t kMinTreeSize = 64 * 1024;
inline constexpr std::uint64_t kMaxTreeSize = std::uint64_t{1} << 40;

// The first version of a tree of about `size` bytes.
// Throws std::invalid_argument when `size` is outside [kMinTreeSize, kMaxTreeSize].
TreePlan plan_tree(std::uint64_t seed, std::uint64_t size);

// The second version of `first` (a plan from `plan_tree`), with edits drawn
// from its seed. Throws std::invalid_argument when `first` already is a
// second version.
TreePlan plan_second_version(const TreePlan& first);

// The bytes of `file` from `offset` on, as many as `out` holds.
// Throws std::out_of_range when they run past the end of the file.
void read_planned(const PlannedFile& file, std::uint64_t offset, std::span<std::byte> out);

// Writes every file of `plan` under `dir` with its bytes, read-only flag
// (mode 0444, else 0644; directories 0755) and modification time. `dir` is
// created when missing; it must not hold anything yet, so that nothing is
// ever overwritten. `threads` 0 means one per processor this process may
// run on. Throws std::invalid_argument, before anything is written, for a
// path that is not a plain relative path ("", "/a", "a//b", "a/../b");
// std::runtime_error (or std::system_error) naming the path that failed; what
// was written before the failure is removed again.
void write_tree(const TreePlan& plan, const std::filesystem::path& dir, unsigned threads = 0);

}  // namespace tessaron_testing
