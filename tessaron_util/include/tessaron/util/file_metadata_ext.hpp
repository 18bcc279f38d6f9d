// A file's modification time in the unit of a manifest's `File::mtime`:
// nanoseconds since the Unix epoch.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

namespace tessaron::util::file_metadata_ext {

// The modification time of the file that `metadata` describes. Throws `Error`
// (a plain failure, no `TessaronError` kind) when the time lies before the
// Unix epoch.
std::uint64_t mtime_ns(const struct ::stat& metadata);
// The same for the file at `path` (following symlinks). Throws the OS failure
// of `stat` as an `Error`.
std::uint64_t mtime_ns(const std::filesystem::path& path);

}  // namespace tessaron::util::file_metadata_ext
