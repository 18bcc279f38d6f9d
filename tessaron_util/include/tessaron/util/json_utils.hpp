// The one reader of JSON record files and the one writer of pretty-printed
// JSON record files ("application_info.json"; "MANIFEST" is read here and
// written compressed by its own operation).
//
// Reading: the whole file is read into memory; content that begins with the
// zstd frame magic 28 B5 2F FD is decompressed whole (streaming decoder, output
// buffer reserved at four times the file's size, or at the content size the
// frame declares when that is smaller, and grown as needed); the result must
// be valid UTF-8 (no repair) and is parsed as one JSON value of the requested
// record type, whitespace around it allowed.
//
// Hostile files: only a regular file is read (a named pipe could block the
// reader forever, a device such as /dev/zero never ends), and neither the
// file nor its decompressed content may pass `kMaxTextSize` (a small zstd
// frame can expand tens of thousands of times). Running out of memory is a
// failure like the others, never a `std::bad_alloc` out of these functions. Buffers past 1 MiB get room of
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

#include <cstddef>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>

#include "absolute_path/absolute_path.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron_fs {
class FileSystem;
}  // namespace tessaron_fs

namespace tessaron::util::json_utils {

// The most a JSON record file may hold, as stored and as decompressed: far
// above any real record (a manifest of a million files is about 130 MB of
// JSON), low enough that a hostile file cannot take all memory.
inline constexpr std::size_t kMaxTextSize = std::size_t{1} << 30;

// The labels of the path-annotated failures.
inline constexpr std::string_view kReadLabel = "tessaron::util::json_utils:27";
inline constexpr std::string_view kWriteLabel = "tessaron::util::json_utils:53";

// Steps 1-3 of `read`: the file's text, decompressed when framed, checked as
// UTF-8; neither the file nor the text may hold more than `limit` bytes.
// Throws tessaron_error::Error holding:
// - a `TextContext` "[tessaron::util::json_utils:27] PATH: CAUSE" when the
//   file cannot be opened or read (the OS's `IoFailure`), is not a regular
//   file (an `IoFailure` of kind InvalidInput, "not a regular file: a named
//   pipe", or the OS's "Is a directory"), or is larger than `limit` (kind
//   InvalidData, "the file is larger than the limit of N bytes"): the only
//   failures that name the path;
// - an `IoFailure` (kind UnexpectedEof, "incomplete frame") for a frame cut
//   short, (kind InvalidData) with the decoder's message for a damaged one,
//   or (kind InvalidData) "the decompressed content is larger than the limit
//   of N bytes";
// - a `tessaron_json::Utf8Failure` for text that is not UTF-8;
// - an `IoFailure` (kind Other, "out of memory") when memory runs out.
// Content shorter than four bytes is never a decoder failure.
std::string read_text(const std::filesystem::path& path, std::size_t limit = kMaxTextSize);

// The failure `read_text` and `read` give when memory runs out.
tessaron_error::Error out_of_memory();

// Reads the record of type T from `path` (an AbsolutePath converts).
// Throws: as `read_text`, then tessaron_error::Error holding the reader's
// `tessaron_json::JsonError` ("... at line L column C"), or "out of memory"
// as above when the record does not fit in memory.
template <class T>
T read(const std::filesystem::path& path) {
  try {
    const std::string text = read_text(path);
    return tessaron_json::from_str<T>(text);
  } catch (const std::bad_alloc&) {
    throw out_of_memory();
  }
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
