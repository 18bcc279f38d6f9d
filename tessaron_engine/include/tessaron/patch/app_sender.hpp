// `AppSender`: how one operation (update, repair, uninstall, cancel) talks to
// the application manager. It builds the manager's `Event` messages for one
// application branch and sends them on the manager's channel:
//
//   transition        a progress report; throttled (see below)
//   force_transition  a milestone: the start of a stage, a step count; never
//   planning          dropped, never throttled (planning is force_transition
//   pausing, paused   with stage Planning)
//   update_exit, uninstall_exit, cancel_exit
//                     the operation's one exit event, its last message
//   analytics         an analytics event, passed on unchanged
//
// Every transition carries the branch's identifiers, the stage, and the five
// counters of the `Progress`, of which `disk_progress` and `network_progress`
// (byte counts while the operation fills them) are divided by 1024 here, so
// that the manager, the saved state and the host see KiB.
//
// Throttle: `transition` sends only when more than 250 ms (exactly 250 is not
// enough) have passed since the last throttled transition that was sent, or
// since the sender was made; a dropped one is not kept. The other sends
// neither wait for nor restart the throttle. The clock is injectable so that
// tests need not wait.
//
// Failure: a send fails only when the manager has ended and dropped its
// receiving end. The operation can then report nothing more, so every send
// throws `SendFailed` (a crash, not an `Error`: no code that handles
// failures of the operation's work may swallow it and carry on). The
// operation's thread frame catches it at its edge, releases what the
// operation holds, and must not try to send an exit event after it.
//
// Thread rule: one per operation, used by that operation's thread alone.
// `transition` updates the throttle and needs the sender exclusively; the
// other operations only read it. Movable, not copyable (a copy would fork the
// throttle).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tessaron/manifest/manifest.hpp"
#include "tessaron/message/event.hpp"
#include "tessaron/message/message.hpp"
#include "tessaron/patch/progress.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron_error/crash.hpp"

namespace tessaron::patch::app_sender {

// The failure text of a send to a manager that has ended.
inline constexpr std::string_view kSendFailedMessage = "[app_sender] Send to parent thread failed.";

// The shortest gap between two throttled transitions, exclusive.
inline constexpr std::chrono::milliseconds kThrottle{250};

// Thrown by every send of an `AppSender` whose manager has ended.
class SendFailed final : public tessaron_error::Panic {
 public:
  SendFailed();
};

// The monotonic clock an `AppSender` reads.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

class AppSender {
 public:
  // A sender for one branch; `last_sent` starts now. `clock` defaults to
  // std::chrono::steady_clock. Sends nothing.
  AppSender(message::MessageSender sender, std::string application_id, std::string branch_id,
            Clock clock = {});

  AppSender(AppSender&&) noexcept = default;
  AppSender& operator=(AppSender&&) noexcept = default;
  AppSender(const AppSender&) = delete;
  AppSender& operator=(const AppSender&) = delete;

  const std::string& application_id() const noexcept { return application_id_; }
  const std::string& branch_id() const noexcept { return branch_id_; }

  // A throttled transition (paused false): sent only when more than 250 ms
  // have passed since the last one sent (or since construction); then the
  // throttle restarts from a fresh clock reading.
  void transition(const Progress& progress, Stage stage);
  // A transition (paused false), sent whatever the throttle says; the
  // throttle is not restarted.
  void force_transition(const Progress& progress, Stage stage) const;
  // force_transition with stage Planning.
  void planning(const Progress& progress) const;
  // The last transition of an operation stopped by a pause: `stage` with
  // paused true. Not throttled.
  void paused(const Progress& progress, Stage stage) const;
  // Stage Pausing, paused false. Not throttled.
  void pausing(const Progress& progress) const;

  // The exit events. Each operation sends exactly one, last.
  // `foreign_directory`, `patch_kept`, `installed`: see `UpdateExitEvent`,
  // `UninstallExitEvent` and `CancelExitEvent` (message/event.hpp).
  void update_exit(message::OperationResult<manifest::Manifest> result, bool foreign_directory = false) const;
  void uninstall_exit(message::ExitResult result, bool foreign_directory = false) const;
  void cancel_exit(message::ExitResult result, bool foreign_directory = false, bool patch_kept = false,
                   std::optional<manifest::Manifest> installed = std::nullopt) const;

  // Passes `event` on to the manager unchanged.
  void analytics(message::AnalyticsEvent event) const;

 private:
  void send_transition(const Progress& progress, Stage stage, bool paused) const;
  // Throws SendFailed when the manager is gone.
  void send(message::Event event) const;

  message::MessageSender sender_;
  std::string application_id_;
  std::string branch_id_;
  Clock clock_;
  std::chrono::steady_clock::time_point last_sent_;
};

}  // namespace tessaron::patch::app_sender
