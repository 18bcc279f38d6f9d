// The one reader of JSON record files and the one writer of pretty-printed
// JSON record files ("application_info.json"; "MANIFEST" is read here and
// written compressed by its own operation).
//
// Reading: the whole file is read into memory; content that begins with the
// zstd frame magic 28 B5 2F FD is decompressed whole (streaming decoder, output
// buffer reserved at four times the file's size, or at the content size the
// frame declares when that is smaller, and grown as needed); the result must
// be valid UTF-8 (no repair) and is parsed as one JSON value of the requested
// record type, whitespace around it allowed. Buffers past 1 MiB get room of
// their own hinted for huge pages (tessaron_json/large_buffer.hpp), so a text
// returned by `read_text` may have a capacity well beyond its size.
//
// Writing: the record as pretty JSON (two-space indent, no line break after the
// last bracket), stored through `replace_file` on the file-system seam (the
// system's unless one is given): the old file stays whole until the new one is
// complete on disk.
//
// Thread rule: no shared state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "absolute_path/absolute_path.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron_fs {
class FileSystem;
}  // namespace tessaron_fs

namespace tessaron::util::json_utils {

// The labels of the path-annotated failures.
inline constexpr std::string_view kReadLabel = "tessaron::util::json_utils:27";
inline constexpr std::string_view kWriteLabel = "tessaron::util::json_utils:53";

// Steps 1-3 of `read`: the file's text, decompressed when framed, checked as
// UTF-8.
// Throws tessaron_error::Error holding:
// - a `TextContext` "[tessaron::util::json_utils:27] PATH: CAUSE" around the
//   OS's `IoFailure` when the file cannot be opened or read (the only failure
//   that names the path);
// - an `IoFailure` (kind UnexpectedEof, "incomplete frame") for a frame cut
//   short, or (kind InvalidData) with the decoder's message for a damaged one;
// - a `tessaron_json::Utf8Failure` for text that is not UTF-8.
// Content shorter than four bytes is never a decoder failure.
std::string read_text(const std::filesystem::path& path);

// Reads the record of type T from `path` (an AbsolutePath converts).
// Throws: as `read_text`, then tessaron_error::Error holding the reader's
// `tessaron_json::JsonError` ("... at line L column C").
template <class T>
T read(const std::filesystem::path& path) {
  const std::string text = read_text(path);
  return tessaron_json::from_str<T>(text);
}

// Stores `text` as the whole content of `path` (see `replace_file`) through
// `fs`, or the system's file system.
// Throws: tessaron_error::Error holding a `TextContext`
// "[tessaron::util::json_utils:53] PATH: CAUSE" around the OS's `IoFailure`;
// the previous file is then unchanged (unless only the final directory flush
// failed: the new text is then in place, whole).
void write_text(const tessaron_fs::FileSystem& fs, const absolute_path::AbsolutePath& path,
                std::string_view text);
void write_text(const absolute_path::AbsolutePath& path, std::string_view text);

// Writes `record` as pretty JSON to `path`.
// Throws: the JSON writer's error (a text that is not UTF-8; nothing is
// written then), or as `write_text`.
template <class T>
void write(const tessaron_fs::FileSystem& fs, const absolute_path::AbsolutePath& path, const T& record) {
  write_text(fs, path, tessaron_json::to_string_pretty(record));
}
template <class T>
void write(const absolute_path::AbsolutePath& path, const T& record) {
  write_text(path, tessaron_json::to_string_pretty(record));
}

}  // namespace tessaron::util::json_utils
