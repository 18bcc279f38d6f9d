#include "fs/file_system.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "fs/fd.hpp"
#include "fs/no_follow.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron_fs::file_system");

namespace tessaron_fs {
namespace {

namespace stdfs = std::filesystem;

[[noreturn]] void throw_errno() { throw tessaron_error::last_os_error(); }

int flags_of(OpenMode mode) noexcept {
  switch (mode) {
    case OpenMode::WriteExisting: return O_WRONLY;
    case OpenMode::CreateNew: return O_WRONLY | O_CREAT | O_EXCL;
    case OpenMode::CreateOrTruncate: return O_WRONLY | O_CREAT | O_TRUNC;
  }
  return O_WRONLY;
}

class SystemFile final : public File {
 public:
  SystemFile(std::filesystem::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  const std::filesystem::path& path() const noexcept override { return path_; }

  void write_at(std::uint64_t offset, const void* data, std::size_t size) override {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = retry_on_eintr(
          [&] { return ::pwrite(fd_.get(), bytes, size, static_cast<off_t>(offset)); });
      if (n < 0) throw_errno();
      if (n == 0) {
        // No progress and no error: give up rather than spin.
        throw tessaron_error::Error(tessaron_error::IoFailure(tessaron_error::IoFailure::Kind::WriteZero,
                                                              "failed to write whole buffer"));
      }
      bytes += n;
      size -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
  }

  void sync_data() override {
    if (retry_on_eintr([&] { return ::fdatasync(fd_.get()); }) != 0) throw_errno();
  }

  void sync() override {
    if (retry_on_eintr([&] { return ::fsync(fd_.get()); }) != 0) throw_errno();
  }

  void set_len(std::uint64_t size) override {
    if (retry_on_eintr([&] { return ::ftruncate(fd_.get(), static_cast<off_t>(size)); }) != 0) {
      throw_errno();
    }
  }

  std::uint64_t size() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) throw_errno();
    return static_cast<std::uint64_t>(st.st_size);
  }

  void set_permissions(mode_t mode) override {
    if (retry_on_eintr([&] { return ::fchmod(fd_.get(), mode & 07777); }) != 0) throw_errno();
  }

  void close() override {
    if (const int error = fd_.close(); error != 0) throw tessaron_error::io_error(error);
  }

 private:
  std::filesystem::path path_;
  Fd fd_;
};

// Where a walk below `dir` starts: `dir`'s parent, reached as the system
// resolves it, and the names to open from there without following links:
// `dir`'s own name, then the components of `relative`.
struct WalkStart {
  stdfs::path parent;
  std::vector<std::string> names;
};

WalkStart walk_start(const stdfs::path& dir, const stdfs::path& relative) {
  stdfs::path owned = dir;
  if (!owned.has_filename()) owned = owned.parent_path();  // a trailing separator
  WalkStart start;
  start.parent = owned.has_filename() ? owned.parent_path() : owned;
  if (start.parent.empty()) start.parent = ".";
  if (owned.has_filename()) start.names.push_back(owned.filename().native());
  for (std::string& name : no_follow::components(relative)) start.names.push_back(std::move(name));
  return start;
}

[[noreturn]] void throw_invalid(std::string message) {
  using tessaron_error::IoFailure;
  throw tessaron_error::Error(IoFailure(IoFailure::Kind::InvalidInput, std::move(message)));
}

// The failure of a file that a symbolic link stood in place of (the link is
// gone now).
[[noreturn]] void throw_link_removed() {
  using tessaron_error::IoFailure;
  throw tessaron_error::Error(
      IoFailure(IoFailure::Kind::NotFound, "a symbolic link stood in its way; the link was removed and nothing was "
                                           "reached through it"));
}

// Removes the symbolic link `name` in `dir_fd` (shown as `shown`) itself.
void remove_link(int dir_fd, const std::string& name, const stdfs::path& shown) {
  std::string target(4096, '\0');
  const ssize_t length = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
  target.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) throw_errno();
  TLOG_WARN("Removed a symbolic link from a directory that belongs to the engine; it was not followed. path={} "
            "target={}",
            tessaron_error::debug_text::quote(tessaron_error::debug_text::lossy_utf8(shown.native())),
            tessaron_error::debug_text::quote(tessaron_error::debug_text::lossy_utf8(target)));
}

// What to do with a symbolic link met on a walk.
enum class OnLink : std::uint8_t { Stop, Remove };

// The end of a walk: the descriptor of the last directory reached, or nothing
// with `error` (ELOOP: a link stopped it; ENOENT: missing, and `link_removed`
// when a link stood there).
struct Reached {
  Fd fd;
  int error = 0;
  bool link_removed = false;
};

