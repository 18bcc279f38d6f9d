#include "corvane_tessaron/install_directory.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include "absolute_path/absolute_path.hpp"
#include "tessaron/application_info.hpp"
#include "tessaron/application_lock.hpp"
#include "tessaron/patch/disk.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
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

// Whether `dir` holds a record of the branch.
bool holds_record_of(const fs::path& dir, std::string_view application_id, std::string_view branch_id) {
  try {
    const ApplicationInfo record = ApplicationInfo::load(absolute_path::AbsolutePath::with_path(dir));
    return record.application_id == application_id && record.branch_id == branch_id;
  } catch (const tessaron_error::Error&) {
    return false;  // no record, or one that cannot be read: nobody's to give away
  }
}

// Whether a directory's entry is something an uninstall leaves behind.
bool left_by_uninstall(const fs::directory_entry& entry) {
  const fs::path name = entry.path().filename();
  std::error_code ec;
  // "content" keeps the user's saves; it may be a link the user made to keep
  // them on another drive.
  if (name == tessaron::patch::disk::kContentDir) return fs::is_directory(entry.path(), ec);
  // The lock file of an operation that ended without releasing it.
  if (name == tessaron::application_lock::kLockFileName) return entry.is_regular_file(ec) && !entry.is_symlink(ec);
  return false;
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

std::string install_directory_name(std::string_view application_name, std::string_view application_id,
                                   std::string_view branch_id) {
  std::string name = clean_name(application_name);
  if (application_id != branch_id) {
    name += " - ";
    name += clean_name(branch_id);
  }
  // An empty name would make the install path itself the install directory,
  // where the start-up scan (one level down) never finds the record again.
  if (name.empty()) name = clean_name(application_id);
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
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    tessaron_error::throw_io_with_path(errno, kExamineOp, dir);
  }
  if (!S_ISDIR(st.st_mode)) return false;
  if (holds_record_of(dir, application_id, branch_id)) return true;
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  for (const fs::directory_iterator end; !ec && entries != end; entries.increment(ec)) {
    if (!left_by_uninstall(*entries)) return false;
  }
  return !ec;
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
  const std::string first = install_directory(install_path, application_name, application_id, branch_id);
  // Ends: only so many records and directory entries can stand in the way,
  // and a directory that cannot be examined ends it with a failure.
  for (std::uint64_t n = 1;; ++n) {
    const std::string candidate = n == 1 ? first : first + " (" + std::to_string(n) + ")";
    if (!claimed(candidate) && may_take_directory(candidate, application_id, branch_id)) return candidate;
  }
}

}  // namespace corvane_tessaron::application_manager
