/*
 * Wraps another file system and makes chosen calls fail, so that tests reach error paths without a
 * broken disk. Operations on it and on the files it opens are counted by kind and checked in
 * `enter` before they are passed on, so a failure injected there leaves the wrapped object
 * untouched, save that a failed close releases the file. Writes then pass a byte budget, which may
 * let part of one through. Files and handles refer back to this object for counts and faults, so
 * it must outlive them; one mutex guards that state and is not held during the wrapped call.
 */
#include "tessaron_testing/fault_injecting_file_system.hpp"

#include <algorithm>
#include <utility>

#include "tessaron_error/failure.hpp"

namespace tessaron_testing {
namespace {

// The same index serves the call counts and the faults, so each kind of operation has one of both.
std::size_t index_of(FsOp op) { return static_cast<std::size_t>(op); }

}  // namespace

// A file of the wrapped file system whose calls pass the injector first.
class FaultInjectingFileSystem::InjectedFile final : public tessaron_fs::File {
 public:
  InjectedFile(const FaultInjectingFileSystem& owner, std::unique_ptr<tessaron_fs::File> base)
      : owner_(owner), base_(std::move(base)) {}

  const std::filesystem::path& path() const noexcept override { return base_->path(); }

  void write_at(std::uint64_t offset, const void* data, std::size_t size) override {
    // A fault on the call's number throws here, before a byte is written or taken from the budget.
    owner_.enter(FsOp::WriteAt);
    std::optional<int> error;
    const std::size_t allowed = owner_.admit_write(size, error);
    // Behaves like a disk that fills up: what still fits is written, then the error follows. With
    // 100 bytes of budget left, a write of 150 puts down 100 and throws.
    if (allowed > 0) base_->write_at(offset, data, allowed);
    if (error) throw tessaron_error::io_error(*error);
  }
  void sync_data() override {
    owner_.enter(FsOp::SyncData);
    base_->sync_data();
  }
  void sync() override {
    owner_.enter(FsOp::Sync);
    base_->sync();
  }
  void set_len(std::uint64_t size) override {
    owner_.enter(FsOp::SetLen);
    base_->set_len(size);
  }
  std::uint64_t size() override {
    owner_.enter(FsOp::Size);
    return base_->size();
  }
  void set_permissions(mode_t mode) override {
    owner_.enter(FsOp::SetPermissions);
    base_->set_permissions(mode);
  }
  // After an injected failure `base_` is null, so the object may then only be destroyed.
  void close() override {
    try {
      owner_.enter(FsOp::Close);
    } catch (...) {
      // A failed close still releases the descriptor, as close(2) does.
      base_.reset();
      throw;
    }
    base_->close();
  }

 private:
  const FaultInjectingFileSystem& owner_;
  std::unique_ptr<tessaron_fs::File> base_;
};

// A handle whose type can be replaced and whose `sync` follows the fault set for SyncData.
class FaultInjectingFileSystem::InjectedHandle final : public tessaron_fs::FileSystemHandle {
 public:
  InjectedHandle(const FaultInjectingFileSystem& owner, std::unique_ptr<tessaron_fs::FileSystemHandle> base)
      : owner_(owner), base_(std::move(base)) {}

  tessaron_fs::FileSystemType type() const noexcept override {
    // Looked up at each call, so a type presented later also shows in handles already open.
    return owner_.presented_type().value_or(base_->type());
  }

  int sync() noexcept override {
    // Only looks at the fault without counting a call, so later SyncData calls keep their numbers.
    // The error is returned because this method is noexcept.
    if (const int error = owner_.pending_sync_data_error()) return error;
    return base_->sync();
  }

