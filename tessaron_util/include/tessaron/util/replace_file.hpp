// Replacing a state file so that a crash or a full disk never destroys the only
// copy: the new bytes go to a temporary file in the same directory, are flushed
// to disk, and the temporary is renamed over the target (atomic on one file
// system); the directory is flushed too, so that the rename survives a power
// cut. Readers see the old content or the new, never a mixture.
//
// A process killed in the middle of a replacement leaves its temporary file
// behind; the next replacement of the same target removes it (and any other
// temporary of that target whose writer is gone), so leftovers never pile up.
//
// Every step goes through the file-system seam (fs/file_system.hpp), so tests
// can make any of them fail.
//
// Thread rule: no shared state; two concurrent replacements of one target
// leave one of the two contents whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tessaron_fs {
class FileSystem;
}  // namespace tessaron_fs

namespace tessaron::util {

// Makes the file at `target` hold exactly `bytes`, through `fs`.
// - First the stale temporaries of `target` go (see `temporary_owner`): those
//   of processes that no longer exist, and those of this process's id that no
//   replacement of this process is writing. A live writer's temporary stays;
//   a stale one that cannot be removed is left for the next replacement.
// - The temporary file is "." + target's file name + ".tmp-" + the process
//   id + "-" + a counter, beside the target; it is created with 0666 less the
//   umask, like a plain create; when the target exists, its permission bits
//   are carried over.
// - A symbolic link at the target is replaced by the file, not followed.
// Throws: tessaron_error::Error holding the OS's `IoFailure`, without the path:
// callers annotate it with their own label (`with_path`). Until the rename the
// target is untouched, and on any failure before it the temporary file is
// removed; a failure to flush the directory after the rename is reported
// although the target already holds the new bytes (whole) and no temporary
// file is left.
void replace_file(const tessaron_fs::FileSystem& fs, const std::filesystem::path& target,
                  std::string_view bytes);

// The same through the system's file system.
void replace_file(const std::filesystem::path& target, std::string_view bytes);

// When `name` is the name of a temporary file of a replacement of a file
// named `target_name` ("." + target_name + ".tmp-" + digits + "-" + digits),
// the process id it holds; none otherwise. Never throws.
std::optional<std::uint64_t> temporary_owner(std::string_view name, std::string_view target_name) noexcept;

}  // namespace tessaron::util
