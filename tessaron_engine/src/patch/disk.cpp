#include "tessaron/patch/disk.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "patch/file_workers.hpp"
#include "tessaron/patch/app_sender.hpp"
#include "tessaron/patch/checked_join.hpp"
#include "tessaron/patch/plan_record.hpp"
#include "tessaron/patch/progress.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/result_ext.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::patch::disk");

namespace tessaron::patch::disk {

using absolute_path::AbsolutePath;
using tessaron_error::Error;
using tessaron_error::TessaronError;
using tessaron_error::with_path;
using tessaron_fs::OpenMode;

namespace {

// Existence as the checks see it: anything `stat` reaches (following links).
bool exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Certainly absent: `stat` says there is nothing at the path.
bool absent(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// `path`, or its parent when `path` does not exist (one step up, once).
AbsolutePath existing_or_parent(const AbsolutePath& path) {
  if (exists(path)) return path;
  auto parent = path.parent();
  return parent ? *parent : path;
}

std::string path_text(const AbsolutePath& path) { return tessaron_error::debug_text::lossy_utf8(path->native()); }

// The disk space of the drive holding `path`.
sysinfo::disk::DiskSpace drive_space(const AbsolutePath& path, const sysinfo::DriveQuery& drives) {
  sysinfo::disk::Drive drive;
  try {
    drive = drives.get_drive(path);
  } catch (const Error& e) {
    throw Error(TessaronError::InvalidDrive(path_text(path), e));
  }
  if (!drive.disk_space) throw Error(TessaronError::DiskSpaceQueryFailed());
  return *drive.disk_space;
}

// The probe: a file of a name no other caller uses, created new (EEXIST,
// never an open, on anything already there: a file, a directory, a link) and
// unlinked again by that same name. A taken name is passed over for the next
// one; after a few the last EEXIST is the answer.
void create_and_remove_probe(const AbsolutePath& directory, const tessaron_fs::FileSystem& fs) {
  static std::atomic<std::uint64_t> counter{0};
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    const AbsolutePath probe = directory.join(
        fmt::format("{}-{}-{}", kPermissionsTestPrefix, ::getpid(), counter.fetch_add(1, std::memory_order_relaxed)));
    std::unique_ptr<tessaron_fs::File> file;
    try {
      file = fs.open(probe, OpenMode::CreateNew);
    } catch (const Error& e) {
      const auto* io = e.as<tessaron_error::IoFailure>();
      if (attempt < kAttempts && io != nullptr && io->raw_os_error() == EEXIST) continue;
      throw;
    }
    // The file is ours from here: it goes whatever its close says.
    std::optional<Error> close_failure;
    try {
      file->close();
    } catch (const Error& e) {
      close_failure = e;
    }
    fs.unlink(probe);
    if (close_failure) throw *close_failure;
    return;
  }
}

void remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) throw tessaron_error::io_error(ec.value());
}

// Below this many files `prepare` runs on the calling thread alone.
constexpr std::size_t kParallelFrom = 64;

// What allocating one file did, for the closing log line.
struct FileAllocation {
  enum class Kind : std::uint8_t { NotRun, Skipped, Resized, Allocated };
  Kind kind = Kind::NotRun;
  std::uint64_t bytes_allocated = 0;
  std::uint64_t bytes_deallocated = 0;
};

// Counters of one `prepare` call, for its closing log line.
struct Allocation {
  std::uint64_t bytes_allocated = 0;
  std::uint64_t bytes_deallocated = 0;
  std::uint32_t files_allocated = 0;
  std::uint32_t files_skipped = 0;
  std::uint32_t files_resized = 0;

  void add(const FileAllocation& file) {
    bytes_allocated += file.bytes_allocated;
    bytes_deallocated += file.bytes_deallocated;
    files_allocated += file.kind == FileAllocation::Kind::Allocated ? 1 : 0;
    files_skipped += file.kind == FileAllocation::Kind::Skipped ? 1 : 0;
    files_resized += file.kind == FileAllocation::Kind::Resized ? 1 : 0;
  }
};

// The calls `prepare` makes on the files of one directory: with no link
// followed in the engine's own, as the system resolves paths in the user's.
class AllocationTarget {
 public:
  AllocationTarget(const tessaron_fs::FileSystem& fs, const AbsolutePath& directory, DirectoryOwner owner)
      : fs_(fs), directory_(directory), owned_(owner == DirectoryOwner::Engine) {}

  std::optional<tessaron_fs::FileStatus> status(const std::string& relative, const AbsolutePath& target) const {
    return owned_ ? fs_.status_no_follow(directory_, relative) : fs_.status(target);
  }
  void create_directories(const std::filesystem::path& relative, const AbsolutePath& path) const {
    if (owned_) {
      fs_.create_directories_owned(directory_, relative);
    } else {
      fs_.create_directories(path);
    }
  }
  // Opens the file, sets its length, closes it; the close's failure counts (a
  // network file system may report a failed allocation only there).
  void set_length(const std::string& relative, const AbsolutePath& target, OpenMode mode,
                  std::string_view open_label, std::uint64_t size) const {
    auto file = with_path(open_label, target,
                          [&] { return owned_ ? fs_.open_owned(directory_, relative, mode) : fs_.open(target, mode); });
    file->set_len(size);
    file->close();
  }

