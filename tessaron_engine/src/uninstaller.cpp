#include "tessaron/uninstaller.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fs/file_system.hpp"
#include "tessaron/application_info.hpp"
#include "tessaron/manifest/iterate_manifest_files.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron/patch/content_witness.hpp"
#include "tessaron/patch/plan_record.hpp"
#include "tessaron/patch/prior_patch.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron/saves_owner.hpp"
#include "tessaron/util/glob_patterns.hpp"
#include "tessaron/util/replace_file.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/result_ext.hpp"
#include "tessaron_journal/damaged_journal.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::uninstaller");

namespace tessaron::uninstaller {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using tessaron_error::Error;
using tessaron_error::TessaronError;
using tessaron_journal::journal::Journal;

// The operation a failed removal is annotated with.
constexpr std::string_view kRemoveOp = "tessaron::uninstaller:remove";

constexpr std::string_view kApplicationInfoFile = "application_info.json";
constexpr std::string_view kContentDir = "content";
constexpr std::string_view kDownloadingDir = "downloading";
constexpr std::string_view kIconFile = "icon.ico";
// What SQLite may leave beside the journal after a crash.
constexpr std::string_view kJournalSideSuffixes[] = {"-wal", "-shm", "-journal"};
// The files that are replaced atomically through a temporary file beside them
// (see tessaron/util/replace_file); the saves owner's note is written the
// same way, and a crash may leave its temporary file too.
constexpr std::string_view kAtomicallyReplaced[] = {kApplicationInfoFile, "MANIFEST", saves_owner::kSavesOwnerFileName,
                                                     patch::content_witness::kWitnessName};

// A path in its debug form: quoted, invalid UTF-8 shown as U+FFFD.
std::string quoted(const fs::path& path) {
  return tessaron_error::debug_text::quote(tessaron_error::debug_text::lossy_utf8(path.native()));
}

// The UTF-8 text of a path, invalid sequences replaced.
std::string text_of(const fs::path& path) { return tessaron_error::debug_text::lossy_utf8(path.native()); }

std::string os_error_debug(int error) { return tessaron_error::IoFailure(error).debug(); }

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void warn_file_not_removed(const fs::path& path, const std::string& error_debug) {
  TLOG_WARN("Failed to remove file. path={} error={}", quoted(path), error_debug);
}

void warn_outside(const fs::path& path, std::string_view reason) {
  TLOG_WARN("Not removing a path that leaves the install directory. path={} reason={}", quoted(path), reason);
}

// The first removal that failed with something still in place, kept to end
// the uninstall with: the files of the build that stay must not be reported
// as uninstalled, nor the record that knows them be removed. Each failure is
// logged as it comes; the uninstall goes on with the next file, so that one
// bad file does not keep the others.
class Failures {
 public:
  // Notes the failure `e` of removing `path`.
  void add(const fs::path& path, const Error& e) { add_named(path, tessaron_error::annotate(e, kRemoveOp, path)); }
  // Notes the failure `e` of removing `path`, which names the path already.
  void add_named(const fs::path& path, const Error& e) {
    warn_file_not_removed(path, e.failure().debug());
    if (!first_) first_ = e;
  }
  // Throws the first failure noted, if any.
  void raise_first() const {
    if (first_) tessaron_error::raise(*first_);
  }

 private:
  std::optional<Error> first_;
};

// The first symbolic link on the way from `content` to `relative` (the
// entry itself excepted), for the warning of a path that passes one.
fs::path link_on_the_way(const fs::path& content, const std::string& relative) {
  fs::path walked = content;
  const fs::path rel(relative);
  for (auto it = rel.begin(); it != rel.end() && std::next(it) != rel.end(); ++it) {
    walked /= *it;
    if (is_link(walked)) return walked;
  }
  return walked;
}

// Deletes the manifest's files below the content directory, one by one,
// never through a symbolic link: the file removed is the one below
// "content" whatever the links on the way say.
class ContentRemover {
 public:
  ContentRemover(fs::path content, const tessaron_fs::FileSystem& fs, Failures& failures)
      : content_(std::move(content)), fs_(fs), failures_(failures) {}

  // True when no file can be removed because "content" is a symbolic link:
  // whatever it points at is not the install's.
  bool content_is_link() const { return is_link(content_); }