 private:
  const FaultInjectingFileSystem& owner_;
  std::unique_ptr<tessaron_fs::FileSystemHandle> base_;
};

FaultInjectingFileSystem::FaultInjectingFileSystem(const tessaron_fs::FileSystem& base) : base_(base) {}

int FaultInjectingFileSystem::pending_sync_data_error() const {
  std::lock_guard lock(mu_);
  const std::optional<Fault>& fault = faults_[index_of(FsOp::SyncData)];
  if (!fault) return 0;
  // A repeating fault is pending as soon as it is set, even before its first call comes. A single
  // one is pending until its call has gone by: with `first` at 5, it is at 4 calls and no longer
  // at 5.
  return fault->repeat || calls_[index_of(FsOp::SyncData)] < fault->first ? fault->error : 0;
}

std::optional<tessaron_fs::FileSystemType> FaultInjectingFileSystem::presented_type() const {
  std::lock_guard lock(mu_);
  return presented_type_;
}

void FaultInjectingFileSystem::present_file_system_type(tessaron_fs::FileSystemType type) {
  std::lock_guard lock(mu_);
  presented_type_ = type;
}

std::unique_ptr<tessaron_fs::FileSystemHandle> FaultInjectingFileSystem::open_file_system(
    const std::filesystem::path& dir) const {
  return std::make_unique<InjectedHandle>(*this, base_.open_file_system(dir));
}

void FaultInjectingFileSystem::fail_nth(FsOp op, std::uint64_t nth, int error) {
  std::lock_guard lock(mu_);
  // `nth` counts from now: after 7 calls, 2 makes call 9 fail. Zero is taken as 1, since call 7 is
  // already past. An earlier fault for the same operation is replaced.
  faults_[index_of(op)] = Fault{calls_[index_of(op)] + std::max<std::uint64_t>(nth, 1), false, error};
}

void FaultInjectingFileSystem::fail_from(FsOp op, std::uint64_t nth, int error) {
  std::lock_guard lock(mu_);
  // Counted from now as well, but call `first` and those after it fail until the fault is cleared
  // or replaced.
  faults_[index_of(op)] = Fault{calls_[index_of(op)] + std::max<std::uint64_t>(nth, 1), true, error};
}

void FaultInjectingFileSystem::fail_writes_after(std::uint64_t bytes, int error) {
  std::lock_guard lock(mu_);
  // One budget for all files opened through this object, counted from now; setting it again starts
  // afresh.
  write_budget_ = bytes;
  write_error_ = error;
}

void FaultInjectingFileSystem::clear_faults() {
  std::lock_guard lock(mu_);
  // The call counts and the presented type stay as they are.
  faults_ = {};
  write_budget_.reset();
}

std::uint64_t FaultInjectingFileSystem::calls(FsOp op) const {
  std::lock_guard lock(mu_);
  return calls_[index_of(op)];
}

void FaultInjectingFileSystem::enter(FsOp op) const {
  // Carried out of the locked block so that the throw comes after the mutex is released. Zero
  // stands for no fault.
  int error = 0;
  {
    std::lock_guard lock(mu_);
    // Counted before the check, so a failed call has its number too and a retry moves past a
    // single fault.
    const std::uint64_t call = ++calls_[index_of(op)];
    const std::optional<Fault>& fault = faults_[index_of(op)];
    if (fault && (call == fault->first || (fault->repeat && call > fault->first))) error = fault->error;
  }
  if (error != 0) throw tessaron_error::io_error(error);
}

// Returns how many bytes may be written and sets `error` only when that is not all of them. The
// caller writes those bytes first and throws afterwards.
std::size_t FaultInjectingFileSystem::admit_write(std::size_t size, std::optional<int>& error) const {
  std::lock_guard lock(mu_);
  if (!write_budget_) return size;
  // A write that uses up the budget exactly still succeeds; the next one that is not empty gets 0
  // bytes and the error.
  if (size <= *write_budget_) {
    *write_budget_ -= size;
    return size;
  }
  const auto allowed = static_cast<std::size_t>(*write_budget_);
  *write_budget_ = 0;
  error = write_error_;
  return allowed;
}

std::unique_ptr<tessaron_fs::File> FaultInjectingFileSystem::open(const std::filesystem::path& path,
                                                                  tessaron_fs::OpenMode mode) const {
  enter(FsOp::Open);
  // Wrapped so that the calls made on the file itself pass the injector too.
  return std::make_unique<InjectedFile>(*this, base_.open(path, mode));
}

std::optional<tessaron_fs::FileStatus> FaultInjectingFileSystem::status(const std::filesystem::path& path) const {
  enter(FsOp::Status);
  return base_.status(path);
}

void FaultInjectingFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
  enter(FsOp::Rename);
  base_.rename(from, to);
}

void FaultInjectingFileSystem::unlink(const std::filesystem::path& path) const {
  enter(FsOp::Unlink);
  base_.unlink(path);
}

void FaultInjectingFileSystem::create_directories(const std::filesystem::path& path) const {
  enter(FsOp::CreateDirectories);
  base_.create_directories(path);
}

void FaultInjectingFileSystem::sync_directory(const std::filesystem::path& dir) const {
  enter(FsOp::SyncDirectory);
  base_.sync_directory(dir);
}

sysinfo::disk::Drive FaultInjectingFileSystem::get_drive(const std::filesystem::path& path) const {
  enter(FsOp::GetDrive);
  return base_.get_drive(path);
}

std::unique_ptr<tessaron_fs::File> FaultInjectingFileSystem::open_owned(const std::filesystem::path& dir,
                                                                        const std::filesystem::path& relative,
                                                                        tessaron_fs::OpenMode mode) const {
  // Shares its count and its fault with `open`, so failing the third open covers both ways of
  // opening, in whatever mix they are called.
  enter(FsOp::Open);
  return std::make_unique<InjectedFile>(*this, base_.open_owned(dir, relative, mode));
}

void FaultInjectingFileSystem::create_directories_owned(const std::filesystem::path& dir,
                                                        const std::filesystem::path& relative) const {
  enter(FsOp::CreateDirectories);
  base_.create_directories_owned(dir, relative);
}

std::optional<tessaron_fs::FileStatus> FaultInjectingFileSystem::status_no_follow(
    const std::filesystem::path& dir, const std::filesystem::path& relative) const {
  // Counted together with `status`, though links are treated differently.
  enter(FsOp::Status);
  return base_.status_no_follow(dir, relative);
}

tessaron_fs::Unlinked FaultInjectingFileSystem::unlink_no_follow(const std::filesystem::path& dir,
                                                                 const std::filesystem::path& relative) const {
  enter(FsOp::Unlink);
  return base_.unlink_no_follow(dir, relative);
}

}  // namespace tessaron_testing