// Opens the first `count` names of `start` one below the other, following no
// link. `create` makes a missing directory (and one whose link was removed).
Reached descend(const WalkStart& start, std::size_t count, OnLink on_link, bool create) {
  Reached reached;
  reached.fd = Fd(retry_on_eintr([&] { return ::open(start.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!reached.fd.valid()) {
    reached.error = errno;
    return reached;
  }
  stdfs::path shown = start.parent;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = start.names[i];
    shown /= name;
    for (int attempt = 0;; ++attempt) {
      int error = 0;
      Fd next = no_follow::open_directory_at(reached.fd.get(), name.c_str(), error);
      if (next.valid()) {
        reached.fd = std::move(next);
        break;
      }
      if (error == ELOOP && on_link == OnLink::Remove) {
        remove_link(reached.fd.get(), name, shown);
        reached.link_removed = true;
        error = ENOENT;
      }
      // A directory made meanwhile by someone else (EEXIST) is opened on the
      // next attempt, with the same care; two attempts are enough for any
      // race but a hostile one.
      if (error == ENOENT && create && attempt < 2) {
        if (::mkdirat(reached.fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST) throw_errno();
        continue;
      }
      reached.fd.reset();
      reached.error = error;
      return reached;
    }
  }
  return reached;
}

}  // namespace

bool FileStatus::is_directory() const noexcept { return S_ISDIR(mode); }
bool FileStatus::is_regular() const noexcept { return S_ISREG(mode); }

std::unique_ptr<File> SystemFileSystem::open(const std::filesystem::path& path, OpenMode mode) const {
  return std::make_unique<SystemFile>(path, Fd::open(path, flags_of(mode), 0666));
}

std::optional<FileStatus> SystemFileSystem::status(const std::filesystem::path& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno();
  }
  return FileStatus{static_cast<std::uint64_t>(st.st_size), st.st_mode};
}

void SystemFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno();
}

void SystemFileSystem::unlink(const std::filesystem::path& path) const {
  if (::unlink(path.c_str()) != 0) throw_errno();
}

void SystemFileSystem::create_directories(const std::filesystem::path& path) const {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw tessaron_error::io_error(ec.value());
}

void SystemFileSystem::sync_directory(const std::filesystem::path& dir) const {
  const Fd fd = Fd::open(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY);
  if (retry_on_eintr([&] { return ::fsync(fd.get()); }) != 0) {
    if (errno == EINVAL || errno == EROFS) return;
    throw_errno();
  }
}

std::unique_ptr<File> SystemFileSystem::open_owned(const stdfs::path& dir, const stdfs::path& relative,
                                                   OpenMode mode) const {
  const WalkStart start = walk_start(dir, relative);
  if (start.names.size() < 2) throw_invalid("no file named below the directory");
  Reached reached = descend(start, start.names.size() - 1, OnLink::Remove, false);
  if (!reached.fd.valid()) {
    if (reached.link_removed) throw_link_removed();
    throw tessaron_error::io_error(reached.error);
  }
  const std::string& name = start.names.back();
  const int flags = flags_of(mode) | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0;; ++attempt) {
    const int fd = retry_on_eintr([&] { return ::openat(reached.fd.get(), name.c_str(), flags, 0666); });
    if (fd >= 0) return std::make_unique<SystemFile>(dir / relative, Fd(fd));
    const int error = errno;
    // O_NOFOLLOW refuses a link with ELOOP; O_EXCL sees it as taken.
    if ((error != ELOOP && error != EEXIST) || attempt >= 2 || !no_follow::is_link_at(reached.fd.get(), name.c_str())) {
      throw tessaron_error::io_error(error);
    }
    remove_link(reached.fd.get(), name, dir / relative);
    if (mode == OpenMode::WriteExisting) throw_link_removed();
  }
}

void SystemFileSystem::create_directories_owned(const stdfs::path& dir, const stdfs::path& relative) const {
  const WalkStart start = walk_start(dir, relative);
  // The directory holding `dir` is not the engine's: made as the system
  // resolves it.
  create_directories(start.parent);
  const Reached reached = descend(start, start.names.size(), OnLink::Remove, true);
  if (!reached.fd.valid()) throw tessaron_error::io_error(reached.error);
}

