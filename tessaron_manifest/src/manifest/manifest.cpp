#include "tessaron/manifest/manifest.hpp"

#include <zstd.h>

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "fs/file_system.hpp"
#include "tessaron/util/json_utils.hpp"
#include "tessaron/util/replace_file.hpp"
#include "tessaron_base/path_components.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/result_ext.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::manifest::manifest");

namespace tessaron::manifest {
namespace {

// The compression level of "MANIFEST": small files at a modest cost; readers
// do not depend on it.
constexpr int kCompressionLevel = 5;

// The label of a failed "MANIFEST" write, as every JSON-file write reports it.
constexpr std::string_view kWriteLabel = "tessaron::util::json_utils:62";

// One zstd frame of `text`, made in one shot: the frame header records the
// content size; no checksum, no dictionary.
std::string compress(std::string_view text) {
  std::string frame(ZSTD_compressBound(text.size()), '\0');
  const std::size_t size =
      ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), kCompressionLevel);
  if (ZSTD_isError(size)) {
    throw tessaron_error::Error(tessaron_error::ForeignFailure(
        "zstd::CompressionError", ZSTD_getErrorName(size),
        "CompressionError(" + tessaron_error::debug_text::quote(ZSTD_getErrorName(size)) + ")"));
  }
  frame.resize(size);
  return frame;
}

tessaron_error::Error read_failed(const absolute_path::AbsolutePath& path, const tessaron_error::Error& cause) {
  return tessaron_error::Error(tessaron_error::TessaronError::ManifestReadFailed(
      tessaron_error::debug_text::lossy_utf8(path.path().native()), cause));
}

// One key of `files`: as the engine will hold it ("\" read as "/") and as
// the manifest writes it.
struct FileKey {
  std::string_view path;
  std::string_view written;
};

bool by_path(const FileKey& a, const FileKey& b) noexcept { return a.path < b.path; }

}  // namespace

std::optional<std::string_view> unsafe_file_path_reason(std::string_view path) noexcept {
  return tessaron_base::path_components::unsafe_file_path_reason(path);
}

std::optional<std::pair<std::string_view, std::string_view>> file_used_as_directory(
    const std::map<std::string, File>& files) {
  // The keys as they will be held, in byte order. Most manifests already
  // use "/": their keys are taken as they stand, in the map's own order.
  std::vector<std::string> normalized;
  std::vector<FileKey> keys;
  keys.reserve(files.size());
  const bool any_backslash = std::any_of(files.begin(), files.end(), [](const auto& entry) {
    return entry.first.find('\\') != std::string::npos;
  });
  if (any_backslash) normalized.reserve(files.size());
  for (const auto& entry : files) {
    std::string_view path = entry.first;
    if (any_backslash) {
      std::string& held = normalized.emplace_back(entry.first);
      std::replace(held.begin(), held.end(), '\\', '/');
      path = held;
    }
    keys.push_back(FileKey{path, entry.first});
  }
  if (any_backslash) std::stable_sort(keys.begin(), keys.end(), by_path);

  // Each directory a path needs, looked up among the files. A directory that
  // a path shares with the one before it (neighbours share the most) was
  // looked up already, so each distinct directory costs one search.
  std::string_view previous;
  for (const FileKey& key : keys) {
    const std::string_view path = key.path;
    const std::size_t common = static_cast<std::size_t>(
        std::mismatch(path.begin(), path.end(), previous.begin(), previous.end()).first - path.begin());
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (slash < common) continue;
      const FileKey directory{path.substr(0, slash), {}};
      const auto found = std::lower_bound(keys.begin(), keys.end(), directory, by_path);
      if (found != keys.end() && found->path == directory.path) return std::pair(found->written, key.written);
    }
    previous = path;
  }
  return std::nullopt;
}

std::map<std::string, File> FilesCodec::read(tessaron_json::Reader& in) {
  std::map<std::string, File> files = tessaron_json::read_map<File>(in, [&in](std::string_view key) {
    if (const auto reason = unsafe_file_path_reason(key)) {
      in.fail_here("unsafe file path " + tessaron_error::debug_text::quote(key) + ": " + std::string(*reason));
    }
  });
  // No disk can hold both: the patch would stop half-way, after the files
  // before the second had been written.
  if (const auto both = file_used_as_directory(files)) {
    using tessaron_error::debug_text::quote;
    in.fail_here("file path " + quote(both->first) + " is both a file and the directory of " + quote(both->second));
  }
  return files;
}

void FilesCodec::write(tessaron_json::Writer& out, const std::map<std::string, File>& files) {
  tessaron_json::write_value(out, files);
}

std::string FilesCodec::debug(const std::map<std::string, File>& files) {
  return tessaron_json::debug_string(files);
}

absolute_path::AbsolutePath Manifest::path(const absolute_path::AbsolutePath& dir) {
  return dir.join("MANIFEST");
}

Manifest Manifest::normalize_paths(Manifest manifest) {
  // Most manifests already use "/": then there is nothing to rebuild, and a
  // map of tens of thousands of files is not copied node by node.
  const bool any_backslash =
      std::any_of(manifest.files.begin(), manifest.files.end(),
                  [](const auto& entry) { return entry.first.find('\\') != std::string::npos; });
  if (!any_backslash) return manifest;
  std::map<std::string, File> files = std::exchange(manifest.files, {});
  for (auto& [key, file] : files) {
    std::string normalized = key;
    for (char& c : normalized) {
      if (c == '\\') c = '/';
    }
    // Walking in the old order, a later key that collides replaces the
    // earlier one.
    manifest.files.insert_or_assign(std::move(normalized), std::move(file));
  }
  return manifest;
}

Manifest Manifest::read(const absolute_path::AbsolutePath& path) {
  try {
    // The read refuses unsafe file paths before normalizing, so the paths
    // that come out stay below "content".
    return normalize_paths(util::json_utils::read<Manifest>(path));
  } catch (const tessaron_error::Error& e) {
    throw read_failed(path, e);
  } catch (const std::bad_alloc&) {
    // Normalizing copies the paths; running out of memory there is a failed
    // read like any other.
    throw read_failed(path, util::json_utils::out_of_memory());
  }
}

void Manifest::write(const absolute_path::AbsolutePath& path) const {
  write(path, tessaron_fs::system_file_system());
}

void Manifest::write(const absolute_path::AbsolutePath& path, const tessaron_fs::FileSystem& fs) const {
  TLOG_DEBUG("[write] writing manifest to {}", tessaron_error::debug_text::quote(path.path().native()));
  const std::string frame = compress(tessaron_json::to_string(*this));
  // Replaced, never rewritten in place: a crash or a full disk midway must
  // not cost the record of what is installed.
  tessaron_error::with_path(kWriteLabel, path, [&] { util::replace_file(fs, path, frame); });
}

}  // namespace tessaron::manifest