  // Deletes content/`relative` as a file. A file that is not there is
  // logged unless `missing_is_fine`; a directory in its place stays, with a
  // warning; a failure to remove one that is there is noted in `failures`.
  void remove(const std::string& relative, bool missing_is_fine = false) const {
    const fs::path shown = content_ / relative;
    if (const auto reason = manifest::unsafe_file_path_reason(relative)) return warn_outside(shown, *reason);
    tessaron_fs::Unlinked outcome{};
    try {
      outcome = fs_.unlink_no_follow(content_, relative);
    } catch (const Error& e) {
      return failures_.add(shown, e);
    }
    switch (outcome) {
      case tessaron_fs::Unlinked::Removed: break;
      case tessaron_fs::Unlinked::Missing:
        if (!missing_is_fine) warn_file_not_removed(shown, os_error_debug(ENOENT));
        break;
      case tessaron_fs::Unlinked::Directory: warn_file_not_removed(shown, os_error_debug(EISDIR)); break;
      case tessaron_fs::Unlinked::BehindLink:
        warn_outside(shown, "the path passes through the symbolic link " + quoted(link_on_the_way(content_, relative)));
        break;
    }
  }

 private:
  fs::path content_;
  const tessaron_fs::FileSystem& fs_;
  Failures& failures_;
};

// The opening checks: the failure that makes D count as uninstalled already.
std::optional<Error> validate(const AbsolutePath& dir) {
  std::error_code ec;
  if (!fs::exists(dir.path(), ec)) return Error(TessaronError::PathNotFound(text_of(dir.path())));
  if (!dir.parent()) return Error(TessaronError::PathIsRoot(text_of(dir.path())));
  const fs::path info = dir.join(kApplicationInfoFile).path();
  if (!fs::exists(info, ec)) return Error(TessaronError::PathNotFound(text_of(info)));
  return std::nullopt;
}

// Saves the state of a begun uninstall into the record of `dir`, before
// anything is removed, so that a process killed half-way through leaves a
// record that does not load as complete.
void record_uninstall_begun(const AbsolutePath& dir) {
  application_info::ApplicationInfo record;
  try {
    record = application_info::ApplicationInfo::load(dir);
  } catch (const Error& e) {
    // Such a record does not load as complete after a restart either.
    TLOG_DEBUG("Not recording the uninstall in a record that cannot be read. error={}", e.failure().debug());
    return;
  }
  // Saved where it was found, whatever the file says.
  record.install_path = dir.path().native();
  record.state = application_info::Transition{patch::Stage::Uninstalling, 0, 0, 0, 0, 1, false};
  try {
    record.save();
  } catch (const Error& e) {
    TLOG_WARN("Failed to record the uninstall in the application info. path={} error={}",
              quoted(application_info::ApplicationInfo::path(dir).path()), e.failure().debug());
  }
}

void clear_journal(const AbsolutePath& dir) {
  if (!Journal::exists(dir)) return;
  std::optional<Journal> journal;
  try {
    journal.emplace(dir);
  } catch (const Error& e) {
    TLOG_WARN("Failed to open journal. error={}", e.failure().debug());
    return;
  }
  try {
    journal->clear();
  } catch (const Error& e) {
    TLOG_WARN("Failed to clear journal. error={}", e.failure().debug());
  }
}

void remove_directory_tree(const fs::path& path, Failures& failures) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) failures.add(path, tessaron_error::io_error(ec.value()));
}

// The branch of `application_id` that the record in `dir` names, or none when
// it cannot be read or names another application.
std::optional<std::string> recorded_branch(const AbsolutePath& dir, std::string_view application_id) {
  try {
    application_info::ApplicationInfo record = application_info::ApplicationInfo::load(dir);
    if (record.application_id == application_id) return std::move(record.branch_id);
  } catch (const Error& e) {
    TLOG_DEBUG("The record does not tell the installed branch. error={}", e.failure().debug());
  }
  return std::nullopt;
}

// The files a stopped patch's move may have placed in "content" (its journal
// tells, prior_patch.hpp); none when there is no journal, or a damaged one
// (wiped: nothing can be known of it any more), or one of another
// application or branch (put here from another install: its files are not
// this build's, and a file of the user's may stand at one of their paths).
// Throws: the journal's failure when it cannot be opened or read for another
// reason (a full disk, a directory or a symbolic link at its name): it is
// kept for a later run.
std::vector<std::string> files_a_stopped_move_placed(const AbsolutePath& dir, std::string_view application_id) {
  if (!Journal::exists(dir)) return {};
  try {
    Journal journal(dir);
    const patch::prior_patch::PriorPatch prior = patch::prior_patch::read_prior_patch(journal);
    const std::optional<std::string> branch = recorded_branch(dir, application_id);
    if (prior.of_another_install(application_id, branch)) {
      TLOG_WARN("The patch journal belongs to another install; nothing is removed on its account. prior={}",
                tessaron_journal::model::debug_string(*prior.intent));
      return {};
    }
    return patch::prior_patch::files_its_move_may_have_placed(prior, dir.join(kDownloadingDir),
                                                              tessaron_fs::system_file_system());
  } catch (const Error& e) {
    if (e.as<tessaron_journal::journal::DamagedJournal>() == nullptr) throw;
    TLOG_WARN("Failed to read the files a stopped patch placed. error={}", e.failure().debug());
    return {};
  }
}

