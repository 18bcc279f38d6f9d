#include "tessaron/patch/prior_patch.hpp"

#include <system_error>
#include <utility>

#include "tessaron/manifest/iterate_manifest_files.hpp"
#include "tessaron/patch/checked_join.hpp"
#include "tessaron/patch/chunk_check.hpp"
#include "tessaron/patch/disk.hpp"
#include "tessaron/util/glob_patterns.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/result_ext.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::patch::prior_patch");

namespace tessaron::patch::prior_patch {

namespace {

using absolute_path::AbsolutePath;
using manifest::File;
using tessaron_error::debug_text::quote;
using tessaron_journal::journal::Journal;
using Files = std::map<std::string, File>;
namespace checkpoint_types = tessaron_journal::model::checkpoint_types;

constexpr std::string_view kRemoveOp = "tessaron::patch::patcher:366";

// What the patch about to run needs to look at the disk.
struct Context {
  const Patch& patch;
  const manifest::Manifest& target;
  AbsolutePath content_dir;
  AbsolutePath downloading_dir;
  util::GlobPatterns user_data;
  const tessaron_fs::FileSystem& fs;
  const interrupt::Interrupt& interrupt;
  const std::function<void(std::string_view)>& observer;

  // A user-data file present in "content": the user's, never patched.
  bool kept_user_data(const std::string& path) const {
    if (!user_data.is_match(path)) return false;
    std::error_code ec;
    return std::filesystem::exists(content_dir.path() / path, ec);
  }
  void checked() const {
    if (observer) observer(chunk_check::kStepCheckedFile);
  }
};

// Adds `path` to the files to patch when the target holds it and it is not
// kept user data. Gives whether it was added.
bool add_target_file(const Context& context, Files& files_to_patch, const std::string& path) {
  if (files_to_patch.contains(path)) return false;
  const auto found = context.target.files.find(path);
  if (found == context.target.files.end() || context.kept_user_data(path)) return false;
  files_to_patch.emplace(path, found->second);
  return true;
}

// For the same patch whose transfer was done: whether every file it produced
// (in "downloading", or already moved into "content") holds this plan's
// chunks. Logs the first that does not.
bool produced_files_hold_plan(const Context& context, const PriorPatch& prior, const Files& files_to_patch) {
  std::map<std::string_view, const tessaron_journal::model::FileIntent*> intents;
  for (const auto& intent : prior.file_intents) intents.emplace(intent.relative_path, &intent);
  std::vector<chunk_check::CheckRequest> checks;
  for (const auto& [path, file] : files_to_patch) {
    const auto found = intents.find(path);
    if (found == intents.end()) {
      TLOG_INFO("[do_patch] the finished transfer has no file {} of this plan.", quote(path));
      return false;
    }
    const bool in_downloading =
        !found->second->committed && context.fs.status_no_follow(context.downloading_dir, path).has_value();
    const AbsolutePath& dir = in_downloading ? context.downloading_dir : context.content_dir;
    checks.push_back(chunk_check::CheckRequest{
        checked_join(dir, path), &file, file.size,
        in_downloading ? chunk_check::Reach::NoLinks : chunk_check::Reach::FollowLinks});
  }
  const auto outcomes = chunk_check::check_files(checks, context.interrupt, [&] { context.checked(); });
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].whole) {
      TLOG_INFO("[do_patch] {} does not hold the chunks of this plan.", checks[i].path.debug());
      return false;
    }
  }
  return true;
}

// Whether a file of "content" may be taken as the target's `file` without
// reading it: a regular file of its size. A status that fails is no.
bool looks_whole(const Context& context, const AbsolutePath& path, const File& file) {
  try {
    const auto status = context.fs.status(path.path());
    return status && status->is_regular() && status->size == file.size;
  } catch (const tessaron_error::Error& e) {
    TLOG_DEBUG("[do_patch] {} cannot be looked at: {}", path.debug(), e.display());
    return false;
  }
}

// The untrusted prior (see the header): steps 1 to 3, then the prior is
// cleared behind the new plan's record.
void distrust(const Context& context, const PriorPatch& prior, Files& files_to_patch, Journal& journal,
              std::string_view why) {
  std::set<std::string> work;
  for (const auto& intent : prior.file_intents) work.insert(intent.relative_path);
  if (prior.record) {
    for (const auto& entry : prior.record->digests) work.insert(entry.first);
  }
  TLOG_INFO("[do_patch] the patch before this one may have left files of another build in \"content\" ({}); the {} "
            "files it worked on are checked before \"MANIFEST\" is trusted for them. prior={}",
            why, work.size(),
            prior.intent ? tessaron_journal::model::debug_string(*prior.intent) : std::string("unknown"));

  // 1. Files the target does not hold.
  std::size_t removed = 0;
  for (const std::string& path : work) {
    if (context.target.files.contains(path) || context.user_data.is_match(path)) continue;
    if (manifest::unsafe_file_path_reason(path)) continue;  // not a path of "content": never touched
    const AbsolutePath at = checked_join(context.content_dir, path);
    const auto outcome = tessaron_error::with_path(
        kRemoveOp, at.path(), [&] { return context.fs.unlink_no_follow(context.content_dir.path(), path); });
    if (outcome == tessaron_fs::Unlinked::Removed) ++removed;
  }

  // 2. and 3. Files counted as up to date.
  std::size_t missing = 0;
  std::vector<chunk_check::CheckRequest> checks;
  std::vector<const std::string*> paths;
  for (const auto& [path, file] : context.target.files) {
    if (files_to_patch.contains(path) || context.kept_user_data(path)) continue;
    const AbsolutePath at = checked_join(context.content_dir, path);
    if (!looks_whole(context, at, file)) {
      files_to_patch.emplace(path, file);
      ++missing;
    } else if (work.contains(path)) {
      checks.push_back(chunk_check::CheckRequest{at, &file, file.size, chunk_check::Reach::FollowLinks});
      paths.push_back(&path);
    }
  }
  const auto outcomes = chunk_check::check_files(checks, context.interrupt, [&] { context.checked(); });
  std::size_t other_bytes = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].whole) continue;
    files_to_patch.emplace(*paths[i], context.target.files.at(*paths[i]));
    ++other_bytes;
  }
  TLOG_INFO("[do_patch] {} files of another build removed; {} files missing or of another size and {} of {} read "
            "back holding other bytes are patched.",
            removed, missing, other_bytes, checks.size());

  // The prior goes last, behind the record of what this patch inherits.
  disk::clean(context.patch.install_dir);
  if (context.patch.record_kept) {
    plan_record::write_record(context.downloading_dir,
                              plan_record::make_record(context.patch.intent, true, files_to_patch), context.fs);
  }
  journal.clear();
}

}  // namespace

