// The operations of the engine: update, repair, uninstall and cancel, each
// run on a thread of its own under the install directory's lock, each ending
// with exactly one exit event.
//
// The application manager calls the entry points on its own thread. Each
// returns at once (it only copies its inputs and starts an unnamed thread)
// and never throws; the operation then reports only through `Event` messages
// on the sender it was given:
//
//   entry      work                           events                          exit event
//   update     patcher::update (update.hpp)   the work's transitions          UpdateExit
//   repair     repair::repair (repair.hpp)    the work's transitions and      UpdateExit
//                                             VerificationFailed analytics
//   uninstall  uninstaller::uninstall         Uninstalling 0 of 1 before,     UninstallExit
//                                             1 of 1 after, whatever happened
//   cancel     disk::cancel                   none                            CancelExit
//
// The thread:
//   1. turns the record's install path into an absolute path (a relative one
//      ends the work with `PathIsNotAbsolute`, nothing created);
//   2. takes the application lock of the install directory (creating the
//      directory first; a held lock gives `ApplicationLockFailed`, 2076, and
//      nothing is touched), then checks that the directory's
//      "application_info.json" is absent or the branch's own: a directory
//      holding another branch's record, or a record that cannot be read,
//      ends the work with `ApplicationInfoSaveFailed` (2049) naming the
//      directory, and nothing is touched (application_info.hpp,
//      `check_directory_owner`); an uninstall or cancel looks before it
//      locks as well (so no lock file appears there, and a lock held by
//      that branch's own operation does not hide the refusal), refuses
//      as well a directory that is gone (see below) and, for a cancel, one
//      that holds no installed build any more (neither a record nor
//      "MANIFEST"), each with a text that ends "; this branch's record is
//      forgotten, and nothing in the directory is touched", and its exit
//      event says `foreign_directory`: the manager forgets the record;
//      an update or repair of a record whose directory has held its
//      record (a build installed there: `build_id`; or a patch begun
//      there: a state that is not complete) is refused the same way,
//      looking before it locks as well, when the directory no longer
//      holds the branch's "application_info.json" (links followed): gone,
//      another branch's record, or none at all, as in a folder of the
//      user's (or a link to one) put at its path (a record that cannot be
//      read may be the branch's own: refused as above, and kept); a first
//      install whose directory is not there at all goes on and makes it,
//      and a directory moved elsewhere and linked back, holding the
//      record, is the branch's;
//   3. update and repair: builds its own `ApiClient` from the API settings;
//   4. runs the work (an uninstall also leaves "saves_owner.json" beside
//      what it keeps of "content", saves_owner.hpp); a crash of it (any exception that is not an `Error`)
//      goes to the crash hook and becomes `ThreadPanic` named "patcher",
//      "repairer", "uninstaller" or "cancel";
//   5. releases the client, then the lock (".lock" is deleted), and only then
//      sends the exit event with the outcome: so ".lock" is gone when the
//      manager sees the exit event, and the manager may start the next
//      operation on that directory at once.
// An uninstall or cancel whose install directory is gone (nothing at its
// path, a symbolic link to nothing, or something that is not a directory:
// a file, a link to a file) sends its exit event from the entry point, on
// the manager's thread, with no thread, lock or transition, and makes
// nothing on disk: the refusal (2049) "the install directory "/g/Game" does
// not exist any more[ (what stands at its path)]; this branch's record is
// forgotten, and nothing in the directory is touched", with
// `foreign_directory`; but an uninstall of a record without an installed
// build (`build_id` none: a first install, whose cancel is an uninstall)
// ends in success, since nothing is lost. A path that cannot be looked at (a
// folder above it that may not be searched) is left to the thread, which
// meets that failure.
//
// A cancel's exit event says `patch_kept` when the cancel was refused on
// purpose ("content" may no longer be the installed build: the patch is kept
// for a patch or repair to finish); any other failure of a cancel (the
// journal, the lock, a crash) carries neither flag. A cancel that went
// through carries the installed "MANIFEST" (`installed`, none when it cannot
// be read), read under the lock once the patch is forgotten: the build
// "content" holds, which the manager records.
//
// When the system refuses to start the thread, the entry point sends the
// operation's exit event itself, carrying that failure (the I/O failure of
// the thread start, EAGAIN typically), so that the manager never waits for an
// operation that does not run.
//
// When the manager has ended (its channel is closed), a send throws
// `app_sender::SendFailed`; the operation then stops at once, releases what
// it holds, and sends nothing more, no exit event either.
//
// Threads are not joined: each ends by itself right after its exit event,
// having released everything of the operation before sending it.
//
// Thread rule: the entry points run on the manager's thread; every operation
// thread owns its copies of the record, the sender and the settings, and
// shares only the `Interrupt` (set by the manager) with the rest of the
// engine.
#pragma once

#include <string>
#include <string_view>

#include "tessaron/api_client/config.hpp"
#include "tessaron/application_info.hpp"
#include "tessaron/interrupt.hpp"
#include "tessaron/message/message.hpp"
#include "tessaron/patch/repair.hpp"

namespace tessaron {

// The engine's version text.
inline constexpr std::string_view kVersion = "0.1.5";
std::string_view version() noexcept;

// What update and repair run their work with: the patch driver and the
// verification settings. The defaults are the engine's; the driver must
// outlive every operation started with it.
using OperationOptions = patch::repair::RepairOptions;

// Starts the update of `application`'s branch to its target build.
// Logs at debug level "Starting update. version=\"0.1.5\"".
void update(message::MessageSender sender, const application_info::ApplicationInfo& application,
            std::string platform, api_client::config::Config api, interrupt::Interrupt interrupt,
            const OperationOptions& options = {}) noexcept;

// Starts the repair of `application`'s branch. Logs at debug level
// "Starting repair. version=\"0.1.5\"".
void repair(message::MessageSender sender, const application_info::ApplicationInfo& application,
            std::string platform, api_client::config::Config api, interrupt::Interrupt interrupt,
            const OperationOptions& options = {}) noexcept;

// Starts the uninstall of `application`'s branch from its install directory.
void uninstall(const application_info::ApplicationInfo& application, const message::MessageSender& sender) noexcept;

// Starts forgetting the unfinished patch of `application`'s branch: its
// journal is cleared and "downloading" removed; the installed build stays.
void cancel(const application_info::ApplicationInfo& application, const message::MessageSender& sender) noexcept;

}  // namespace tessaron
