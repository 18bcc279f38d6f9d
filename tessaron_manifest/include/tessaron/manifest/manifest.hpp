// `Manifest`: one build's description (or, after merging, everything one
// installation holds), and the installed "MANIFEST" file.
//
// The record owns everything it holds. `files` maps each path, relative to the
// install's "content" directory with "/" separators after reading, to its
// `File`, ordered by byte order of the path. The platform-keyed maps are held
// ordered too, so that written text is stable from run to run.
//
// JSON form (keys in this order on writing; compact inside "MANIFEST"):
//   "version"                   0..255                 required
//   "priority"                  u64                    default 0
//   "size"                      u64                    required
//   "ids"                       [text...]              required
//   "files"                     {path: File}           required
//   "registry_keys"             [RegistryKey...]       required
//   "redistributable_label_ids" [text...]              required
//   "launch_commands"           {platform: ExecutableCommand}   default {}
//   "launch_options"            [LaunchOption...]      default []
//   "post_install_scripts"      {platform: [ExecutableCommand...]} required
//   "file_properties"           [FileProperty...]      default []
//   "storage"                   Storage or null        default none
//   "should_patch"              bool                   default true
//   "build_id"                  text                   default ""
// Unknown keys are skipped; a known key twice fails; null only for "storage";
// inside the three maps a repeated key is no error (the later value wins).
//
// Path safety: a manifest is the list of files the patcher writes and the
// uninstaller deletes below "content", so a file path that could leave that
// directory (empty, absolute, with a ".." component, or holding a NUL), or
// that aliases another spelling of a path (a "." or empty component, a
// trailing separator: "./saves/b.sav" would slip past a "saves/*.sav"
// user-data pattern) is refused wherever a manifest enters the engine. Reading a
// `Manifest` from JSON (the store's manifests and "MANIFEST" alike) checks
// every key of "files", taken with "\" read as "/", with
// `unsafe_file_path_reason`, and fails with a JSON error naming the path.
// It also refuses a manifest that lists a path both as a file and as the
// directory of another file ("a" and "a/b"; `file_used_as_directory`): no
// disk can hold both, so a patch of it could only stop half-way.
// `normalize_paths` then rewrites the separators; it cannot produce an unsafe
// path or such a pair from keys that passed the checks.
//
// The "MANIFEST" file: one zstd frame (level 5, content size in the header, no
// checksum) of the compact JSON text. Plain JSON text is also read; the two are
// told apart by the frame magic 28 B5 2F FD in the first four bytes. The file
// is replaced atomically: a temporary file in the same directory, flushed to
// disk, renamed over "MANIFEST", so a crash or a full disk never leaves a torn
// file behind. A new file gets the permission bits 0666 less the umask; a
// replaced one keeps its bits.
//
// Thread rule: a `Manifest` is a plain value. The file operations run on the
// caller's thread and take no lock; the operations that write "MANIFEST" hold
// the install's lock file for their whole run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessaron/manifest/executable_command.hpp"
#include "tessaron/manifest/file.hpp"
#include "tessaron/manifest/file_property.hpp"
#include "tessaron/manifest/launch_option.hpp"
#include "tessaron/manifest/storage.hpp"
#include "tessaron/registry.hpp"
#include "tessaron_json/record.hpp"

namespace absolute_path {
class AbsolutePath;
}  // namespace absolute_path

namespace tessaron_fs {
class FileSystem;
}  // namespace tessaron_fs

namespace tessaron::manifest {

// The default of every "should_patch" key.
constexpr bool default_true() noexcept { return true; }

struct Manifest {
  std::uint8_t version = 1;
  std::uint64_t priority = 0;
  std::uint64_t size = 0;
  std::vector<std::string> ids;
  std::map<std::string, File> files;
  std::vector<registry::RegistryKey> registry_keys;
  std::vector<std::string> redistributable_label_ids;
  std::map<std::string, ExecutableCommand> launch_commands;
  std::vector<LaunchOption> launch_options;
  std::map<std::string, std::vector<ExecutableCommand>> post_install_scripts;
  std::vector<FileProperty> file_properties;
  std::optional<Storage> storage;
  bool should_patch = default_true();
  std::string build_id;

  // A value-initialized `Manifest{}` is the default manifest: version 1,
  // everything else empty or zero, no storage, `should_patch` true.

