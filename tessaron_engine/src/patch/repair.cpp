#include "tessaron/patch/repair.hpp"

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "tessaron/manifest/install_scripts.hpp"
#include "tessaron/manifest/manifest_merge.hpp"
#include "tessaron/manifest/patch_utils.hpp"
#include "tessaron/message/event.hpp"
#include "tessaron/patch/app_sender.hpp"
#include "tessaron/patch/disk.hpp"
#include "tessaron/patch/plan.hpp"
#include "tessaron/patch/plan_repair.hpp"
#include "tessaron/patch/prior_patch.hpp"
#include "tessaron/patch/progress.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron/patch/update.hpp"
#include "tessaron/patch/update_manifest.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_logging/log.hpp"
#include "tessaron_parcel/reader/chunk_index.hpp"

TESSARON_LOG_TARGET("tessaron::patch::repair");

namespace tessaron::patch::repair {
namespace {

using absolute_path::AbsolutePath;
using manifest::Manifest;
using tessaron_error::Error;
using tessaron_error::TessaronError;
using tessaron_parcel::reader::chunk_index::ChunkIndex;

using Files = std::map<std::string, manifest::File>;

// How long the repair waits for a verification event before it looks at the
// interrupt again.
constexpr std::chrono::milliseconds kPollInterval{100};

// Marks every install script of the installed build incomplete, so that the
// next launch setup runs them again on the repaired files.
void mark_install_scripts_incomplete(const Manifest& installed) {
  for (const auto& [platform, scripts] : installed.post_install_scripts) {
    for (const manifest::ExecutableCommand& script : scripts) {
      try {
        manifest::mark_incomplete(script.completion_conditions);
      } catch (const Error& e) {
        TLOG_WARN("Failed to mark post install script incomplete. executable={} error={}",
                  tessaron_error::debug_text::quote(script.executable), e.debug());
      }
    }
  }
}

std::uint64_t total_kib(const Files& files) {
  std::uint64_t bytes = 0;
  for (const auto& entry : files) bytes += entry.second.size;
  return bytes / 1024;
}

// One verification pass on a thread of its own. The receiver goes before the
// thread is joined (members are destroyed in reverse order), so a pass left
// early stops at its workers' next progress report instead of reading on.
class VerificationRun {
 public:
  // Throws the I/O failure of a thread that could not be started.
  VerificationRun(const AbsolutePath& directory, const Files& files, const verify::VerifyOptions& options)
      : VerificationRun(thread_utils::channel<verify::VerificationEvent>(), directory, files, options) {}

  thread_utils::Receiver<verify::VerificationEvent>& events() noexcept { return receiver_; }

 private:
  using Channel = std::pair<thread_utils::Sender<verify::VerificationEvent>,
                            thread_utils::Receiver<verify::VerificationEvent>>;

  VerificationRun(Channel channel, const AbsolutePath& directory, const Files& files,
                  const verify::VerifyOptions& options)
      : thread_(start(std::move(channel.first), directory, files, options)), receiver_(std::move(channel.second)) {}

  static std::jthread start(thread_utils::Sender<verify::VerificationEvent> sender, const AbsolutePath& directory,
                            const Files& files, const verify::VerifyOptions& options) {
    try {
      return std::jthread(verify::run_verification, directory, files, std::move(sender), options);
    } catch (const std::system_error& e) {
      tessaron_error::raise(tessaron_error::io_error(e));
    }
  }

