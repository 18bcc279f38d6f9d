#include "tessaron/application_info.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "fs/file_system.hpp"
#include "tessaron/util/json_utils.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_error/result_ext.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron::application_info {
namespace {

using absolute_path::AbsolutePath;

// The operation label of a failed removal of the record's file.
constexpr std::string_view kDeleteOp = "tessaron::application_info:78";

// The record's own file. Refuses a relative install path, and one holding a
// NUL character, before anything on disk is touched: the system calls would
// cut the path at the NUL, so a record read from a tampered file could make
// `save` write, and `delete_` remove, a file anywhere on the machine.
AbsolutePath file_of(const ApplicationInfo& info) {
  const std::string& text = info.install_path;
  // A relative path is refused by `with_path` first; an absolute one with a
  // NUL is refused here, in this record's own words, before `with_path`
  // refuses it as well.
  if (text.starts_with('/') && text.find('\0') != std::string::npos) {
    throw tessaron_error::Error(tessaron_error::IoFailure(
        tessaron_error::IoFailure::Kind::InvalidInput,
        "install path holds a NUL character: " + tessaron_error::debug_text::quote(text)));
  }
  return ApplicationInfo::path(AbsolutePath::with_path(text));
}

}  // namespace

AbsolutePath ApplicationInfo::path(const AbsolutePath& dir) {
  return dir.join(std::string(kApplicationInfoFileName));
}

ApplicationInfo ApplicationInfo::load(const AbsolutePath& dir) {
  return util::json_utils::read<ApplicationInfo>(path(dir));
}

void ApplicationInfo::save() const { save(tessaron_fs::system_file_system()); }

void ApplicationInfo::save(const tessaron_fs::FileSystem& fs) const {
  // The writer replaces the file through a temporary file and a rename, so a
  // failure here never tears the record that is already on disk.
  util::json_utils::write(fs, file_of(*this), *this);
}

void ApplicationInfo::delete_() const {
  const AbsolutePath file = file_of(*this);
  if (::unlink(file.path().c_str()) != 0) {
    tessaron_error::throw_io_with_path(errno, kDeleteOp, file.path());
  }
}

void ApplicationInfo::mark_complete() noexcept {
  state = Complete{};
  repairing = false;
}

tessaron_journal::model::PatchIntent ApplicationInfo::get_patch_intent() const {
  return tessaron_journal::model::PatchIntent{
      application_id,
      branch_id,
      target_build_id,
      std::set<std::string>(target_manifest_ids.begin(), target_manifest_ids.end()),
  };
}

namespace {

// The record in `dir`, absent when there is no record file; throws the
// reader's failure for a file that is there and cannot be read as a record.
std::optional<ApplicationInfo> record_in(const AbsolutePath& dir) {
  const AbsolutePath file = ApplicationInfo::path(dir);
  struct stat st {};
  if (::lstat(file.path().c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
  return ApplicationInfo::load(dir);
}

}  // namespace

DirectoryOwner directory_owner(const AbsolutePath& dir, std::string_view application_id, std::string_view branch_id) {
  std::optional<ApplicationInfo> record;
  try {
    record = record_in(dir);
  } catch (const tessaron_error::Error&) {
    return DirectoryOwner::Another;
  }
  if (!record) return DirectoryOwner::Nobody;
  return record->application_id == application_id && record->branch_id == branch_id ? DirectoryOwner::TheBranch
                                                                                    : DirectoryOwner::Another;
}

std::optional<std::string> directory_refusal(const AbsolutePath& dir, std::string_view application_id,
                                             std::string_view branch_id) {
  namespace debug_text = tessaron_error::debug_text;
  const std::string where =
      "the install directory " + debug_text::quote(debug_text::lossy_utf8(dir.path().native())) + " holds ";
  std::optional<ApplicationInfo> record;
  try {
    record = record_in(dir);
  } catch (const tessaron_error::Error& e) {
    return where + "a record that cannot be read: " + e.display();
  }
  if (!record || (record->application_id == application_id && record->branch_id == branch_id)) return std::nullopt;
  return where + "the record of another application branch: application_id=" +
         debug_text::quote(record->application_id) + " branch_id=" + debug_text::quote(record->branch_id);
}

void check_directory_owner(const AbsolutePath& dir, std::string_view application_id, std::string_view branch_id) {
  if (std::optional<std::string> why = directory_refusal(dir, application_id, branch_id)) {
    throw tessaron_error::Error(tessaron_error::TessaronError::ApplicationInfoSaveFailed(std::move(*why)));
  }
}

bool is_application_dir(const AbsolutePath& dir) noexcept {
  struct stat st {};
  if (::stat(dir.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  try {
    return ::stat(ApplicationInfo::path(dir).path().c_str(), &st) == 0;
  } catch (...) {
    // Only an allocation failure can get here; not being able to look means no.
    return false;
  }
}

std::string debug_string(const ApplicationInfo& info) { return tessaron_json::debug_string(info); }

}  // namespace tessaron::application_info
