#include "corvane_tessaron/install_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include "absolute_path/absolute_path.hpp"
#include "file_lock/file_lock.hpp"
#include "tessaron/application_info.hpp"
#include "tessaron/application_lock.hpp"
#include "tessaron/patch/disk.hpp"
#include "tessaron/saves_owner.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_error/result_ext.hpp"

namespace corvane_tessaron::application_manager {
namespace {

namespace fs = std::filesystem;
using tessaron::application_info::ApplicationInfo;

constexpr std::string_view kExamineOp = "corvane_tessaron::install_directory";

// The ASCII word class, the space and the hyphen. A byte filter gives the
// same result on UTF-8 text as a character filter: every byte of a non-ASCII
// character is at least 0x80 and goes.
bool kept(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ' ' ||
         c == '-';
}

// `text` without the blanks at its ends. The space is the one blank that
// cleaning keeps.
void trim_blanks(std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  text.erase(text.find_last_not_of(' ') + 1);
  text.erase(0, first);
}

std::string trimmed_clean_name(std::string_view text) {
  std::string out = clean_name(text);
  trim_blanks(out);
  return out;
}

// Whether a directory's entry is something an uninstall leaves behind.
bool left_by_uninstall(const fs::directory_entry& entry) {
  const fs::path name = entry.path().filename();
  std::error_code ec;
  // "content" keeps the user's saves; it may be a link the user made to keep
  // them on another drive.
  if (name == tessaron::patch::disk::kContentDir) return fs::is_directory(entry.path(), ec);
  // The lock file of an operation that ended without releasing it, and the
  // note of whose the saves are.
  if (name == tessaron::application_lock::kLockFileName || name == tessaron::saves_owner::kSavesOwnerFileName) {
    return entry.is_regular_file(ec) && !entry.is_symlink(ec);
  }
  return false;
}

// `text` cut to at most `max_bytes`, at a character boundary of its UTF-8.
void cut_to(std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

// What the disk says of `dir` for a new record of the branch.
enum class Look {
  Free,   // nothing there, or only what an uninstall leaves
  Own,    // the branch's own record is there
  Taken,  // anything else
};

Look look_at(const fs::path& dir, std::string_view application_id, std::string_view branch_id) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Look::Free;
    tessaron_error::throw_io_with_path(errno, kExamineOp, dir);
  }
  if (!S_ISDIR(st.st_mode)) return Look::Taken;
  switch (tessaron::application_info::directory_owner(absolute_path::AbsolutePath::with_path(dir), application_id,
                                                      branch_id)) {
    case tessaron::application_info::DirectoryOwner::TheBranch: return Look::Own;
    case tessaron::application_info::DirectoryOwner::Another: return Look::Taken;
    case tessaron::application_info::DirectoryOwner::Nobody: break;
  }
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  for (const fs::directory_iterator end; !ec && entries != end; entries.increment(ec)) {
    if (!left_by_uninstall(*entries)) return Look::Taken;
  }
  if (ec) return Look::Taken;
  // Another application's saves are not this one's to install beside.
  const auto saves = tessaron::saves_owner::saves_owner(absolute_path::AbsolutePath::with_path(dir), application_id);
  return saves == tessaron::saves_owner::Saves::Another ? Look::Taken : Look::Free;
}

// What one attempt to claim a candidate came to.
enum class Claim {
  Claimed,  // the record of the branch is in it
  Passed,   // another's, or being claimed or worked on by another
  Refused,  // the disk refused to make or lock it
};

Claim try_claim(const fs::path& dir, const ApplicationInfo& record) {
  const bool made = ::mkdir(dir.c_str(), 0777) == 0;
  if (!made) {
    if (errno != EEXIST) return Claim::Refused;
    // Looked at before locking, so that a directory that is not free is
    // passed over without a lock file ever appearing in it.
    if (look_at(dir, record.application_id, record.branch_id) == Look::Taken) return Claim::Passed;
  }
  std::optional<file_lock::FileLock> lock;
  try {
    lock.emplace(absolute_path::AbsolutePath::with_path(dir / tessaron::application_lock::kLockFileName));
  } catch (const tessaron_error::Error& e) {
    // Not empty when another engine holds the lock in it: then it stays.
    if (made) (void)::rmdir(dir.c_str());
    const auto* io = e.as<tessaron_error::IoFailure>();
    return io != nullptr && io->raw_os_error() == EWOULDBLOCK ? Claim::Passed : Claim::Refused;
  }
  // Another engine may have claimed it between the look above and the lock.
  switch (look_at(dir, record.application_id, record.branch_id)) {
    case Look::Taken: return Claim::Passed;
    case Look::Own: return Claim::Claimed;
    case Look::Free: break;
  }
  ApplicationInfo claimed = record;
  claimed.install_path = dir.string();
  try {
    claimed.save();
  } catch (...) {
    lock.reset();
    if (made) (void)::rmdir(dir.c_str());
    throw;
  }
  return Claim::Claimed;
}

// The candidates for a new record's directory below `install_path`, in
// order: the install directory, then its name followed by " (2)", " (3)",
// ..., the name cut before the number so that it still fits; the first for
// which `take` holds.
// Throws: as `install_directory`.
// Ends: only so many records and directory entries can stand in the way, and
// a candidate that does not exist yet is taken.
std::string first_candidate(std::string_view install_path, std::string_view application_name,
                            std::string_view application_id, std::string_view branch_id,
                            const std::function<bool(const std::string&)>& take) {
  const std::string first = install_directory(install_path, application_name, application_id, branch_id);
  if (take(first)) return first;
  for (std::uint64_t n = 2;; ++n) {
    const std::string number = " (" + std::to_string(n) + ")";
    const std::string name =
        install_directory_name(application_name, application_id, branch_id, kMaxNameBytes - number.size()) + number;
    const std::string candidate = (fs::path(install_path) / name).string();
    if (take(candidate)) return candidate;
  }
}

}  // namespace

