// Launch setup: runs the install scripts of the build installed in an install
// directory D, each only while its completion conditions say it has not run,
// and then writes the build's registry keys.
//
// The scripts are the installed "MANIFEST"'s `post_install_scripts` for the
// engine's platform: for "win64" the "win64" list when the map has that key,
// else the "win32" one; for any other platform the list under its own name,
// else none. They run one after another with D/"content" as their working
// directory (program paths are taken below it, see install_scripts.hpp).
//
// Outcome:
// - A script that fails (cannot start, or exits with a code it does not
//   allow) is logged as a warning and the remaining scripts still run; the
//   run then ends with the last such failure as `PostInstallFailed` (2025) or,
//   when the user cancelled it, `PostInstallCancelled` (2066), and the
//   registry keys are not written. A failed script is not marked complete, so
//   the next launch setup runs it again.
// - A succeeded script is marked complete; when marking fails, the run ends
//   with that failure at once.
// - "MANIFEST" missing or unreadable: `ManifestReadFailed`, nothing runs.
// Launch setup keeps no state of its own: what has run is known only through
// the completion conditions. It takes no application lock and sends no events.
//
// Thread rule: runs on the calling thread (the manager's launch-setup thread,
// one per "RunLaunchSetup" command) and blocks it while each script runs; the
// progress and final functions are called on that thread. Runs for different
// or equal install directories are independent of each other.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "tessaron/manifest/executable_command.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron/registry.hpp"
#include "tessaron_error/failure.hpp"

namespace tessaron::launch_setup {

// Told before each script that runs: its `name`, its number among the
// scripts that run (from 1) and how many run. An `Error` it throws ends the
// run with that failure.
using ProgressFunction = std::function<void(std::string_view name, std::uint64_t number, std::uint64_t count)>;

// Told once, at the end of a launch-setup thread: no failure on success, or
// the failure the run ended with. Must not throw.
using FinalReply = std::function<void(const std::optional<tessaron_error::Error>& failure)>;

// The side effects of launch setup: starting scripts and reading and writing
// their completion marks and the build's registry keys. The system's services
// forward to install_scripts.hpp and the registry; tests put a recording fake
// in their place.
class ScriptServices {
 public:
  virtual ~ScriptServices() = default;
  // True when the script's completion conditions are not met. Never throws.
  virtual bool should_run(const manifest::ExecutableCommand& script) const = 0;
  // Runs the script in `working_dir` and judges its exit; throws as
  // `manifest::execute`.
  virtual void execute(const manifest::ExecutableCommand& script,
                       const absolute_path::AbsolutePath& working_dir) const = 0;
  // Records the script's completion conditions as met.
  virtual void mark_complete(const manifest::ExecutableCommand& script) const = 0;
  // Writes the build's registry keys for the install whose content directory
  // is `content_dir`.
  virtual void set_keys(const std::vector<registry::RegistryKey>& keys,
                        const absolute_path::AbsolutePath& content_dir) const = 0;
};

// The process-wide system services.
const ScriptServices& system_script_services() noexcept;

// The thread name a crash of launch setup is reported under (`ThreadPanic`).
inline constexpr std::string_view kThreadName = "launch-setup";

// The script list of `platform` in `manifest` (see above), or null when the
// manifest has none for it. The pointer is into `manifest`.
const std::vector<manifest::ExecutableCommand>* scripts_for_platform(const manifest::Manifest& manifest,
                                                                      std::string_view platform);

// Runs launch setup for `install_dir` on `platform`, calling `progress`
// before each script that runs. Nothing is reported when no script runs.
// Throws: `ManifestReadFailed`; `PostInstallFailed` / `PostInstallCancelled`
// for the last failed script; the failure of `mark_complete`, of `set_keys` or
// of `progress`.
void run(const absolute_path::AbsolutePath& install_dir, std::string_view platform, const ProgressFunction& progress,
         const ScriptServices& services = system_script_services());

// What a script's failure `failure` means for the run, judging the failure
// itself, not its causes: the user cancelled (OS error 1223, or an
// `ExecutableFailed` of the executable exactly "msiexec" with exit code 1602)
// gives `PostInstallCancelled` {name}; anything else `PostInstallFailed`
// {inner = failure, name}. `name` is the script's.
tessaron_error::Error convert_executable_failure(const manifest::ExecutableCommand& script,
                                                 tessaron_error::Error failure);

// The body of a launch-setup thread: `run`, then `final_reply` exactly once
// with its outcome. A crash inside the run is reported to the crash hook and
// answered as `ThreadPanic` {name "launch-setup", inner the crash text}.
// Never throws.
void run_and_reply(const absolute_path::AbsolutePath& install_dir, std::string_view platform,
                   const ProgressFunction& progress, const FinalReply& final_reply,
                   const ScriptServices& services = system_script_services()) noexcept;

}  // namespace tessaron::launch_setup

namespace tessaron {

// The library's entry to launch setup: forwards to `launch_setup::run` with
// the system's services.
void run_launch_setup(const absolute_path::AbsolutePath& install_dir, std::string_view platform,
                      const launch_setup::ProgressFunction& progress);

}  // namespace tessaron
