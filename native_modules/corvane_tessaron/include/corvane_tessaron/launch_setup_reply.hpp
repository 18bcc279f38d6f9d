// The answers of a "RunLaunchSetup" command: what the host's command function
// receives while launch setup (tessaron/launch_setup.hpp) runs on the
// manager's launch-setup thread.
//
// Replies, through the command's `ReplyFunction` (error, result, progress):
// - before each script that runs, a progress reply ("", "", state) whose
//   state is the `InstallScriptsState` JSON, pretty with a two-space indent:
//     {
//       "name": "Install DirectX",   the script about to run
//       "progress": "2",             its number among the scripts that run, from 1
//       "total": "3"                 how many scripts run
//     }
// - then exactly one final reply: ("", "{}", "") on success, or (report, "",
//   "") with the failure's error report (error_message.hpp) from the source
//   "run_launch_setup" and without an application record.
// When a progress state cannot be written, the report of
// `MessageSerializationFailed` (2039; `message` the state's text form,
// `error` the writer's failure) is sent instead and is the final reply: the
// scripts still run, but nothing more reaches the host. When an error report
// cannot be written, that of `ErrorSerializationFailed` (2007) takes its
// place, so that the host is always answered.
//
// Thread rule: a `LaunchSetupReplies` belongs to the one launch-setup thread
// that answers through it; it borrows the reply function, which must outlive
// it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absolute_path/absolute_path.hpp"
#include "tessaron/launch_setup.hpp"
#include "tessaron/message/reply_function.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_json/record.hpp"

namespace corvane_tessaron::launch_setup_reply {

// One progress state; the numbers as decimal text.
struct InstallScriptsState {
  std::string name;
  std::string progress;
  std::string total;

  friend bool operator==(const InstallScriptsState&, const InstallScriptsState&) = default;
};

// The answers of one launch-setup run (see above).
class LaunchSetupReplies {
 public:
  explicit LaunchSetupReplies(const tessaron::message::ReplyFunction& reply) : reply_(reply) {}
  LaunchSetupReplies(const LaunchSetupReplies&) = delete;
  LaunchSetupReplies& operator=(const LaunchSetupReplies&) = delete;

  // The progress reply before the `number`-th of `count` scripts, `name`.
  // Dropped once the final reply has been given. Throws only what the reply
  // function throws.
  void progress(std::string_view name, std::uint64_t number, std::uint64_t count);

  // The final reply for the run's outcome (none: success). Given once: a
  // later outcome is only logged, at warning level.
  void finish(const std::optional<tessaron_error::Error>& failure);

  // Whether the final reply has been given.
  bool finished() const noexcept { return finished_; }

  // `progress` and `finish` as the functions launch setup takes; they refer
  // to this object.
  tessaron::launch_setup::ProgressFunction progress_function();
  tessaron::launch_setup::FinalReply final_reply();

 private:
  void reply_with_error(const tessaron_error::Error& failure);

  const tessaron::message::ReplyFunction& reply_;
  bool finished_ = false;
};

// The whole body of the manager's launch-setup thread for one command: runs
// launch setup for `install_dir` on `platform`, answering through `reply` as
// described above. Never throws.
void run_launch_setup(
    const absolute_path::AbsolutePath& install_dir, std::string_view platform,
    const tessaron::message::ReplyFunction& reply,
    const tessaron::launch_setup::ScriptServices& services = tessaron::launch_setup::system_script_services()) noexcept;

}  // namespace corvane_tessaron::launch_setup_reply

template <>
struct tessaron_json::Record<corvane_tessaron::launch_setup_reply::InstallScriptsState> {
  using T = corvane_tessaron::launch_setup_reply::InstallScriptsState;
  static constexpr std::string_view name = "InstallScriptsState";
  static constexpr auto fields =
      std::make_tuple(tessaron_json::required("name", &T::name), tessaron_json::required("progress", &T::progress),
                      tessaron_json::required("total", &T::total));
};