PriorPatch read_prior_patch(Journal& journal, const AbsolutePath& downloading_dir, bool record_kept) {
  PriorPatch prior;
  prior.intent = journal.get_patch_intent();
  prior.checkpoints = journal.get_checkpoints();
  prior.file_intents = journal.get_file_intents();
  if (record_kept) {
    auto record = plan_record::read_record(downloading_dir);
    if (record && (!prior.intent || record->intent == *prior.intent)) {
      if (!prior.intent) prior.intent = record->intent;
      prior.record = std::move(record);
    }
  }
  return prior;
}

bool patch_in_progress(const AbsolutePath& install_dir, const manifest::Manifest& target) {
  const bool record_kept = !plan_record::record_names_taken(target.files);
  const AbsolutePath downloading_dir = disk::get_downloading_dir(install_dir);
  if (record_kept && plan_record::read_record(downloading_dir)) return true;
  if (!Journal::exists(install_dir)) return false;
  Journal journal(install_dir);
  return !read_prior_patch(journal, downloading_dir, false).empty();
}

std::optional<std::string> content_changed_by_patch_in_progress(const AbsolutePath& install_dir) {
  const AbsolutePath downloading_dir = disk::get_downloading_dir(install_dir);
  std::optional<plan_record::PlanRecord> record = plan_record::read_record(downloading_dir);
  if (!Journal::exists(install_dir)) {
    if (record && record->inherits) return std::string("it inherited files it could not trust");
    return std::nullopt;
  }
  Journal journal(install_dir);
  const PriorPatch prior = read_prior_patch(journal, downloading_dir, true);
  if (prior.checkpoints.contains(std::string(checkpoint_types::CHECKPOINT_TYPE_DOWNLOADED))) {
    return std::string("its move may have begun");
  }
  if (prior.record && prior.record->inherits) return std::string("it inherited files it could not trust");
  return std::nullopt;
}

Settled settle(const PriorPatch& prior, const Patch& patch, Files& files_to_patch, Journal& journal,
               const tessaron_fs::FileSystem& fs, const interrupt::Interrupt& interrupt,
               const std::function<void(std::string_view)>& observer) {
  Settled settled;
  if (prior.empty()) return settled;
  const Context context{patch,
                        *patch.target,
                        disk::get_content_dir(patch.install_dir),
                        disk::get_downloading_dir(patch.install_dir),
                        manifest::get_user_data_patterns(*patch.target),
                        fs,
                        interrupt,
                        observer};
  const bool downloaded = prior.checkpoints.contains(std::string(checkpoint_types::CHECKPOINT_TYPE_DOWNLOADED));

  if (prior.intent && *prior.intent == patch.intent) {
    // Everything the plan held is planned again.
    std::size_t carried = 0;
    for (const auto& intent : prior.file_intents) {
      if (!intent.committed && add_target_file(context, files_to_patch, intent.relative_path)) ++carried;
    }
    if (prior.record) {
      for (const auto& entry : prior.record->digests) {
        if (add_target_file(context, files_to_patch, entry.first)) ++carried;
      }
    }
    if (carried != 0) {
      TLOG_INFO("[do_patch] {} files the patch in progress inherited are planned again.", carried);
    }
    // Without a record nothing says the plan inherited nothing.
    settled.inherits = prior.record ? prior.record->inherits : !prior.file_intents.empty();
    if (!downloaded || plan_record::matches(prior.record, patch.intent, files_to_patch)) return settled;
    TLOG_INFO("[do_patch] the finished transfer was made for {}; its files are checked against this plan.",
              prior.record ? "another chunk list under the same ids" : "a plan of unknown chunks");
    if (produced_files_hold_plan(context, prior, files_to_patch)) {
      if (patch.record_kept) {
        plan_record::write_record(context.downloading_dir,
                                  plan_record::make_record(patch.intent, settled.inherits, files_to_patch), fs);
      }
      return settled;
    }
    distrust(context, prior, files_to_patch, journal, "its rebuilt files do not hold this plan");
  } else {
    std::string_view why;
    if (downloaded) {
      why = "its move may have begun";
    } else if (!prior.record) {
      why = "it left no plan record";
    } else if (prior.record->inherits) {
      why = "it inherited files it could not trust";
    } else {
      return settled;  // nothing of it reached "content": discarded as before
    }
    distrust(context, prior, files_to_patch, journal, why);
  }
  settled.inherits = true;
  settled.discarded = true;
  return settled;
}

}  // namespace tessaron::patch::prior_patch
