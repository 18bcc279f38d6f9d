#include "fs/file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "fs/fd.hpp"
#include "tessaron_error/failure.hpp"

namespace tessaron_fs {
namespace {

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

sysinfo::disk::Drive SystemFileSystem::get_drive(const std::filesystem::path& path) const {
  return sysinfo::get_drive(path);
}

const FileSystem& system_file_system() noexcept {
  static const SystemFileSystem file_system;
  return file_system;
}

}  // namespace tessaron_fs