  // The "MANIFEST" file inside the install directory `dir`. Never fails, does
  // not touch the disk.
  static absolute_path::AbsolutePath path(const absolute_path::AbsolutePath& dir);

  // Reads the "MANIFEST" file at `path` (compressed or plain) and returns it
  // with normalized paths. Throws `Error` of kind `ManifestReadFailed` naming
  // the path, whose cause is the failing step's error: the file read
  // (annotated "tessaron::util::json_utils:27"; a file that is not a regular
  // one or is larger than `util::json_utils::kMaxTextSize` fails here), the
  // zstd decoder (content past the same limit fails there), the UTF-8 check,
  // the JSON reader (which also refuses unsafe file paths and a file that
  // another file needs as its directory), or "out of memory". Nothing on disk
  // changes.
  static Manifest read(const absolute_path::AbsolutePath& path);

  // Writes `*this` as "MANIFEST" at `path`, replacing any previous file
  // atomically through the file-system seam `fs` (the system's in the first
  // form). Throws `Error`: the compressor's failure, or the file failure
  // annotated "tessaron::util::json_utils:62". On failure the previous file is
  // untouched and no temporary file is left behind (unless only the final
  // directory flush failed: the new file is then in place, whole).
  void write(const absolute_path::AbsolutePath& path) const;
  void write(const absolute_path::AbsolutePath& path, const tessaron_fs::FileSystem& fs) const;

  // `manifest` with every "\" in the keys of `files` replaced by "/"; when two
  // keys become equal the one that sorted later before replacing wins. No
  // other field changes. Never throws except for allocation failure.
  static Manifest normalize_paths(Manifest manifest);

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Checks one key of `files` (after "\" -> "/" is applied) for use as a path
// below the content directory, "/" and "\" both counting as separators.
// Returns the reason it is refused, or nothing when it is safe: refused are
// the empty path, a NUL character, an absolute path (leading separator), a
// trailing separator, and any "..", "." or empty component. What passes names
// a file strictly below the directory, spelt one way up to its separators.
// The rule is tessaron_base::path_components::unsafe_file_path_reason, which
// layers below the manifest (the journal) check by too.
std::optional<std::string_view> unsafe_file_path_reason(std::string_view path) noexcept;

// The first path of `files` (in byte order of the paths, "\" read as "/")
// that another path needs as its directory, with the first such other path,
// both as `files` writes them: ("a", "a/b") for a manifest holding "a" and
// "a/b". None when no file stands where a directory must be. The views point
// into the keys of `files`.
std::optional<std::pair<std::string_view, std::string_view>> file_used_as_directory(
    const std::map<std::string, File>& files);

// The codec of `Manifest::files`: a JSON object from path to `File` (a repeated
// path: the later one wins) that refuses a path `unsafe_file_path_reason`
// names, with the message: unsafe file path "PATH": REASON, and then a map
// in which `file_used_as_directory` finds a pair, with the message: file path
// "A" is both a file and the directory of "A/B" (placed after the map).
struct FilesCodec {
  static std::map<std::string, File> read(tessaron_json::Reader& in);
  static void write(tessaron_json::Writer& out, const std::map<std::string, File>& files);
  static std::string debug(const std::map<std::string, File>& files);
};

}  // namespace tessaron::manifest

template <>
struct tessaron_json::Record<tessaron::manifest::Manifest> {
  using Manifest = tessaron::manifest::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::make_tuple(
      tessaron_json::required("version", &Manifest::version),
      tessaron_json::defaulted("priority", &Manifest::priority),
      tessaron_json::required("size", &Manifest::size),
      tessaron_json::required("ids", &Manifest::ids),
      tessaron_json::required("files", &Manifest::files, tessaron::manifest::FilesCodec{}),
      tessaron_json::required("registry_keys", &Manifest::registry_keys),
      tessaron_json::required("redistributable_label_ids", &Manifest::redistributable_label_ids),
      tessaron_json::defaulted("launch_commands", &Manifest::launch_commands),
      tessaron_json::defaulted("launch_options", &Manifest::launch_options),
      tessaron_json::required("post_install_scripts", &Manifest::post_install_scripts),
      tessaron_json::defaulted("file_properties", &Manifest::file_properties),
      tessaron_json::optional("storage", &Manifest::storage),
      tessaron_json::defaulted("should_patch", &Manifest::should_patch),
      tessaron_json::defaulted("build_id", &Manifest::build_id));
};