void remove_content(const AbsolutePath& dir, const std::vector<std::string>& placed, const tessaron_fs::FileSystem& fs,
                    Failures& failures) {
  // Without "MANIFEST" nothing was ever installed here: whatever a stopped
  // first install moved in is all there is to remove.
  const AbsolutePath manifest_path = manifest::Manifest::path(dir);
  std::optional<manifest::Manifest> installed;
  try {
    installed = manifest::Manifest::read(manifest_path);
  } catch (const Error& e) {
    TLOG_WARN("Failed to read local manifest. error={}", e.failure().debug());
    // One that is there but cannot be read says nothing of what is user
    // data: nothing inside "content" is touched.
    if (exists_no_follow(manifest_path.path())) return;
  }
  const fs::path content = dir.join(kContentDir).path();
  if (installed && !installed->should_patch) {
    TLOG_DEBUG("Patching disabled. Removing entire content dir.");
    remove_directory_tree(content, failures);
    return;
  }
  util::GlobPatterns user_data;
  std::optional<manifest::FilesExcludingUserData> files;
  if (installed) {
    try {
      user_data = manifest::get_user_data_patterns(*installed);
      files.emplace(manifest::get_files_excluding_user_data_iterator(*installed));
    } catch (const Error& e) {
      TLOG_WARN("Failed to get removable paths. error={}", e.failure().debug());
      return;
    }
  }
  const ContentRemover remover(content, fs, failures);
  if (remover.content_is_link()) {
    return warn_outside(content, "the content directory is a symbolic link");
  }
  if (files) {
    for (const auto& entry : *files) remover.remove(entry.first);
  }
  // A stopped update may have moved files of its build in that "MANIFEST"
  // does not list; they are the build's as much as the listed ones. Never
  // user data, never a file the move did not reach.
  for (const std::string& path : placed) {
    if (user_data.is_match(path) || (installed && installed->files.contains(path))) continue;
    remover.remove(path, true);
  }
}

// Removes the engine's file `path`. Its absence is logged, or not at all
// when `missing_is_fine`; any other failure is noted in `failures`.
void remove_file(const fs::path& path, const tessaron_fs::FileSystem& fs, Failures& failures,
                 bool missing_is_fine = false) {
  try {
    fs.unlink(path);
  } catch (const Error& e) {
    const auto* io = e.as<tessaron_error::IoFailure>();
    if (io != nullptr && io->raw_os_error() == ENOENT) {
      if (!missing_is_fine) warn_file_not_removed(path, e.failure().debug());
      return;
    }
    failures.add(path, e);
  }
}

// Removes `path` when it is there; only a failure other than its absence is
// worth a warning. For what the engine may have left behind, which nothing
// reads: a failure is not worth the uninstall.
void remove_file_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) warn_file_not_removed(path, os_error_debug(errno));
}

// The engine's leftovers beside its files: SQLite's side files of a journal
// that was not closed cleanly, and temporary files of an interrupted atomic
// replace.
void remove_leftovers(const AbsolutePath& dir) {
  const fs::path journal = Journal::path(dir).path();
  for (std::string_view suffix : kJournalSideSuffixes) remove_file_if_present(journal.native() + std::string(suffix));

  DIR* stream = ::opendir(dir.path().c_str());
  if (stream == nullptr) return;
  std::vector<std::string> temporaries;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    for (std::string_view base : kAtomicallyReplaced) {
      if (util::temporary_owner(name, base)) temporaries.emplace_back(name);
    }
  }
  ::closedir(stream);
  for (const std::string& name : temporaries) remove_file_if_present(dir.path() / name);
}