  std::jthread thread_;
  thread_utils::Receiver<verify::VerificationEvent> receiver_;
};

// Runs one verification pass and returns its result, sending `Verifying`
// progress on the way.
verify::VerificationResult verify_pass(app_sender::AppSender& app_sender, const AbsolutePath& directory,
                                       const Files& files, const interrupt::Interrupt& interrupt,
                                       const verify::VerifyOptions& options) {
  Progress progress;
  progress.total = total_kib(files);
  app_sender.force_transition(progress, Stage::Verifying);

  VerificationRun run(directory, files, options);
  std::uint64_t verified_bytes = 0;
  for (;;) {
    interrupt.err_if_interrupted();
    auto event = run.events().recv_timeout(kPollInterval);
    if (!event) {
      if (event.error() == thread_utils::RecvError::Timeout) continue;
      throw tessaron_error::Panic("Parent thread hung up.");
    }
    if (const auto* stats = std::get_if<verify::Stats>(&*event)) {
      // Progress is the KiB of all bytes checked so far; adding each event's
      // KiB would drop up to a KiB per event and never reach the total.
      verified_bytes += stats->bytes_verified;
      progress.disk_progress = verified_bytes;
      progress.progress = verified_bytes / 1024;
      app_sender.transition(progress, Stage::Verifying);
    } else if (auto* complete = std::get_if<verify::Complete>(&*event)) {
      app_sender.force_transition(progress, Stage::Verifying);
      return std::move(complete->result);
    } else {
      tessaron_error::raise(std::get<verify::FatalError>(*event).error);
    }
  }
}

}  // namespace

void verify_and_repair_files(const application_info::ApplicationInfo& record, app_sender::AppSender& app_sender,
                             const AbsolutePath& index_base_dir, const Manifest* index_manifest,
                             const AbsolutePath& directory, const Files& files,
                             const request_signer::RequestSigner& request_signer,
                             const interrupt::Interrupt& interrupt, const RepairOptions& options) {
  TLOG_DEBUG("[do_repair] {} files will be verified in {}", files.size(), directory.debug());
  // The repair downloads whatever chunk proves corrupt: one no build can hold
  // is refused before the disk or the transfer sizes anything by it.
  plan::check_chunk_sizes(files);
  std::optional<ChunkIndex> chunk_index;
  if (index_manifest != nullptr) {
    chunk_index = ChunkIndex::new_from_raw_chunk_index(index_base_dir,
                                                       manifest::get_raw_chunk_index(index_manifest->files));
    TLOG_DEBUG("[do_repair] utilizing chunk index of {} chunks sourced from {}", chunk_index->len(),
               index_base_dir.debug());
  }

  disk::prepare(std::nullopt, directory, files, nullptr, interrupt, tessaron_fs::system_file_system(),
                disk::DirectoryOwner::User);

  for (std::uint64_t attempts = 0;;) {
    TLOG_DEBUG("[do_repair] running attempt {}", attempts + 1);
    interrupt.err_if_interrupted();
    const verify::VerificationResult result = verify_pass(app_sender, directory, files, interrupt,
                                                          options.verification);
    if (result.is_valid()) {
      TLOG_DEBUG("[do_repair] files are valid.");
      return;
    }

    const std::size_t corrupt = result.corrupt_chunk_count();
    app_sender.analytics(message::VerificationFailureEvent{record.application_id, record.branch_id, corrupt, attempts});
    TLOG_DEBUG("[do_repair] validation failed {} corrupt chunks chunks.", corrupt);

    options.driver->download(patcher::RepairDownloadRequest{directory, app_sender,
                                                            plan::plan_repair(result.corrupt_chunks, files),
                                                            chunk_index, request_signer, Stage::Repairing, interrupt,
                                                            options.leftovers});
    if (++attempts >= kMaxRepairAttempts) tessaron_error::raise(TessaronError::MaxRepairAttemptsExceeded());
  }
}

Manifest repair(application_info::ApplicationInfo record, app_sender::AppSender& app_sender,
                api_client::ApiClient& client, const AbsolutePath& install_dir, const std::string& platform,
                interrupt::Interrupt interrupt, const RepairOptions& options) {
  const AbsolutePath content_dir = disk::get_content_dir(install_dir);
  TLOG_DEBUG("[repair] repair request, application_info={}, content_dir={}", tessaron_json::debug_string(record),
             content_dir.debug());

  std::optional<Manifest> installed = patcher::read_local_manifest(install_dir);
  if (installed) {
    if (!installed->should_patch) tessaron_error::raise(TessaronError::PatchingDisabled());
    mark_install_scripts_incomplete(*installed);
  }

  Progress planning;
  planning.total = 1;
  app_sender.force_transition(planning, Stage::Planning);

  TargetManifest desired = make_manifest(client, record, record.target_manifest_ids, platform);
  // A patch stopped half-way (its move begun, say) left "content" other than
  // "MANIFEST" says, and files of another build that no verification of this
  // one looks at: the driver settles it first, as an update would
  // (prior_patch.hpp). Without one, and without "MANIFEST", the desired
  // build counts as installed and is verified into place.
  const bool in_progress = prior_patch::patch_in_progress(install_dir);
  const Manifest local = installed ? std::move(*installed) : in_progress ? Manifest{} : desired.manifest;
  if (!manifest::is_up_to_date(local, desired.manifest) || in_progress) {
    patcher::check_file_directory_conflicts(local, desired.manifest);
    patcher::check_content_before_patch(local, desired.manifest, install_dir);
    options.driver->do_patch(patcher::PatchRequest{record, app_sender, install_dir, local, desired.manifest,
                                                   Manifest::path(install_dir), desired.manifests_index,
                                                   desired.manifest_label_ids, platform, client, interrupt,
                                                   options.leftovers});
  } else {
    // Nothing is moved: a directory where a file of the build goes, or a
    // file where it needs a directory, would stop the allocation below.
    patcher::check_content_in_the_way(nullptr, desired.manifest, content_dir);
  }

  const request_signer::RequestSigner signer(desired.manifests_index, record, desired.manifest_label_ids,
                                             manifest::redistributable_label_ids(desired.manifest), platform,
                                             client);
  const Files files = manifest::patch_utils::compute_files_to_repair(desired.manifest, content_dir);
  verify_and_repair_files(record, app_sender, content_dir, &desired.manifest, content_dir, files, signer, interrupt,
                          options);

  desired.manifest.write(Manifest::path(install_dir));
  TLOG_DEBUG("Repair process exiting. application_info={}", tessaron_json::debug_string(record));
  return std::move(desired.manifest);
}

}  // namespace tessaron::patch::repair
