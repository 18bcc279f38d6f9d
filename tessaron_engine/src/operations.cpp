#include "tessaron/operations.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "absolute_path/absolute_path.hpp"
#include "file_lock/file_lock.hpp"
#include "tessaron/api_client/client.hpp"
#include "tessaron/application_lock.hpp"
#include "tessaron/patch/app_sender.hpp"
#include "tessaron/patch/disk.hpp"
#include "tessaron/patch/prior_patch.hpp"
#include "tessaron/patch/progress.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron/patch/update.hpp"
#include "tessaron/saves_owner.hpp"
#include "tessaron/uninstaller.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_logging/log.hpp"
#include "thread_utils/start_thread.hpp"

TESSARON_LOG_TARGET("tessaron");

namespace tessaron {
namespace {

using absolute_path::AbsolutePath;
using application_info::ApplicationInfo;
using manifest::Manifest;
using message::ExitResult;
using message::MessageSender;
using message::OperationResult;
using patch::Progress;
using patch::Stage;
using patch::app_sender::AppSender;
using patch::app_sender::SendFailed;
using tessaron_error::Error;
using tessaron_error::TessaronError;

// The thread names a crash of each operation's work is reported under.
constexpr std::string_view kUpdateThread = "patcher";
constexpr std::string_view kRepairThread = "repairer";
constexpr std::string_view kUninstallThread = "uninstaller";
constexpr std::string_view kCancelThread = "cancel";

// Runs `work`, turning its failure into the outcome and a crash into
// `ThreadPanic` named `thread_name` (after the crash hook has heard of it).
// A failed send to the manager is not an outcome: it passes on, so that the
// thread stops without an exit event.
template <class T, class Work>
OperationResult<T> guarded(std::string_view thread_name, Work&& work) {
  try {
    return OperationResult<T>(std::forward<Work>(work)());
  } catch (const Error& e) {
    return e;
  } catch (const SendFailed&) {
    throw;
  } catch (...) {
    const std::exception_ptr crash = std::current_exception();
    tessaron_error::report_crash(crash);
    return Error(TessaronError::ThreadPanic(tessaron_error::panic_err_to_string(crash), std::string(thread_name)));
  }
}

// Runs `work` on the install directory of `record` while holding its
// application lock, once `check_owner` has let it: another engine on the
// same install path may have put another branch there, whose files are not
// this operation's to write, patch or remove. `before_making` runs before
// the lock makes anything (the directory, its lock file). Whatever `work`
// made is released before the lock.
template <class CheckOwner, class Work>
auto with_application_lock(const ApplicationInfo& record, CheckOwner&& check_owner, Work&& work,
                           const std::function<void(const AbsolutePath&)>& before_making = {}) {
  const AbsolutePath install_dir = AbsolutePath::with_path(record.install_path);
  const file_lock::FileLock lock =
      application_lock::get_application_lock(install_dir, [&](const AbsolutePath& directory) {
        if (before_making) before_making(directory);
        patch::disk::check_writeable(directory);
      });
  std::forward<CheckOwner>(check_owner)(install_dir);
  return std::forward<Work>(work)(install_dir);
}

// The edge of every operation thread: a failed send means that the manager
// has ended, and anything else that escapes is a crash. Nothing leaves.
template <class Body>
void operation_edge(std::string_view thread_name, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (const SendFailed&) {
    TLOG_WARN("[{}] The manager has ended: the operation stops without an exit event.", thread_name);
  } catch (...) {
    tessaron_error::report_crash(std::current_exception());
  }
}

// Starts `body` on a new unnamed thread that nobody joins: it ends by itself
// after its exit event. Throws the I/O failure of a refused thread start;
// `body` is then released unrun.
template <class Body>
void start_detached(Body body) {
  try {
    // `body` is an operation edge: nothing escapes it, so the crash handler
    // only stands guard.
    thread_utils::start_thread(thread_utils::ThreadEnd::Detached, {}, std::move(body),
                               [](std::exception_ptr crash) noexcept { tessaron_error::report_crash(crash); });
  } catch (const std::system_error& e) {
    tessaron_error::raise(tessaron_error::io_error(e));
  }
}

enum class PatchKind { Update, Repair };

// Shared with the cleanups, below.
std::optional<std::string> why_gone(const AbsolutePath& dir);
Error forgotten(std::string why);

// Whether nothing at all is at `path` (or a file stands where a folder on the
// way must be).
bool nothing_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Whether the record's install directory has held its record file: a build
// was installed there, or a patch began there (the manager saves the record
// at a patch's first transition).
bool has_held_its_record(const ApplicationInfo& record) { return record.build_id || !record.is_complete(); }

// The refusal of a patch in a directory that is not the branch's. A
// directory that holds another branch's record, or one that cannot be read,
// is refused (`check_directory_owner`). One that has held the branch's
// record and no longer holds it (none there, or another branch's) is not
// where the branch's build is: the user moved the folder away and put
// another (or a link to a folder of theirs) in its place, or deleted it, or
// another engine's uninstall removed it and another branch took the path. Patching there would write the
// build, its "MANIFEST" and the record into whatever stands at the path, or
// make the folder again and install from nothing; the patch is refused, and
// the record forgotten, as an uninstall or cancel forgets it (`refused`).
// Only a first install whose folder is not there at all (never made, as
// under a library folder the engine cannot write, or deleted) goes on and
// makes it. A folder moved to another drive and linked back, holding the
// record, is the branch's.
class PatchDirectoryCheck {
 public:
  explicit PatchDirectoryCheck(const ApplicationInfo& record) : record_(record) {}

