#include "tessaron/patch/update.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "tessaron/api_client/patch_calls.hpp"
#include "tessaron/manifest/iterate_manifest_files.hpp"
#include "tessaron/manifest/patch_utils.hpp"
#include "tessaron/patch/app_sender.hpp"
#include "tessaron/patch/prior_patch.hpp"
#include "tessaron/patch/progress.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron/patch/update_manifest.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::patch::patcher");

namespace tessaron::patch::patcher {
namespace {

using absolute_path::AbsolutePath;
using manifest::Manifest;
using tessaron_error::Error;
using tessaron_error::IoFailure;
using tessaron_error::TessaronError;

using Files = std::map<std::string, manifest::File>;

// Every directory the paths of `files` need: each proper prefix of a path
// that ends before a "/". The views point into the keys of `files`.
std::unordered_set<std::string_view> directories_of(const Files& files) {
  std::unordered_set<std::string_view> directories;
  std::string_view previous;
  for (const auto& entry : files) {
    const std::string_view path = entry.first;
    // The directories a path shares with the one before it (the keys are
    // sorted, so neighbours share the most) are in the set already.
    const std::size_t common =
        static_cast<std::size_t>(std::mismatch(path.begin(), path.end(), previous.begin(), previous.end()).first -
                                 path.begin());
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (slash >= common) directories.insert(path.substr(0, slash));
    }
    previous = path;
  }
  return directories;
}

// A path of `files` below the directory `directory`, for the failure text.
std::string_view first_inside(const Files& files, std::string_view directory) {
  const std::string prefix = std::string(directory) + "/";
  const auto found = files.lower_bound(prefix);
  return found != files.end() && found->first.starts_with(prefix) ? std::string_view(found->first) : directory;
}

// A build that cannot be laid out on disk is a bad manifest: the host hears
// which file of it, not an unknown error.
[[noreturn]] void conflict(std::string_view path, std::string message) {
  Error cause(IoFailure(IoFailure::Kind::InvalidData, std::move(message)));
  tessaron_error::raise(
      TessaronError::ManifestReadFailed(tessaron_error::debug_text::lossy_utf8(path), std::move(cause)));
}

}  // namespace

std::optional<Manifest> read_local_manifest(const AbsolutePath& install_dir) {
  try {
    return Manifest::read(Manifest::path(install_dir));
  } catch (const Error& e) {
    TLOG_DEBUG("Failed to read local manifest. error={}", e.debug());
    return std::nullopt;
  }
}

void check_file_directory_conflicts(const Manifest& installed, const Manifest& target) {
  namespace text = tessaron_error::debug_text;
  const auto target_directories = directories_of(target.files);
  for (const auto& [path, file] : target.files) {
    if (target_directories.contains(path)) {
      conflict(path, fmt::format("the target build holds both the file {} and the file {}, which needs {} to be a directory",
                           text::quote(path), text::quote(first_inside(target.files, path)), text::quote(path)));
    }
  }
  if (installed.files.empty()) return;
  // An installed entry in the way of the target is obsolete, and the patch
  // driver removes it when it moves the new file in, unless it is user data,
  // which is never removed: then the patch could only stop half-way.
  const util::GlobPatterns user_data = manifest::get_user_data_patterns(target);
  if (user_data.empty()) return;
  for (const auto& [path, file] : installed.files) {
    if (target_directories.contains(path) && user_data.is_match(path)) {
      conflict(first_inside(target.files, path),
               fmt::format("the target build's file {} needs {} to be a directory, but it is a user-data file of the "
                           "installed build, which is kept",
                           text::quote(first_inside(target.files, path)), text::quote(path)));
    }
  }
  const auto installed_directories = directories_of(installed.files);
  for (const auto& [path, file] : target.files) {
    if (!installed_directories.contains(path)) continue;
    const std::string prefix = path + "/";
    for (auto it = installed.files.lower_bound(prefix); it != installed.files.end() && it->first.starts_with(prefix);
         ++it) {
      if (user_data.is_match(it->first)) {
        conflict(path, fmt::format("the target build's file {} is a directory of the installed build, which holds the "
                             "user-data file {}, which is kept",
                             text::quote(path), text::quote(it->first)));
      }
    }
  }
}

Manifest update(application_info::ApplicationInfo record, app_sender::AppSender& app_sender,
                api_client::ApiClient& client, const AbsolutePath& install_dir,
                const std::vector<std::string>& target_manifest_ids, const std::string& platform,
                interrupt::Interrupt interrupt, const PatchDriver& driver) {
  TLOG_DEBUG("Patch process started. application_info={}", tessaron_json::debug_string(record));
  Manifest local = read_local_manifest(install_dir).value_or(Manifest{});
  if (!local.should_patch) tessaron_error::raise(TessaronError::PatchingDisabled());

  Progress planning;
  planning.total = 1;
  app_sender.force_transition(planning, Stage::Planning);

  TargetManifest target = make_manifest(client, record, target_manifest_ids, platform);
  if (manifest::is_up_to_date(local, target.manifest)) {
    // "MANIFEST" describes "content" only when no patch is half done there
    // (prior_patch.hpp): one that is goes on, or is settled, by the driver.
    if (!prior_patch::patch_in_progress(install_dir, target.manifest)) {
      TLOG_INFO("Already updated. Exiting.");
      return local;
    }
    TLOG_INFO("The installed manifest ids are the target's, but a patch is in progress in {}; patching.",
              install_dir.debug());
  }

  check_file_directory_conflicts(local, target.manifest);
  const std::string record_text = tessaron_json::debug_string(record);
  driver.do_patch(PatchRequest{std::move(record), app_sender, install_dir, local, target.manifest,
                               Manifest::path(install_dir), std::move(target.manifests_index),
                               std::move(target.manifest_label_ids), platform, client, std::move(interrupt)});
  TLOG_DEBUG("Patch process exiting. application_info={}", record_text);
  return std::move(target.manifest);
}

EnvironmentUpdate update_for_environment(app_sender::AppSender& app_sender, api_client::ApiClient& client,
                                         std::string_view application_id, std::string_view branch_id,
                                         const AbsolutePath& install_dir, std::string_view platform,
                                         std::string_view locale, const std::optional<std::string>& build_id,
                                         interrupt::Interrupt interrupt, const PatchDriver& driver) {
  api_client::responses::Build build;
  if (build_id) {
    build = api_client::get_build(client, application_id, branch_id, *build_id);
  } else {
    auto live = api_client::get_live_build_with_environment(client, application_id, branch_id, platform, locale);
    if (!live) tessaron_error::raise(TessaronError::LiveBuildForEnvironmentNotFound());
    build = std::move(*live);
  }
  if (build.manifests.empty()) tessaron_error::raise(TessaronError::ManifestsForEnvironmentNotFound());

  application_info::ApplicationInfo record;
  record.application_id = std::string(application_id);
  record.branch_id = std::string(branch_id);
  record.name = "unknown";
  record.icon_hash = "unknown";
  record.target_build_id = build.id;
  for (const auto& metadata : build.manifests) record.target_manifest_ids.push_back(metadata.id);
  record.install_path = tessaron_error::debug_text::lossy_utf8(install_dir.path().native());

  Manifest installed = update(record, app_sender, client, install_dir, record.target_manifest_ids,
                              std::string(platform), std::move(interrupt), driver);
  return EnvironmentUpdate{std::move(record), std::move(installed)};
}

}  // namespace tessaron::patch::patcher
