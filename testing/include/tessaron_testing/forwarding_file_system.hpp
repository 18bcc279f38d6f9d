// Bases for test file systems that change one thing: every call is passed on
// to the system's file system (or to the file or the file-system handle it
// opened), so a test overrides only what it alters (a write recorded, a write
// lost, an open refused, a sync of the file system held).
//
// Thread rule: as the file system and files they forward to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <sys/types.h>

#include "fs/file_system.hpp"

namespace tessaron_testing {

// A file that passes every call on to `inner`.
class ForwardingFile : public tessaron_fs::File {
 public:
  explicit ForwardingFile(std::unique_ptr<tessaron_fs::File> inner) : inner_(std::move(inner)) {}

  const std::filesystem::path& path() const noexcept override { return inner_->path(); }
  void write_at(std::uint64_t offset, const void* data, std::size_t size) override {
    inner_->write_at(offset, data, size);
  }
  using tessaron_fs::File::write_at;
  void sync_data() override { inner_->sync_data(); }
  void sync() override { inner_->sync(); }
  void set_len(std::uint64_t size) override { inner_->set_len(size); }
  std::uint64_t size() override { return inner_->size(); }
  void set_permissions(mode_t mode) override { inner_->set_permissions(mode); }
  void close() override { inner_->close(); }

 protected:
  tessaron_fs::File& inner() { return *inner_; }

 private:
  std::unique_ptr<tessaron_fs::File> inner_;
};

// A handle on a whole file system that passes every call on to `inner`.
class ForwardingFileSystemHandle : public tessaron_fs::FileSystemHandle {
 public:
  explicit ForwardingFileSystemHandle(std::unique_ptr<tessaron_fs::FileSystemHandle> inner)
      : inner_(std::move(inner)) {}

  tessaron_fs::FileSystemType type() const noexcept override { return inner_->type(); }
  int sync() noexcept override { return inner_->sync(); }

 protected:
  tessaron_fs::FileSystemHandle& inner() { return *inner_; }

 private:
  std::unique_ptr<tessaron_fs::FileSystemHandle> inner_;
};

// A file system that passes every call on to the system's file system.
class ForwardingFileSystem : public tessaron_fs::FileSystem {
 public:
  std::unique_ptr<tessaron_fs::File> open(const std::filesystem::path& path,
                                          tessaron_fs::OpenMode mode) const override {
    return base().open(path, mode);
  }
  std::optional<tessaron_fs::FileStatus> status(const std::filesystem::path& path) const override {
    return base().status(path);
  }
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) const override {
    base().rename(from, to);
  }
  void unlink(const std::filesystem::path& path) const override { base().unlink(path); }
  void create_directories(const std::filesystem::path& path) const override { base().create_directories(path); }
  void sync_directory(const std::filesystem::path& dir) const override { base().sync_directory(dir); }
  sysinfo::disk::Drive get_drive(const std::filesystem::path& path) const override { return base().get_drive(path); }
  std::unique_ptr<tessaron_fs::File> open_owned(const std::filesystem::path& dir, const std::filesystem::path& relative,
                                                tessaron_fs::OpenMode mode) const override {
    return base().open_owned(dir, relative, mode);
  }
  void create_directories_owned(const std::filesystem::path& dir,
                                const std::filesystem::path& relative) const override {
    base().create_directories_owned(dir, relative);
  }
  std::optional<tessaron_fs::FileStatus> status_no_follow(const std::filesystem::path& dir,
                                                          const std::filesystem::path& relative) const override {
    return base().status_no_follow(dir, relative);
  }
  tessaron_fs::Unlinked unlink_no_follow(const std::filesystem::path& dir,
                                         const std::filesystem::path& relative) const override {
    return base().unlink_no_follow(dir, relative);
  }

 protected:
  static const tessaron_fs::FileSystem& base() { return tessaron_fs::system_file_system(); }
};

}  // namespace tessaron_testing
