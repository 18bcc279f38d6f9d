/*
 * Runs the post-install scripts of an installed build's manifest, then applies its registry keys.
 * `run` does the work and throws on failure; `run_and_reply` wraps it for a thread and turns each
 * outcome into a value for the reply function. Both reach the system only through
 * `ScriptServices`, so another implementation can replace script execution and key writing. The
 * keys come last and are skipped when a script has failed.
 */
#include "tessaron/launch_setup.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "tessaron/manifest/install_scripts.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::launch_setup");

namespace tessaron::launch_setup {
namespace {

using absolute_path::AbsolutePath;
using manifest::ExecutableCommand;
using tessaron_error::Error;
using tessaron_error::TessaronError;

// The OS's "the operation was cancelled by the user".
constexpr int kCancelledByUserOsError = 1223;
// The installer's own exit code for a user who cancelled it.
constexpr std::string_view kInstallerExecutable = "msiexec";
// Counts as a cancel only together with the executable name above; the same code from another
// program is an ordinary failure.
constexpr std::int32_t kInstallerUserCancelled = 1602;

// Holds no state and forwards to the free functions. The `manifest::` qualifiers matter: an
// unqualified `should_run(script)` would find the member itself and recurse.
class SystemScriptServices final : public ScriptServices {
 public:
  bool should_run(const ExecutableCommand& script) const override { return manifest::should_run(script); }
  void execute(const ExecutableCommand& script, const AbsolutePath& working_dir) const override {
    manifest::execute(script, working_dir);
  }
  void mark_complete(const ExecutableCommand& script) const override { manifest::mark_complete(script); }
  void set_keys(const std::vector<registry::RegistryKey>& keys, const AbsolutePath& content_dir) const override {
    registry::posix::set_keys(keys, content_dir.path());
  }
};

// A cancel arrives in one of two shapes: an I/O failure carrying OS error 1223, or
// `ExecutableFailed` whose fields name `msiexec` and code 1602. A missing field counts as not
// cancelled.
bool cancelled_by_user(const Error& failure) {
  if (const auto* io = failure.as<tessaron_error::IoFailure>()) {
    return io->raw_os_error() == kCancelledByUserOsError;
  }
  const auto* kind = failure.as<TessaronError>();
  if (kind == nullptr || kind->kind() != tessaron_error::Kind::ExecutableFailed) return false;
  const auto* executable = kind->field<std::string>("executable");
  const auto* actual_code = kind->field<std::int32_t>("actual_code");
  return executable != nullptr && actual_code != nullptr && *executable == kInstallerExecutable &&
         *actual_code == kInstallerUserCancelled;
}

}  // namespace

// The static is built once, on first use, and the initialisation is thread-safe, so the reference
// may be kept by callers.
const ScriptServices& system_script_services() noexcept {
  static const SystemScriptServices services;
  return services;
}

// The result points into `manifest`, which must outlive it; null means no entry applies. The
// fallback looks at the key, not the contents: a "win64" entry with an empty list still keeps
// "win32" from being used.
const std::vector<ExecutableCommand>* scripts_for_platform(const manifest::Manifest& manifest,
                                                           std::string_view platform) {
  const auto& scripts = manifest.post_install_scripts;
  auto found = scripts.find(std::string(platform));
  // A 64-bit Windows install also takes the builds that only ship 32-bit
  // scripts.
  if (found == scripts.end() && platform == "win64") found = scripts.find("win32");
  return found == scripts.end() ? nullptr : &found->second;
}

// A cancel keeps just the script's name, while any other failure is wrapped whole, so its cause
// stays readable.
Error convert_executable_failure(const ExecutableCommand& script, Error failure) {
  if (cancelled_by_user(failure)) return Error(TessaronError::PostInstallCancelled(script.name));
  return Error(TessaronError::PostInstallFailed(std::move(failure), script.name));
}

void run(const AbsolutePath& install_dir, std::string_view platform, const ProgressFunction& progress,
         const ScriptServices& services) {
  const manifest::Manifest installed = manifest::Manifest::read(manifest::Manifest::path(install_dir));
  const AbsolutePath content_dir = install_dir.join("content");

  const std::vector<ExecutableCommand>* scripts = scripts_for_platform(installed, platform);
  // Counted before anything runs, because `progress` needs a total from the first script on.
  const auto count = scripts == nullptr
                         ? std::uint64_t{0}
                         : static_cast<std::uint64_t>(std::count_if(
                               scripts->begin(), scripts->end(),
                               [&](const ExecutableCommand& s) { return services.should_run(s); }));
  if (count > 0) {
    // Advances only for scripts that are started. With three counted and the second no longer
    // needed, the listener sees 1 of 3 and 2 of 3, and never 3 of 3.
    std::uint64_t number = 1;
    std::optional<Error> last_failure;
    for (const ExecutableCommand& script : *scripts) {
      // Asked again: an earlier script may have done this one's work.
      if (!services.should_run(script)) {
        TLOG_DEBUG("Not running command. command={}", tessaron_json::debug_string(script));
        continue;
      }
      TLOG_DEBUG("Running command. command={}", tessaron_json::debug_string(script));
      progress(script.name, number, count);
      ++number;
      // One failing script does not stop those after it. Only an `Error` from `execute` is held
      // back like this; an exception from `progress` or `mark_complete` ends the run at once.
      try {
        services.execute(script, content_dir);
      } catch (const Error& e) {
        Error failure = convert_executable_failure(script, e);
        TLOG_WARN("Failed to run command! command={} error={}", tessaron_json::debug_string(script),
                  failure.failure().debug());
        last_failure = std::move(failure);
        continue;
      }
      // Reached only after success, so a failed script is not recorded as complete.
      services.mark_complete(script);
    }
    // The last failure wins: if scripts 1 and 3 fail, the caller gets that of 3 and the first is
    // found only in the log.
    if (last_failure) throw *last_failure;
  }

  // Also runs when no script was due, since the keys do not depend on the scripts.
  services.set_keys(installed.registry_keys, content_dir);
}

void run_and_reply(const AbsolutePath& install_dir, std::string_view platform, const ProgressFunction& progress,
                   const FinalReply& final_reply, const ScriptServices& services) noexcept {
  // Stays empty on success, which is how `final_reply` tells it from a failure.
  std::optional<Error> outcome;
  try {
    // The inner block turns failures of the run into `outcome`; the outer one catches what goes
    // wrong while building or sending the reply. A throwing `final_reply` is therefore reported as
    // a crash and not called a second time.
    try {
      run(install_dir, platform, progress, services);
    } catch (const Error& e) {
      outcome = e;
    } catch (...) {
      const std::exception_ptr crash = std::current_exception();
      tessaron_error::report_crash(crash);
      outcome = Error(TessaronError::ThreadPanic(tessaron_error::panic_err_to_string(crash), std::string(kThreadName)));
    }
    final_reply(outcome);
  } catch (...) {
    // Only allocation or the reply itself can fail here; the thread must
    // still end quietly.
    tessaron_error::report_crash(std::current_exception());
  }
}

}  // namespace tessaron::launch_setup

namespace tessaron {

void run_launch_setup(const absolute_path::AbsolutePath& install_dir, std::string_view platform,
                      const launch_setup::ProgressFunction& progress) {
  launch_setup::run(install_dir, platform, progress);
}

}  // namespace tessaron