std::optional<FileStatus> SystemFileSystem::status_no_follow(const stdfs::path& dir,
                                                             const stdfs::path& relative) const {
  const WalkStart start = walk_start(dir, relative);
  if (start.names.empty()) throw_invalid("no entry named below the directory");
  const Reached reached = descend(start, start.names.size() - 1, OnLink::Stop, false);
  if (!reached.fd.valid()) {
    if (reached.error == ENOENT || reached.error == ENOTDIR || reached.error == ELOOP) return std::nullopt;
    throw tessaron_error::io_error(reached.error);
  }
  struct stat st {};
  if (::fstatat(reached.fd.get(), start.names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw_errno();
  }
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  return FileStatus{static_cast<std::uint64_t>(st.st_size), st.st_mode};
}

Unlinked SystemFileSystem::unlink_no_follow(const stdfs::path& dir, const stdfs::path& relative) const {
  const WalkStart start = walk_start(dir, relative);
  if (start.names.size() < 2) throw_invalid("no file named below the directory");
  const Reached reached = descend(start, start.names.size() - 1, OnLink::Stop, false);
  if (!reached.fd.valid()) {
    if (reached.error == ELOOP) return Unlinked::BehindLink;
    if (reached.error == ENOENT || reached.error == ENOTDIR) return Unlinked::Missing;
    throw tessaron_error::io_error(reached.error);
  }
  if (::unlinkat(reached.fd.get(), start.names.back().c_str(), 0) == 0) return Unlinked::Removed;
  switch (errno) {
    case ENOENT:
    case ENOTDIR:
      return Unlinked::Missing;
    case EISDIR:
      return Unlinked::Directory;
    default:
      throw_errno();
  }
}

sysinfo::disk::Drive SystemFileSystem::get_drive(const std::filesystem::path& path) const {
  return sysinfo::get_drive(path);
}

namespace {

// Since Linux 5.8 syncfs reports the write-back failures of the whole file
// system; before, it reported none, and a sync that cannot fail is of no use
// to one who must know.
bool syncfs_reports_failures() noexcept {
  struct utsname name {};
  if (::uname(&name) != 0) return false;
  unsigned major = 0;
  unsigned minor = 0;
  if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return false;
  return major > 5 || (major == 5 && minor >= 8);
}

class SystemFileSystemHandle final : public FileSystemHandle {
 public:
  SystemFileSystemHandle(Fd fd, FileSystemType type) : fd_(std::move(fd)), type_(type) {}

  FileSystemType type() const noexcept override { return type_; }

  int sync() noexcept override {
    static const bool reports = syncfs_reports_failures();
    if (!reports) return ENOTSUP;
    return ::syncfs(fd_.get()) == 0 ? 0 : errno;
  }

 private:
  Fd fd_;
  const FileSystemType type_;
};

struct KnownType {
  FileSystemType type;
  std::string_view name;
  bool sync_writes_back_every_file;
};

// The types named in log lines, and the few whose sync of the whole file
// system is trusted in place of each file's fdatasync (see the header).
// Adding one to the trusted is a durability decision: its sync of the whole
// file system must write back every dirty page, commit the metadata needed
// to read them and flush the disk's write cache, as its fdatasync does, and
// report write-back failures. An untrusted type only costs speed.
constexpr KnownType kKnownTypes[] = {
    {EXT4_SUPER_MAGIC, "ext2/ext3/ext4", true},  // one magic for all three
    {XFS_SUPER_MAGIC, "xfs", true},
    {BTRFS_SUPER_MAGIC, "btrfs", true},
    {F2FS_SUPER_MAGIC, "f2fs", true},
    {TMPFS_MAGIC, "tmpfs", true},
    {RAMFS_MAGIC, "ramfs", true},
    {FUSE_SUPER_MAGIC, "fuse", false},
    {NFS_SUPER_MAGIC, "nfs", false},
    {SMB_SUPER_MAGIC, "smb", false},
    {CIFS_SUPER_MAGIC, "cifs", false},
    {SMB2_SUPER_MAGIC, "smb2", false},
    {V9FS_MAGIC, "9p", false},
    {OVERLAYFS_SUPER_MAGIC, "overlayfs", false},
    {ECRYPTFS_SUPER_MAGIC, "ecryptfs", false},
    {MSDOS_SUPER_MAGIC, "vfat/msdos", false},
    {EXFAT_SUPER_MAGIC, "exfat", false},
};

const KnownType* known_type(FileSystemType type) noexcept {
  for (const KnownType& known : kKnownTypes) {
    if (known.type == type) return &known;
  }
  return nullptr;
}

}  // namespace

bool sync_writes_back_every_file(FileSystemType type) noexcept {
  const KnownType* known = known_type(type);
  return known != nullptr && known->sync_writes_back_every_file;
}

std::string_view file_system_type_name(FileSystemType type) noexcept {
  const KnownType* known = known_type(type);
  return known != nullptr ? known->name : "unknown";
}

std::unique_ptr<FileSystemHandle> FileSystem::open_file_system(const std::filesystem::path& dir) const {
  const int fd = retry_on_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) throw_errno();
  Fd owned(fd);
  struct statfs st {};
  if (retry_on_eintr([&] { return ::fstatfs(owned.get(), &st); }) != 0) throw_errno();
  // f_type is a signed word: through its own width's unsigned type the magic
  // keeps its bits where the word is 32 bits wide.
  using Word = std::make_unsigned_t<decltype(st.f_type)>;
  const auto type = static_cast<FileSystemType>(static_cast<Word>(st.f_type));
  return std::make_unique<SystemFileSystemHandle>(std::move(owned), type);
}

const FileSystem& system_file_system() noexcept {
  // Never destroyed: an engine thread may still write a file while the host
  // process exits and runs the destructors of statics.
  static const SystemFileSystem* const file_system = new SystemFileSystem;
  return *file_system;
}

}  // namespace tessaron_fs
