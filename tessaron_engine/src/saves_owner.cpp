/*
 * Keeps a note in an install directory of the application id its saves belong to. One function
 * writes or removes the note, depending on whether the content directory is there, and the other
 * compares it with a given id.
 */
#include "tessaron/saves_owner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tessaron/patch/disk.hpp"
#include "tessaron/util/json_utils.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::saves_owner");

namespace tessaron::saves_owner {
namespace {

using absolute_path::AbsolutePath;

bool present(const AbsolutePath& path) {
  struct stat st {};
  // With lstat a symbolic link counts as present even when its target is missing.
  return ::lstat(path.path().c_str(), &st) == 0;
}

std::string quoted(const AbsolutePath& path) {
  return tessaron_error::debug_text::quote(tessaron_error::debug_text::lossy_utf8(path.path().native()));
}

}  // namespace

Saves saves_owner(const AbsolutePath& dir, std::string_view application_id) {
  const AbsolutePath file = dir.join(std::string(kSavesOwnerFileName));
  struct stat st {};
  // Only a missing note or directory means unmarked; any other lstat failure goes on to the read
  // below.
  if (::lstat(file.path().c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return Saves::Unmarked;
  try {
    return util::json_utils::read<SavesOwner>(file).application_id == application_id ? Saves::TheApplications
                                                                                     : Saves::Another;
  } catch (const tessaron_error::Error&) {
    // A note that cannot be read is not claimed for this application.
    return Saves::Another;
  }
}

void leave_saves_owner(const AbsolutePath& dir, std::string_view application_id) {
  const AbsolutePath file = dir.join(std::string(kSavesOwnerFileName));
  if (!present(patch::disk::get_content_dir(dir))) {
    // Without content the note has no purpose; ENOENT means it was already gone.
    if (::unlink(file.path().c_str()) != 0 && errno != ENOENT) {
      TLOG_WARN("Failed to remove file. path={} error={}", quoted(file), tessaron_error::IoFailure(errno).debug());
    }
    return;
  }
  try {
    util::json_utils::write(file, SavesOwner{std::string(application_id)});
  } catch (const tessaron_error::Error& e) {
    // Failures are only logged and do not reach the caller.
    TLOG_WARN("Failed to write the saves owner. path={} error={}", quoted(file), e.failure().debug());
  }
}

}  // namespace tessaron::saves_owner