std::string clean_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (kept(c)) out += c;
  }
  return out;
}

void check_install_path(std::string_view install_path) {
  if (install_path.find('\0') == std::string_view::npos) return;
  throw tessaron_error::Error(tessaron_error::TessaronError::ApplicationInfoSaveFailed(
      "install_path holds a NUL character: " + tessaron_error::debug_text::quote(install_path)));
}

void check_new_install_path(std::string_view install_path) {
  if (install_path.starts_with('/')) return;
  throw tessaron_error::Error(tessaron_error::TessaronError::ApplicationInfoSaveFailed(
      "install_path is not absolute: " + tessaron_error::debug_text::quote(install_path)));
}

std::string install_directory_name(std::string_view application_name, std::string_view application_id,
                                   std::string_view branch_id, std::size_t max_bytes) {
  // An empty name would make the install path itself the install directory,
  // where the start-up scan (one level down) never finds the record again; a
  // blank one is a directory the user can neither see nor type.
  std::string name = trimmed_clean_name(application_name);
  if (name.empty()) name = trimmed_clean_name(application_id);
  if (name.empty()) return name;
  std::string suffix;
  if (application_id != branch_id) {
    const std::string branch = trimmed_clean_name(branch_id);
    if (!branch.empty()) suffix = " - " + branch;
  }
  // The suffix tells the branches of one application apart: the name gives
  // way first.
  cut_to(suffix, max_bytes);
  cut_to(name, max_bytes - suffix.size());
  trim_blanks(name);
  name += suffix;
  trim_blanks(name);  // a suffix that took the whole room begins with one
  return name;
}

std::string install_directory(std::string_view install_path, std::string_view application_name,
                              std::string_view application_id, std::string_view branch_id) {
  const std::string name = install_directory_name(application_name, application_id, branch_id);
  if (name.empty()) {
    namespace debug_text = tessaron_error::debug_text;
    throw tessaron_error::Error(tessaron_error::TessaronError::ApplicationInfoSaveFailed(
        "no install directory name can be made from application_name=" + debug_text::quote(application_name) +
        " application_id=" + debug_text::quote(application_id)));
  }
  return (std::filesystem::path(install_path) / name).string();
}

bool may_take_directory(const fs::path& dir, std::string_view application_id, std::string_view branch_id) {
  if (!dir.native().starts_with('/')) return true;
  return look_at(dir, application_id, branch_id) != Look::Taken;
}

bool same_directory(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const auto resolved = [](const std::string& text) -> std::optional<absolute_path::AbsolutePath> {
    if (!text.starts_with('/') || text.find('\0') != std::string::npos) return std::nullopt;
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(text, ec);
    return absolute_path::AbsolutePath::with_path(ec ? fs::path(text) : canonical);
  };
  const auto first = resolved(a);
  const auto second = resolved(b);
  return first && second && *first == *second;
}

std::string new_install_directory(std::string_view install_path, std::string_view application_name,
                                  std::string_view application_id, std::string_view branch_id,
                                  const std::function<bool(const std::string& dir)>& claimed) {
  return first_candidate(install_path, application_name, application_id, branch_id, [&](const std::string& candidate) {
    return !claimed(candidate) && may_take_directory(candidate, application_id, branch_id);
  });
}

std::string claim_install_directory(std::string_view install_path, const ApplicationInfo& record,
                                    const std::function<bool(const std::string& dir)>& claimed) {
  check_new_install_path(install_path);
  // Refused before the disk is touched when no name can be made.
  (void)install_directory(install_path, record.name, record.application_id, record.branch_id);
  // A failure shows as a refused claim of the first candidate.
  std::error_code ec;
  fs::create_directories(fs::path(install_path), ec);
  const auto take = [&](const std::string& candidate) {
    if (claimed(candidate)) return false;
    switch (try_claim(candidate, record)) {
      case Claim::Claimed: return true;
      case Claim::Passed: return false;
      case Claim::Refused: break;
    }
    return may_take_directory(candidate, record.application_id, record.branch_id);
  };
  return first_candidate(install_path, record.name, record.application_id, record.branch_id, take);
}

}  // namespace corvane_tessaron::application_manager
