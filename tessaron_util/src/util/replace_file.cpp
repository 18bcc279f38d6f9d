#include "tessaron/util/replace_file.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fs/file_system.hpp"
#include "tessaron_error/failure.hpp"
#include "thread_utils/mutex.hpp"

namespace tessaron::util {
namespace {

constexpr std::string_view kTemporaryMarker = ".tmp-";

std::atomic<unsigned> g_temp_counter{0};

// The temporary files this process is writing now: a replacement running in
// another thread must never take one of them for a leftover.
struct ClaimedPaths {
  thread_utils::Mutex mu;
  std::set<std::filesystem::path> paths GUARDED_BY(mu);
};

// Process-wide and never destroyed: an engine thread may still be replacing a
// file while the host process exits and runs the destructors of statics.
ClaimedPaths& claimed_paths() {
  static auto* claimed = new ClaimedPaths;
  return *claimed;
}

// Claims a temporary file's path for the life of the value.
class Claim {
 public:
  explicit Claim(std::filesystem::path path) : path_(std::move(path)) {
    ClaimedPaths& claimed = claimed_paths();
    const thread_utils::MutexLock lock(claimed.mu);
    claimed.paths.insert(path_);
  }
  ~Claim() {
    ClaimedPaths& claimed = claimed_paths();
    const thread_utils::MutexLock lock(claimed.mu);
    claimed.paths.erase(path_);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

bool is_claimed(const std::filesystem::path& path) {
  ClaimedPaths& claimed = claimed_paths();
  const thread_utils::MutexLock lock(claimed.mu);
  return claimed.paths.contains(path);
}

struct Temp {
  std::unique_ptr<Claim> claim;
  std::unique_ptr<tessaron_fs::File> file;
  const std::filesystem::path& path() const noexcept { return claim->path(); }
};

bool is_os_error(const tessaron_error::Error& e, int error) {
  const auto* io = e.as<tessaron_error::IoFailure>();
  return io != nullptr && io->raw_os_error() == error;
}

// A decimal number of at most 19 digits, nothing else.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Whether the process `pid` is gone for sure. One that exists, or that we
// may not signal, is alive: its temporary may still be written.
bool process_is_gone(std::uint64_t pid) {
  if (pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return true;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes the temporaries of `target` that no replacement is writing any
// more: those of processes that are gone (killed in the middle of a
// replacement, say), and those of this process's id that it is not writing
// (left by an earlier process that had the same id). A directory that cannot
// be listed, or a file that cannot be removed, is left for the next time.
void remove_stale_temporaries(const tessaron_fs::FileSystem& fs, const std::filesystem::path& target) {
  const std::filesystem::path dir = target.parent_path();
  const std::string target_name = target.filename().string();
  std::vector<std::filesystem::path> stale;
  {
    DIR* stream = ::opendir(dir.empty() ? "." : dir.c_str());
    if (stream == nullptr) return;
    const auto own = static_cast<std::uint64_t>(::getpid());
    while (const dirent* entry = ::readdir(stream)) {
      const std::optional<std::uint64_t> owner = temporary_owner(entry->d_name, target_name);
      if (!owner) continue;
      const std::filesystem::path path = dir / entry->d_name;
      if (*owner == own ? !is_claimed(path) : process_is_gone(*owner)) stale.push_back(path);
    }
    ::closedir(stream);
  }
  for (const std::filesystem::path& path : stale) {
    try {
      fs.unlink(path);
    } catch (const tessaron_error::Error&) {
      // Gone meanwhile, or not ours to remove: the replacement goes on.
    }
  }
}

// Creates the temporary file beside `target`, under a name nobody else holds.
Temp create_temp(const tessaron_fs::FileSystem& fs, const std::filesystem::path& target) {
  const std::filesystem::path dir = target.parent_path();
  const std::string base =
      "." + target.filename().string() + std::string(kTemporaryMarker) + std::to_string(::getpid()) + "-";
  for (int attempt = 0;; ++attempt) {
    // Claimed before it exists, so that no other thread's clean-up sees it
    // unclaimed.
    auto claim = std::make_unique<Claim>(dir / (base + std::to_string(g_temp_counter.fetch_add(1))));
    try {
      std::unique_ptr<tessaron_fs::File> file = fs.open(claim->path(), tessaron_fs::OpenMode::CreateNew);
      return Temp{std::move(claim), std::move(file)};
    } catch (const tessaron_error::Error& e) {
      // Left behind by a process that had our id before us: take another name.
      if (!is_os_error(e, EEXIST) || attempt == 999) throw;
    }
  }
}

// The permission bits of the file at `target`; none when it is missing or
// cannot be asked (the new file then keeps the plain create mode).
std::optional<mode_t> permissions_of(const tessaron_fs::FileSystem& fs, const std::filesystem::path& target) {
  try {
    if (const std::optional<tessaron_fs::FileStatus> status = fs.status(target)) return status->mode & 07777;
  } catch (const tessaron_error::Error&) {
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> temporary_owner(std::string_view name, std::string_view target_name) noexcept {
  if (!name.starts_with('.')) return std::nullopt;
  name.remove_prefix(1);
  if (!name.starts_with(target_name)) return std::nullopt;
  name.remove_prefix(target_name.size());
  if (!name.starts_with(kTemporaryMarker)) return std::nullopt;
  name.remove_prefix(kTemporaryMarker.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || !parse_decimal(name.substr(dash + 1))) return std::nullopt;
  return parse_decimal(name.substr(0, dash));
}

void replace_file(const tessaron_fs::FileSystem& fs, const std::filesystem::path& target,
                  std::string_view bytes) {
  remove_stale_temporaries(fs, target);
  Temp temp = create_temp(fs, target);
  try {
    if (const std::optional<mode_t> mode = permissions_of(fs, target)) temp.file->set_permissions(*mode);
    temp.file->write_at(0, bytes);
    temp.file->sync();
    temp.file->close();
    fs.rename(temp.path(), target);
  } catch (...) {
    temp.file.reset();
    try {
      fs.unlink(temp.path());
    } catch (const tessaron_error::Error&) {
      // The failure that brought us here is the one to report.
    }
    throw;
  }
  fs.sync_directory(target.parent_path());
}

void replace_file(const std::filesystem::path& target, std::string_view bytes) {
  replace_file(tessaron_fs::system_file_system(), target, bytes);
}

}  // namespace tessaron::util