  // Before the lock makes anything (the directory, its lock file).
  void before_locking(const AbsolutePath& dir) {
    if (!has_held_its_record(record_)) return;
    first_install_made_ = !record_.build_id && nothing_at(dir.path());
    refuse_if_not_its_own(dir);
  }

  // Under the lock, before the patch writes anything.
  void operator()(const AbsolutePath& dir) {
    if (has_held_its_record(record_)) {
      refuse_if_not_its_own(dir);
    } else {
      application_info::check_directory_owner(dir, record_.application_id, record_.branch_id);
    }
  }

  // Whether the patch was refused with the record forgotten.
  bool refused() const noexcept { return refused_; }

 private:
  void refuse_if_not_its_own(const AbsolutePath& dir) {
    namespace text = tessaron_error::debug_text;
    std::optional<std::string> why;
    if (!first_install_made_) why = why_gone(dir);
    if (!why && unreadable_record(dir)) {
      // It may be the branch's own record, on a failing disk or behind a
      // permission the user can mend: refused, and kept.
      application_info::check_directory_owner(dir, record_.application_id, record_.branch_id);
    }
    if (!why) why = application_info::directory_refusal(dir, record_.application_id, record_.branch_id);
    if (!why && !first_install_made_ && nothing_at(ApplicationInfo::path(dir).path())) {
      why = "the install directory " + text::quote(text::lossy_utf8(dir.path().native())) +
            " no longer holds this branch's record (\"application_info.json\")";
      std::error_code ec;
      const std::filesystem::path target = std::filesystem::read_symlink(dir.path(), ec);
      if (!ec) {
        *why += " (a symbolic link to " + text::quote(text::lossy_utf8(target.native())) + " stands at its path)";
      }
    }
    if (!why) return;
    refused_ = true;
    tessaron_error::raise(forgotten(std::move(*why)));
  }

  // Whether `dir` holds a record file that cannot be read as a record.
  static bool unreadable_record(const AbsolutePath& dir) {
    if (nothing_at(ApplicationInfo::path(dir).path())) return false;
    try {
      (void)ApplicationInfo::load(dir);
      return false;
    } catch (const Error&) {
      return true;
    }
  }

