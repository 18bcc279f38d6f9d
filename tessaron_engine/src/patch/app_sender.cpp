/*
 * Turns the progress and outcome of an operation into events for the manager, each transition and
 * exit event stamped with the application and branch ids given at construction. Events go out
 * through `send`, which throws `SendFailed` when the sender reports failure, so callers check no
 * result but must let that exception reach the edge of their thread. Only `transition` is
 * throttled, by the time kept in `last_sent_`; the other methods send at once.
 */
#include "tessaron/patch/app_sender.hpp"

#include <utility>

namespace tessaron::patch::app_sender {

SendFailed::SendFailed() : tessaron_error::Panic(std::string(kSendFailedMessage)) {}

// An empty `clock` falls back to the steady clock. `last_sent_` starts at the time of
// construction, so throttled progress stays silent for the first `kThrottle`.
AppSender::AppSender(message::MessageSender sender, std::string application_id, std::string branch_id,
                     Clock clock)
    : sender_(std::move(sender)),
      application_id_(std::move(application_id)),
      branch_id_(std::move(branch_id)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      last_sent_(clock_()) {}

void AppSender::transition(const Progress& progress, Stage stage) {
  const auto now = clock_();
  // A clock that has not moved past the last send (or went back) sends
  // nothing, like one that moved too little.
  if (last_sent_ >= now) return;
  // A gap of exactly `kThrottle` is still too short. The dropped progress is not queued; a later
  // call brings newer numbers.
  if (now - last_sent_ <= kThrottle) return;
  send_transition(progress, stage, false);
  // Read again after the send, so that time spent sending does not count towards the next gap.
  last_sent_ = clock_();
}

// Leaves `last_sent_` alone, so a throttled transition may follow directly.
void AppSender::force_transition(const Progress& progress, Stage stage) const {
  send_transition(progress, stage, false);
}

void AppSender::planning(const Progress& progress) const { force_transition(progress, Stage::Planning); }

void AppSender::paused(const Progress& progress, Stage stage) const { send_transition(progress, stage, true); }

void AppSender::pausing(const Progress& progress) const { send_transition(progress, Stage::Pausing, false); }

void AppSender::update_exit(message::OperationResult<manifest::Manifest> result, bool foreign_directory) const {
  send(message::UpdateExitEvent{application_id_, branch_id_, std::move(result), foreign_directory});
}

void AppSender::uninstall_exit(message::ExitResult result, bool foreign_directory) const {
  send(message::UninstallExitEvent{application_id_, branch_id_, std::move(result), foreign_directory});
}

void AppSender::cancel_exit(message::ExitResult result, bool foreign_directory, bool patch_kept,
                            std::optional<manifest::Manifest> installed) const {
  send(message::CancelExitEvent{application_id_, branch_id_, std::move(result), foreign_directory, patch_kept,
                                std::move(installed)});
}

void AppSender::analytics(message::AnalyticsEvent event) const { send(std::move(event)); }

void AppSender::send_transition(const Progress& progress, Stage stage, bool paused) const {
  message::TransitionEvent event;
  event.application_id = application_id_;
  event.branch_id = branch_id_;
  event.stage = stage;
  // Scaled down by 1024 with the remainder dropped: 1023 gives 0, 2048 gives 2. The reader and
  // overall counts go out unscaled.
  event.disk_progress = progress.disk_progress >> 10;
  event.network_progress = progress.network_progress >> 10;
  event.reader_progress = progress.reader_progress;
  event.progress = progress.progress;
  event.total = progress.total;
  event.paused = paused;
  send(std::move(event));
}

void AppSender::send(message::Event event) const {
  if (!sender_.send(message::Message(std::move(event)))) throw SendFailed();
}

}  // namespace tessaron::patch::app_sender
