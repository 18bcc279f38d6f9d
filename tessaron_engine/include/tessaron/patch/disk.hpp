// The disk side of an install directory: its two working directories, the
// allocation of every file a transfer will write, the removal of an
// unfinished transfer, the free-space check before a patch, the writability
// probe and the answer to the host's directory query.
//
// Install directory layout used here (the other entries belong to the
// manifest, the application record and the journal):
//   "content"      the installed files, at their manifest-relative paths
//   "downloading"  the files a transfer rebuilds, at the same paths; moved
//                  into "content" when the transfer is complete
//   ".tessaron-permissions-test-<pid>-<n>"
//                  the writability probe, a file created new and removed at
//                  once; it never outlives the probe
//
// Every path of a manifest or journal is joined onto its directory through
// `checked_join` (checked_join.hpp). File creation, resizing and directory
// creation go through the file-system seam (fs/file_system.hpp), free space
// through the drive query (sysinfo), so tests can fail any step or fake any
// drive.
//
// Thread rule: everything runs on the calling operation's thread (the
// directory query on the host's command thread), except that `prepare` hands
// the files of a large build to a few worker threads of its own, joined
// before it returns; nothing here takes a lock of the install directory: the
// application lock keeps other operations out of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "absolute_path/absolute_path.hpp"
#include "fs/file_system.hpp"
#include "sysinfo/sysinfo.hpp"
#include "tessaron/interrupt.hpp"
#include "tessaron/manifest/file.hpp"

namespace tessaron::patch::app_sender {
class AppSender;
}  // namespace tessaron::patch::app_sender

namespace tessaron::patch::disk {

inline constexpr std::string_view kContentDir = "content";
inline constexpr std::string_view kDownloadingDir = "downloading";
// The probe file's name: this prefix, the process id and a number.
inline constexpr std::string_view kPermissionsTestPrefix = ".tessaron-permissions-test";

// `install_dir`/"content" and `install_dir`/"downloading".
absolute_path::AbsolutePath get_content_dir(const absolute_path::AbsolutePath& install_dir);
absolute_path::AbsolutePath get_downloading_dir(const absolute_path::AbsolutePath& install_dir);

// Where the no-follow calls of the file-system seam start for the engine's
// own files beside "content" (the plan record, the content witness):
// `install_dir`/".", inside the install directory as the system resolves it.
// A symbolic link at the install directory's own path (the folder kept on
// another drive) is the user's, and a walk that started at that name would
// remove it or stop at it; "." is never a link. Touches no disk.
std::filesystem::path inside_install_dir(const absolute_path::AbsolutePath& install_dir);

// Whose directory `prepare` allocates files in.
enum class DirectoryOwner : std::uint8_t {
  // The engine's own ("downloading"): nothing in it, nor its own name, is
  // reached through a symbolic link, and a link found in the way is removed
  // (tessaron_fs::FileSystem::open_owned): the file is made anew in its place.
  Engine,
  // The user's (the installed files a repair allocates): links the user made
  // there lead where the user chose.
  User,
};

// Creates `root` (when given, with every missing parent), then allocates every
// file of `files` under `directory` (whose owner is `owner`) at its manifest
// size:
//   - a file of the right length is skipped (not opened);
//   - an existing file of another length is opened and set to the size;
//   - a missing file is created and set to the size.
// The parent directories are made first, in key order, each once; then the
// files are allocated, on a few worker threads for a large build. Only
// lengths are set: no byte is written, so files may stay sparse. Every file a
// transfer writes exists at full length afterwards (the parcel writer opens
// files without creating them).
// Progress (when `app_sender` is given, sent from the calling thread): stage
// AllocatingDisk, total = files (+1 for the root), forced at the start and
// the end, throttled in between.
// The interrupt is tested before each directory and each file.
// When several files fail, the failure reported is the one of the first in
// key order (a few files after it may have been allocated meanwhile).
// Throws: Interrupted; a path-annotated I/O failure ("tessaron::patch::disk:61"
// root, ":72" a parent directory, ":95" creating a file, ":107" opening an
// existing file); the plain I/O failure of a status or a length change; the
// checked join's refusal. Files handled before a failure stay allocated; a
// later call skips them.
void prepare(const std::optional<absolute_path::AbsolutePath>& root, const absolute_path::AbsolutePath& directory,
             const std::map<std::string, manifest::File>& files, app_sender::AppSender* app_sender,
             const interrupt::Interrupt& interrupt,
             const tessaron_fs::FileSystem& fs = tessaron_fs::system_file_system(),
             DirectoryOwner owner = DirectoryOwner::Engine);

// Checks that every path of `files` can be joined safely onto `directory`
// (nothing on disk is read). Throws the checked join's refusal.
void validate_file_lengths(const std::map<std::string, manifest::File>& files,
                           const absolute_path::AbsolutePath& directory);

// Removes `install_dir`/"downloading" with everything in it, then the plan
// record beside it (plan_record.hpp); nothing to do for what does not exist.
// Throws the plain I/O failure of the removal of "downloading" (the record
// then stays), or the record's removal failure.
void clean(const absolute_path::AbsolutePath& install_dir);

// Forgets an unfinished patch: opens the install directory's journal
// (creating "journal.sqlite" when missing), clears it, then `clean`.
// Throws the journal's failure (then "downloading" stays) or `clean`'s.
void cancel(const absolute_path::AbsolutePath& install_dir);

// Succeeds when the drive of `install_dir` (of its parent when it does not
// exist yet) has at least `required` bytes available.
// Throws: InvalidDrive {path, inner} when the drive query fails;
// DiskSpaceQueryFailed when it has no space figures; DiskSpaceLow {required,
// available, total} when too little is available.
void check_disk_space(const absolute_path::AbsolutePath& install_dir, std::uint64_t required,
                      const sysinfo::DriveQuery& drives = sysinfo::system_drive_query());

// Whether files can be made in `directory`: creates one probe file with a
// name of its own (O_CREAT|O_EXCL, so never a file that was there before) in
// `directory`, or in its nearest existing ancestor when `directory` does not
// exist yet, and unlinks exactly that file. Nothing else is created or
// removed: no directory, and nothing recursively. A name that is taken
// (EEXIST) is passed over for the next one, a few times.
// Throws: NotDirectory {path} when `directory` exists and is no directory;
// DiskPermissionDenied {path = directory} when the probe cannot be created or
// removed (the I/O failure is dropped). A status failure of `directory` is
// ignored and the probe still tried.
void check_writeable(const absolute_path::AbsolutePath& directory,
                     const tessaron_fs::FileSystem& fs = tessaron_fs::system_file_system());

// The answer to the host's directory query.
struct DirectoryInfo {
  bool has_permission = false;
  sysinfo::disk::DiskSpace drive;

  friend bool operator==(const DirectoryInfo&, const DirectoryInfo&) = default;
};

// DirectoryInfo { has_permission: true, drive: DiskSpace { total: 1, available: 2, free: 3 } }
std::string debug_string(const DirectoryInfo& info);

// Describes `path`, or its parent when `path` does not exist: whether
// `check_writeable` passes there, and the space of its drive.
// Throws: InvalidDrive, DiskSpaceQueryFailed (as check_disk_space).
DirectoryInfo query_directory(const absolute_path::AbsolutePath& path,
                              const tessaron_fs::FileSystem& fs = tessaron_fs::system_file_system(),
                              const sysinfo::DriveQuery& drives = sysinfo::system_drive_query());

}  // namespace tessaron::patch::disk