 private:
  const tessaron_fs::FileSystem& fs_;
  const AbsolutePath& directory_;
  const bool owned_;
};

// The parent directories of the files of one `prepare` call: each made once,
// the first time a missing file needs it. A failure of the pass that makes
// them ahead of the files is kept, and is the failure of the first missing
// file below that directory, as though it had been made then.
// Thread rule: `make` of a directory already made only reads, so workers may
// call it at once; anything else belongs to the calling thread.
class ParentDirectories {
 public:
  explicit ParentDirectories(const AllocationTarget& allocation) : allocation_(allocation) {}

  void add_made(const std::filesystem::path& path) { made_.insert(path); }
  void make(const AbsolutePath& parent, const std::string& relative_path) {
    if (made_.contains(parent.path())) return;
    if (failed_ && failed_->first == parent.path()) throw failed_->second;
    with_path("tessaron::patch::disk:72", parent, [&] {
      allocation_.create_directories(std::filesystem::path(relative_path).parent_path(), parent);
    });
    made_.insert(parent.path());
  }
  void keep_failure(const AbsolutePath& parent, const Error& failure) { failed_.emplace(parent.path(), failure); }

 private:
  const AllocationTarget& allocation_;
  std::set<std::filesystem::path> made_;
  std::optional<std::pair<std::filesystem::path, Error>> failed_;
};

// Allocates one file of `prepare` at `target` (`relative_path` below the
// directory), its parent made through `parents` when the file is missing.
FileAllocation allocate_file(const AllocationTarget& allocation, ParentDirectories& parents,
                             const AbsolutePath& directory, const std::string& relative_path,
                             const AbsolutePath& target, std::uint64_t size) {
  FileAllocation outcome;
  if (const auto status = allocation.status(relative_path, target)) {
    if (status->size == size) {
      outcome.kind = FileAllocation::Kind::Skipped;
      return outcome;
    }
    allocation.set_length(relative_path, target, OpenMode::WriteExisting, "tessaron::patch::disk:107", size);
    if (size > status->size) {
      outcome.bytes_allocated = size - status->size;
    } else {
      outcome.bytes_deallocated = status->size - size;
    }
    outcome.kind = FileAllocation::Kind::Resized;
    return outcome;
  }
  // A safe relative path always has a parent below `directory`.
  parents.make(target.parent().value_or(directory), relative_path);
  allocation.set_length(relative_path, target, OpenMode::CreateOrTruncate, "tessaron::patch::disk:95", size);
  outcome.bytes_allocated = size;
  outcome.kind = FileAllocation::Kind::Allocated;
  return outcome;
}

}  // namespace

AbsolutePath get_content_dir(const AbsolutePath& install_dir) { return install_dir.join(std::string(kContentDir)); }

AbsolutePath get_downloading_dir(const AbsolutePath& install_dir) {
  return install_dir.join(std::string(kDownloadingDir));
}

std::filesystem::path inside_install_dir(const AbsolutePath& install_dir) { return install_dir.path() / "."; }