  const ApplicationInfo& record_;
  // The directory was not there before the lock made it: a first install's.
  bool first_install_made_ = false;
  bool refused_ = false;
};

void patch_thread(PatchKind kind, MessageSender sender, ApplicationInfo record, std::string platform,
                  api_client::config::Config api, interrupt::Interrupt interrupt,
                  OperationOptions options) noexcept {
  const std::string_view thread_name = kind == PatchKind::Update ? kUpdateThread : kRepairThread;
  operation_edge(thread_name, [&] {
    AppSender app_sender(std::move(sender), record.application_id, record.branch_id);
    PatchDirectoryCheck check_owner(record);
    OperationResult<Manifest> outcome = guarded<Manifest>(thread_name, [&] {
      const auto before_locking = [&](const AbsolutePath& dir) { check_owner.before_locking(dir); };
      return with_application_lock(record, check_owner, [&](const AbsolutePath& install_dir) {
        api_client::ApiClient client(std::move(api));
        // Every store call of the operation (its copies in the request
        // signer included) ends at once on a pause or cancel.
        client.interrupt_when([interrupt] { return interrupt.is_interrupted(); });
        if (kind == PatchKind::Repair) {
          return patch::repair::repair(record.clone(), app_sender, client, install_dir, platform,
                                       std::move(interrupt), options);
        }
        return patch::patcher::update(record.clone(), app_sender, client, install_dir, record.target_manifest_ids,
                                      platform, std::move(interrupt), *options.driver, options.leftovers);
      }, before_locking);
    });
    // What stopped transfers left serves a resume; once the build is in
    // place it can serve nothing.
    if (outcome.ok()) options.leftovers.clear();
    app_sender.update_exit(std::move(outcome), check_owner.refused());
  });
}

void start_patch(PatchKind kind, MessageSender sender, const ApplicationInfo& application, std::string platform,
                 api_client::config::Config api, interrupt::Interrupt interrupt,
                 const OperationOptions& options) noexcept {
  operation_edge(kind == PatchKind::Update ? kUpdateThread : kRepairThread, [&] {
    TLOG_DEBUG("Starting {}. version={}", kind == PatchKind::Update ? "update" : "repair",
               tessaron_error::debug_text::quote(kVersion));
    const MessageSender refused_start = sender;
    try {
      start_detached([kind, sender = std::move(sender), record = application.clone(), platform = std::move(platform),
                      api = std::move(api), interrupt = std::move(interrupt), options]() mutable noexcept {
        patch_thread(kind, std::move(sender), std::move(record), std::move(platform), std::move(api),
                     std::move(interrupt), options);
      });
    } catch (const Error& e) {
      AppSender(refused_start, application.application_id, application.branch_id).update_exit(e);
    }
  });
}

// The work of an uninstall or a cancel, and how its exit event is sent.
enum class CleanupKind { Uninstall, Cancel };

// Whether anything is at `path` itself (a link is not followed).
bool exists_no_follow(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// How an uninstall or cancel ended, beside its outcome: see `CancelExitEvent`
// (message/event.hpp) for the fields.
struct CleanupEnd {
  bool foreign_directory = false;
  bool patch_kept = false;
  std::optional<Manifest> installed = std::nullopt;
};

void send_cleanup_exit(const AppSender& app_sender, CleanupKind kind, ExitResult outcome, CleanupEnd end = {}) {
  if (kind == CleanupKind::Uninstall) {
    app_sender.uninstall_exit(std::move(outcome), end.foreign_directory);
  } else {
    app_sender.cancel_exit(std::move(outcome), end.foreign_directory, end.patch_kept, std::move(end.installed));
  }
}

// Why `dir` is no install directory to clean (or patch) any more: nothing at its path
// (or below a file), a symbolic link that leads to nothing, or something
// that is not a directory. Nothing when a directory is there (through a
// link too), or when the path cannot be looked at (the operation then meets
// that failure itself, and reports it). The text goes on
// "the install directory "/g/Game" does not exist any more".
std::optional<std::string> why_gone(const AbsolutePath& dir) {
  namespace text = tessaron_error::debug_text;
  const std::string gone =
      "the install directory " + text::quote(text::lossy_utf8(dir.path().native())) + " does not exist any more";
  struct stat st {};
  if (::lstat(dir.path().c_str(), &st) != 0) {
    const int error = errno;
    return error == ENOENT || error == ENOTDIR ? std::optional<std::string>(gone) : std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  if (!S_ISLNK(st.st_mode)) {
    return gone + (S_ISREG(st.st_mode) ? " (a file stands at its path)" : " (a special file stands at its path)");
  }
  struct stat target {};
  if (::stat(dir.path().c_str(), &target) == 0) {
    if (S_ISDIR(target.st_mode)) return std::nullopt;
    return gone + " (a symbolic link to a file stands at its path)";
  }
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
    return gone + " (a symbolic link to nothing stands at its path)";
  }
  return std::nullopt;
}

// Whether a cleanup of `record` loses nothing when its install directory is
// gone: an uninstall (which is also how a first install is cancelled) of a
// record that never had a build installed. Its folder held nothing of a
// build, or never existed (a library folder the engine cannot write): the
// record goes, as asked, and there is nothing to tell.
bool nothing_lost_when_gone(CleanupKind kind, const ApplicationInfo& record) {
  return kind == CleanupKind::Uninstall && !record.build_id;
}

// The refusal of an uninstall or cancel: `why`, and that the record goes.
Error forgotten(std::string why) {
  return Error(TessaronError::ApplicationInfoSaveFailed(
      std::move(why) + "; this branch's record is forgotten, and nothing in the directory is touched"));
}

// The refusal of an uninstall or cancel in a directory that is not the
// branch's to clean: one that holds another branch's record, or one that
// cannot be read (which may be another branch's just as well: touching
// nothing is the safe way), or one that is gone (another engine's uninstall
// removed it, or the user did). The record has no directory of its own to
// clean then, and nothing else would ever let the host get rid of it: the
// manager forgets it (see `foreign_directory`). Where the directory is gone,
// a cancel would otherwise call the record complete over nothing, and an
// uninstall or a cancel would make the directory again for their lock;
// unless nothing is lost (`nothing_lost_when_gone`): that uninstall ends
// well, and one that finds the directory gone only here, on its thread,
// removes again the empty directory its lock made.
// A cancel (which keeps the installed build and marks the record complete)
// also refuses a directory that holds no installed build any more: neither
// a record nor "MANIFEST", as another engine's uninstall leaves it when it
// keeps saves. Calling the record complete there would show a build that is
// gone as installed, and save its record into a folder that then looks
// taken to every engine.
class ForeignDirectoryCheck {
 public:
  ForeignDirectoryCheck(const ApplicationInfo& record, CleanupKind kind) : record_(record), kind_(kind) {}

  // Throws the refusal, and remembers it, when `dir` is not the branch's.
  void operator()(const AbsolutePath& dir) {
    std::optional<std::string> why = nothing_lost_when_gone(kind_, record_) ? std::nullopt : why_gone(dir);
    if (!why) why = application_info::directory_refusal(dir, record_.application_id, record_.branch_id);
    if (!why && kind_ == CleanupKind::Cancel && !exists_no_follow(ApplicationInfo::path(dir).path()) &&
        !exists_no_follow(Manifest::path(dir).path())) {
      why = "the install directory " +
            tessaron_error::debug_text::quote(tessaron_error::debug_text::lossy_utf8(dir.path().native())) +
            " holds no installed build any more (no \"application_info.json\", no \"MANIFEST\")";
    }
    if (!why) return;
    refused_ = true;
    tessaron_error::raise(forgotten(std::move(*why)));
  }

  bool refused() const noexcept { return refused_; }

 private:
  const ApplicationInfo& record_;
  const CleanupKind kind_;
  bool refused_ = false;
};

Progress one_step(std::uint64_t done) {
  Progress progress;
  progress.progress = done;
  progress.total = 1;
  return progress;
}

// Forgets the unfinished patch of `install_dir`, unless it may already have
// changed "content": then "content" is a mix of two builds under the old
// "MANIFEST", and a forgotten patch would let the record be marked complete
// over those bytes. The cancel is refused instead and the patch kept, so that
// a patch or repair of the application (which checks what it touched)
// finishes it; `patch_kept` tells that refusal from a cancel that went wrong.
// Gives the build "content" holds once the patch is forgotten ("MANIFEST"):
// a patch that completed may have cleared its journal before the record
// named its build (a host killed then, or the record's save failed), and
// the manager must not call the record complete as the build before it.
std::optional<Manifest> cancel_patch(const AbsolutePath& install_dir, bool& patch_kept) {
  if (const auto why = patch::prior_patch::content_changed_by_patch_in_progress(install_dir)) {
    patch_kept = true;
    tessaron_error::raise(Error(tessaron_error::IoFailure(
        tessaron_error::IoFailure::Kind::InvalidInput,
        "the patch in progress cannot be cancelled, since " + *why +
            ": \"content\" may no longer match the installed build; patch or repair the application to finish it")));
  }
  patch::disk::cancel(install_dir);
  return patch::patcher::read_local_manifest(install_dir);
}

// Uninstalls the branch from `install_dir`. What the user made in "content"
// stays, and beside it a note of whose it is, so that no other application
// takes the folder (saves_owner.hpp): written before the record goes, so
// that an uninstall killed half-way leaves one or the other, and removed
// again when nothing stayed.
void uninstall_from(const ApplicationInfo& record, const AbsolutePath& install_dir) {
  // Without its record the uninstaller removes nothing: nothing to note.
  const bool installed = application_info::is_application_dir(install_dir);
  if (installed) saves_owner::leave_saves_owner(install_dir, record.application_id);
  uninstaller::uninstall(record.application_id, install_dir);
  if (installed) saves_owner::leave_saves_owner(install_dir, record.application_id);
}

void cleanup_thread(CleanupKind kind, AppSender& app_sender, const ApplicationInfo& record) {
  const std::string_view thread_name = kind == CleanupKind::Uninstall ? kUninstallThread : kCancelThread;
  if (kind == CleanupKind::Uninstall) app_sender.force_transition(one_step(0), Stage::Uninstalling);
  ForeignDirectoryCheck check_owner(record, kind);
  bool patch_kept = false;
  std::optional<Manifest> installed = std::nullopt;
  ExitResult outcome = guarded<std::monostate>(thread_name, [&] {
    with_application_lock(
        record, check_owner,
        [&](const AbsolutePath& install_dir) {
          if (kind == CleanupKind::Uninstall) {
            uninstall_from(record, install_dir);
          } else {
            installed = cancel_patch(install_dir, patch_kept);
          }
        },
        // Looked at before locking too: the lock would make a lock file in
        // another branch's directory (and its release would delete one that
        // was there), or make again a directory that is gone, and an
        // operation of that branch holding its lock would turn the refusal
        // into a lock failure that no retry ever mends.
        [&](const AbsolutePath& dir) { check_owner(dir); });
    // The uninstaller removes the install directory when it is left empty,
    // but the lock file kept it from being empty; now that the lock (and its
    // file) is gone, an empty directory goes too. Anything left in it (user
    // data, another operation's lock) keeps it.
    if (kind == CleanupKind::Uninstall) (void)::rmdir(record.install_path.c_str());
    return std::monostate{};
  });
  if (kind == CleanupKind::Uninstall) app_sender.force_transition(one_step(1), Stage::Uninstalling);
  CleanupEnd end{check_owner.refused(), patch_kept, std::move(installed)};
  send_cleanup_exit(app_sender, kind, std::move(outcome), std::move(end));
}

// The refusal of a cleanup whose install directory is gone, or nothing. A
// path that is not absolute or holds a NUL is not looked at here: the
// operation refuses it.
std::optional<Error> gone_refusal(const std::string& install_path) {
  std::optional<AbsolutePath> dir;
  try {
    dir = AbsolutePath::with_path(install_path);
  } catch (const Error&) {
    return std::nullopt;
  }
  std::optional<std::string> why = why_gone(*dir);
  if (!why) return std::nullopt;
  return forgotten(std::move(*why));
}

void start_cleanup(CleanupKind kind, const ApplicationInfo& application, const MessageSender& sender) noexcept {
  const std::string_view thread_name = kind == CleanupKind::Uninstall ? kUninstallThread : kCancelThread;
  operation_edge(thread_name, [&] {
    ApplicationInfo record = application.clone();
    AppSender app_sender(sender, record.application_id, record.branch_id);
    if (std::optional<Error> refusal = gone_refusal(record.install_path)) {
      if (nothing_lost_when_gone(kind, record)) {
        send_cleanup_exit(app_sender, kind, message::exit_success());
      } else {
        send_cleanup_exit(app_sender, kind, std::move(*refusal), CleanupEnd{true, false});
      }
      return;
    }
    try {
      start_detached([kind, thread_name, app_sender = std::move(app_sender),
                      record = std::move(record)]() mutable noexcept {
        operation_edge(thread_name, [&] { cleanup_thread(kind, app_sender, record); });
      });
    } catch (const Error& e) {
      send_cleanup_exit(AppSender(sender, application.application_id, application.branch_id), kind, e);
    }
  });
}

}  // namespace

std::string_view version() noexcept { return kVersion; }

void update(MessageSender sender, const ApplicationInfo& application, std::string platform,
            api_client::config::Config api, interrupt::Interrupt interrupt, const OperationOptions& options) noexcept {
  start_patch(PatchKind::Update, std::move(sender), application, std::move(platform), std::move(api),
              std::move(interrupt), options);
}

void repair(MessageSender sender, const ApplicationInfo& application, std::string platform,
            api_client::config::Config api, interrupt::Interrupt interrupt, const OperationOptions& options) noexcept {
  start_patch(PatchKind::Repair, std::move(sender), application, std::move(platform), std::move(api),
              std::move(interrupt), options);
}

void uninstall(const ApplicationInfo& application, const MessageSender& sender) noexcept {
  start_cleanup(CleanupKind::Uninstall, application, sender);
}

void cancel(const ApplicationInfo& application, const MessageSender& sender) noexcept {
  start_cleanup(CleanupKind::Cancel, application, sender);
}

}  // namespace tessaron
