// `command::handle`: turns a read `Command` into a `CommandResult`.
//
//   command             result                      the reply function
//   "QueryDirectory"    DirectoryAnswer, or failure released
//   "Resume", "Pause"   SendRequest(Resume / Pause) released
//   "SetTargetManifest" SendRequest with the payload released
//   "SetCurrentTask"    SendRequest with the payload released
//   "SetCredentials"    SendRequest with the payload released
//   "Uninstall"         SendRequest(Uninstall)      released
//   "Cancel"            SendRequest(Cancel)         released
//   "RunLaunchSetup"    SendRequestDeferCallback    moved into the request
//                       (RunLaunchSetupRequest of the
//                       two identifiers and the reply function)
//
// Payloads pass unchanged. Nothing is checked but the directory query's path:
// unknown applications, branches or builds are the manager's concern.
// `handle` sends nothing; the caller sends the message (command_answer.hpp).
//
// The directory query:
//   1. "path" as given must be absolute (no trimming, no normalising) and
//      hold no NUL character; otherwise the failure is
//      absolute_path::AbsolutePathError PathIsNotAbsolute or PathHoldsNul
//      (not a TessaronError: reported as 9001), before anything on disk is
//      touched;
//   2. the `DirectoryQuery` answers for it; its failure (InvalidDrive 2078,
//      DiskSpaceQueryFailed 2057, ...) is handle's failure, unchanged;
//   3. the drive's available and total bytes become whole kibibytes
//      (bytes >> 10) written in decimal.
//
// Thread rule: runs on the calling thread (the host's); the directory query's
// file-system work runs there too. Shares no state.
#pragma once

#include <functional>

#include "absolute_path/absolute_path.hpp"
#include "corvane_tessaron/command.hpp"
#include "corvane_tessaron/command_result.hpp"
#include "sysinfo/disk.hpp"
#include "tessaron/message/reply_function.hpp"

namespace corvane_tessaron::command {

// What a directory query tells of a directory: whether the engine may write
// into it, and the space of its drive.
struct DirectoryInfo {
  bool has_permission = false;
  sysinfo::disk::DiskSpace drive;
};

// The directory query the handler calls for "QueryDirectory": answers for an
// absolute path (for its parent when the path does not exist), or throws
// tessaron_error::Error. The engine passes the patching engine's
// `query_directory`; tests pass fakes.
using DirectoryQuery = std::function<DirectoryInfo(const absolute_path::AbsolutePath& path)>;

// Turns `command` into its result, as in the table above. `reply` is the
// command's reply function: kept only by "RunLaunchSetup", released before
// returning otherwise.
// Throws: tessaron_error::Error for a directory query that fails (a relative
// path, or the failure of `query_directory`).
CommandResult handle(Command command, tessaron::message::ReplyFunction reply, const DirectoryQuery& query_directory);

}  // namespace corvane_tessaron::command