void prepare(const std::optional<AbsolutePath>& root, const AbsolutePath& directory,
             const std::map<std::string, manifest::File>& files, app_sender::AppSender* app_sender,
             const interrupt::Interrupt& interrupt, const tessaron_fs::FileSystem& fs, DirectoryOwner owner) {
  TLOG_DEBUG("[prepare] Allocating disk space, {} files to allocate.", files.size());
  Progress progress;
  progress.total = files.size() + (root ? 1 : 0);
  if (app_sender) app_sender->force_transition(progress, Stage::AllocatingDisk);

  const AllocationTarget allocation(fs, directory, owner);
  ParentDirectories parents(allocation);
  if (root) {
    with_path("tessaron::patch::disk:61", *root, [&] { fs.create_directories(*root); });
    parents.add_made(root->path());
    ++progress.progress;
  }

  // The directories first, in the files' order, so that the files can then be
  // made in any order. The files before the first one whose path is refused
  // or whose directory cannot be made are allocated in parallel; from that
  // one on, one by one as before, so that the failure reported is the one of
  // the first failing file.
  std::vector<const std::pair<const std::string, manifest::File>*> entries;
  std::vector<AbsolutePath> targets;
  entries.reserve(files.size());
  targets.reserve(files.size());
  for (const auto& entry : files) {
    interrupt.err_if_interrupted();
    std::optional<AbsolutePath> target;
    try {
      target = checked_join(directory, entry.first);
    } catch (const Error&) {
      break;  // refused again, in order, below
    }
    const AbsolutePath parent = target->parent().value_or(directory);
    try {
      parents.make(parent, entry.first);
    } catch (const Error& e) {
      parents.keep_failure(parent, e);
      break;
    }
    entries.push_back(&entry);
    targets.push_back(std::move(*target));
  }

  std::vector<FileAllocation> outcomes(files.size());
  {
    file_workers::FileWorkers workers(
        entries.size(), file_workers::threads_for(entries.size(), kParallelFrom), [&](std::size_t index) {
          interrupt.err_if_interrupted();
          outcomes[index] = allocate_file(allocation, parents, directory, entries[index]->first, targets[index],
                                          entries[index]->second.size);
        });
    // Progress goes out from this thread as files finish.
    std::size_t finished = 0;
    for (std::size_t now = workers.wait_for_more(finished); now != finished; now = workers.wait_for_more(finished)) {
      progress.progress += now - finished;
      finished = now;
      if (app_sender) app_sender->transition(progress, Stage::AllocatingDisk);
    }
    if (auto failure = workers.finish()) throw *failure;
  }

  std::size_t index = 0;
  for (const auto& [relative_path, file] : files) {
    if (index < entries.size()) {
      ++index;
      continue;
    }
    interrupt.err_if_interrupted();
    const AbsolutePath target = checked_join(directory, relative_path);
    outcomes[index] = allocate_file(allocation, parents, directory, relative_path, target, file.size);
    ++index;
    ++progress.progress;
    if (app_sender) app_sender->transition(progress, Stage::AllocatingDisk);
  }

  Allocation counts;
  for (const FileAllocation& outcome : outcomes) counts.add(outcome);
  TLOG_DEBUG(
      "[prepare] Finished allocating disk space, {} bytes allocated, {} byte deallocated, {} files allocated, {} "
      "files skipped, {} files resized.",
      counts.bytes_allocated, counts.bytes_deallocated, counts.files_allocated, counts.files_skipped,
      counts.files_resized);
  if (app_sender) app_sender->force_transition(progress, Stage::AllocatingDisk);
}

void validate_file_lengths(const std::map<std::string, manifest::File>& files, const AbsolutePath& directory) {
  for (const auto& entry : files) (void)checked_join(directory, entry.first);
}

void clean(const AbsolutePath& install_dir) {
  const AbsolutePath downloading = get_downloading_dir(install_dir);
  std::error_code ec;
  // A link named "downloading" is removed itself, never followed.
  if (std::filesystem::exists(std::filesystem::symlink_status(downloading, ec))) {
    TLOG_DEBUG("[clean] removing {}", downloading.debug());
    remove_tree(downloading);
  }
  // The record vouches for bytes in "downloading": it goes after them.
  plan_record::remove_record(install_dir, tessaron_fs::system_file_system());
}

void cancel(const AbsolutePath& install_dir) {
  tessaron_journal::journal::Journal journal(install_dir);
  journal.clear();
  clean(install_dir);
}

void check_disk_space(const AbsolutePath& install_dir, std::uint64_t required, const sysinfo::DriveQuery& drives) {
  const sysinfo::disk::DiskSpace space = drive_space(existing_or_parent(install_dir), drives);
  if (space.available >= required) return;
  throw Error(TessaronError::DiskSpaceLow(tessaron_error::ByteSize{required}, tessaron_error::ByteSize{space.available},
                                          tessaron_error::ByteSize{space.total}));
}

void check_writeable(const AbsolutePath& directory, const tessaron_fs::FileSystem& fs) {
  std::optional<tessaron_fs::FileStatus> status;
  try {
    status = fs.status(directory);
  } catch (const Error&) {
    // The metadata could not be read: the probe decides.
  }
  if (status && !status->is_directory()) throw Error(TessaronError::NotDirectory(path_text(directory)));

  // A directory that does not exist yet is as writable as its nearest
  // existing ancestor, where it would be made.
  AbsolutePath holder = directory;
  while (absent(holder) && holder.pop()) {
  }
  try {
    create_and_remove_probe(holder, fs);
  } catch (const Error&) {
    throw Error(TessaronError::DiskPermissionDenied(path_text(directory)));
  }
}

std::string debug_string(const DirectoryInfo& info) {
  return fmt::format("DirectoryInfo {{ has_permission: {}, drive: {} }}", info.has_permission,
                     sysinfo::disk::debug(info.drive));
}

DirectoryInfo query_directory(const AbsolutePath& path, const tessaron_fs::FileSystem& fs,
                              const sysinfo::DriveQuery& drives) {
  const AbsolutePath described = existing_or_parent(path);
  DirectoryInfo info;
  try {
    check_writeable(described, fs);
    info.has_permission = true;
  } catch (const Error&) {
    info.has_permission = false;
  }
  info.drive = drive_space(described, drives);
  return info;
}

}  // namespace tessaron::patch::disk