// Every directory at or below `root`, symbolic links not followed; entries
// that cannot be read are skipped.
std::vector<fs::path> directories_below(const fs::path& root) {
  std::vector<fs::path> found;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return found;
  found.push_back(root);
  for (std::size_t next = 0; next < found.size(); ++next) {
    const fs::path dir = found[next];
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) continue;
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const fs::path child = dir / entry->d_name;
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (is_dir) found.push_back(child);
    }
    ::closedir(stream);
  }
  return found;
}

void remove_empty_directories(const fs::path& root) {
  std::vector<fs::path> dirs = directories_below(root);
  std::stable_sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return a.native().size() < b.native().size();
  });
  // A directory's path is longer than its parent's, so children go first and
  // a chain of directories emptied this way goes in one pass.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (is_empty_dir(*it)) try_remove_dir(*it);
  }
}

}  // namespace

bool is_empty_dir(const fs::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return false;
  bool empty = true;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  // An entry that could not be read is an entry all the same.
  if (errno != 0) empty = false;
  ::closedir(stream);
  return empty;
}

void try_remove_dir(const fs::path& dir) {
  if (::rmdir(dir.c_str()) != 0) {
    TLOG_WARN("Failed to remove dir. path={} error={}", quoted(dir), os_error_debug(errno));
  }
}

void uninstall(std::string_view application_id, const AbsolutePath& dir) { uninstall(application_id, dir, {}); }

void uninstall(std::string_view application_id, const AbsolutePath& dir, const StepObserver& observer,
               const tessaron_fs::FileSystem& fs) {
  const std::string id = tessaron_error::debug_text::quote(application_id);
  TLOG_DEBUG("Uninstalling. application_id={} path={}", id, dir.debug());

  if (std::optional<Error> invalid = validate(dir)) {
    TLOG_WARN("Uninstall not continuing. Validate path failed. Game is uninstalled. error={}",
              invalid->failure().debug());
    return;
  }

  // Read before anything is removed. A journal that cannot be opened (the
  // disk full, say) may be the only record of files a stopped move placed:
  // it is kept, with "MANIFEST", the witness and the record, and the
  // uninstall ends with its failure once it has removed the build's listed
  // files and "downloading" (which frees the space a full disk needs). Run
  // again once the machine is mended, it finishes.
  std::vector<std::string> placed;
  std::optional<Error> journal_failure;
  try {
    placed = files_a_stopped_move_placed(dir, application_id);
  } catch (const Error& e) {
    TLOG_WARN("The patch journal cannot be read; it is kept, and the uninstall stops after the build's files. "
              "error={}",
              e.failure().debug());
    journal_failure = e;
  }

  record_uninstall_begun(dir);
  if (observer) observer(kStepRemoving);

  // The journal goes after "content": until then it tells a rerun of a
  // killed uninstall what a stopped patch had moved in.
  Failures failures;
  remove_content(dir, placed, fs, failures);
  const fs::path downloading = dir.join(kDownloadingDir).path();
  if (journal_failure) {
    Failures ignored;
    if (exists_no_follow(downloading)) remove_directory_tree(downloading, ignored);
    tessaron_error::raise(std::move(*journal_failure));
  }
  // Files of the build that could not be removed stay known to a rerun:
  // the journal, "MANIFEST" and the record stay with them.
  failures.raise_first();
  clear_journal(dir);

  if (exists_no_follow(downloading)) remove_directory_tree(downloading, failures);
  failures.raise_first();

  remove_file(dir.join(kIconFile).path(), fs, failures);
  remove_file(manifest::Manifest::path(dir).path(), fs, failures);
  remove_file(Journal::path(dir).path(), fs, failures);
  remove_file(dir.join(patch::plan_record::kRecordName).path(), fs, failures, true);
  remove_file(dir.join(patch::plan_record::kRecordTempName).path(), fs, failures, true);
  // The build is gone: nothing in "content" is left to account for.
  try {
    patch::content_witness::remove(dir, fs);
  } catch (const Error& e) {
    failures.add_named(dir.path() / patch::content_witness::kWitnessName, e);
  }
  // The record goes last, and only when everything it stands for is gone: a
  // record that stays ("uninstalling") lets the host uninstall again.
  failures.raise_first();
  remove_file(dir.join(kApplicationInfoFile).path(), fs, failures);
  failures.raise_first();
  remove_leftovers(dir);

  remove_empty_directories(dir.path());
  if (is_empty_dir(dir.path()) && ::rmdir(dir.path().c_str()) != 0) {
    TLOG_WARN("Failed to remove dir. path={} error={}", dir.debug(), os_error_debug(errno));
  }
}

}  // namespace tessaron::uninstaller
