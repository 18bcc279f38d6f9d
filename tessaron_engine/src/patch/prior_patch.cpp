#include "tessaron/patch/prior_patch.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tessaron/manifest/iterate_manifest_files.hpp"
#include "tessaron/patch/checked_join.hpp"
#include "tessaron/patch/chunk_check.hpp"
#include "tessaron/patch/content_witness.hpp"
#include "tessaron/patch/disk.hpp"
#include "tessaron/patch/finalize.hpp"
#include "tessaron/patch/plan_record.hpp"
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
  const manifest::Manifest& installed;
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
  std::set<std::string_view> intents;
  for (const auto& intent : prior.file_intents) intents.insert(intent.relative_path);
  std::vector<chunk_check::CheckRequest> checks;
  for (const auto& [path, file] : files_to_patch) {
    if (!intents.contains(path)) {
      TLOG_INFO("[do_patch] the finished transfer has no file {} of this plan.", quote(path));
      return false;
    }
    // A rebuilt copy still in "downloading" was not moved (the renames are
    // atomic), whatever the journal marks.
    const bool in_downloading = context.fs.status_no_follow(context.downloading_dir, path).has_value();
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

// The untrusted prior (see the header): steps 1 to 3. The journal keeps the
// prior until the new plan replaces it. With `everything`, the journal cannot
// tell what the prior did: nothing is removed, and every file of the target
// is checked.
void distrust(const Context& context, const PriorPatch& prior, Files& files_to_patch, std::string_view why,
              bool everything = false) {
  std::set<std::string> work;
  if (!everything) {
    for (const auto& intent : prior.file_intents) work.insert(intent.relative_path);
  }
  const std::string checked = everything ? std::string("every file of the target is")
                                         : fmt::format("the {} files it worked on are", work.size());
  TLOG_INFO("[do_patch] the patch before this one may have left files of another build in \"content\" ({}); {} "
            "checked before \"MANIFEST\" is trusted for them. prior={}",
            why, checked, prior.intent ? tessaron_journal::model::debug_string(*prior.intent) : std::string("unknown"));
  // Whatever happens from here, "content" is not what "MANIFEST" says until
  // a patch writes "MANIFEST" again: a journal lost before then must not make
  // that forgotten.
  content_witness::make_sure_present(context.patch.install_dir, context.patch.intent, context.fs);

  // 1. Files its move may have placed that no build left after this patch
  // holds at that place with the installed build's name.
  std::size_t removed = 0;
  const std::vector<std::string> placed =
      everything ? std::vector<std::string>{}
                 : files_its_move_may_have_placed(prior, context.downloading_dir, context.fs);
  for (const std::string& path : placed) {
    if (context.user_data.is_match(path)) continue;
    if (context.target.files.contains(path) && context.installed.files.contains(path)) continue;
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
    } else if (everything || work.contains(path)) {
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
}

// Why the prior of another patch may have left "content" other than
// "MANIFEST" says (see the header), or none when nothing of it can have.
std::optional<std::string_view> why_untrusted(const PriorPatch& prior) {
  if (prior.downloaded()) return "its move may have begun";
  if (prior.has(checkpoint_types::CHECKPOINT_TYPE_INHERITS_FILES)) return "it inherited files it could not trust";
  if (!prior.inherits_nothing()) return "nothing proves that it inherited no file it could not trust";
  return std::nullopt;
}

constexpr std::string_view kWitnessed =
    "the install directory says that a patch may have changed \"content\", and the journal does not tell what it "
    "changed";

// Whether the journal can tell what changed "content" since "MANIFEST" was
// written: always without the witness (the journal alone decides, as it
// always did); with it, only a journal of this branch whose own checkpoints
// show a move that may have begun or a plan that took over files of one. A
// journal missing, emptied, wiped as damaged or of a later version, of
// another branch, or whose log lost its last commits does not.
bool journal_accounts_for_content(const PriorPatch& prior, const tessaron_journal::model::PatchIntent& intent) {
  if (!prior.witnessed) return true;
  return prior.intent && !prior.of_another_install(intent.application_id, intent.branch_id) &&
         (prior.downloaded() || prior.has(checkpoint_types::CHECKPOINT_TYPE_INHERITS_FILES));
}

// Whether anything is at `relative` in `dir`, no link followed.
bool present_no_follow(const tessaron_fs::FileSystem& fs, const AbsolutePath& dir, const std::string& relative) {
  return fs.status_no_follow(dir.path(), relative).has_value();
}

// For the same patch whose move had begun and not ended: why a marked file
// gone from "downloading" may not have been moved, or none. A batch is
// marked ahead of its renames, so the last `kMoveMarkBatch` marked files
// before the first one still waiting there may be moved, or may have lost
// their rebuilt copy (deleted from outside) before the move reached them;
// "content" then holds the installed copy, of the new length when the build
// edited it in place. Only their bytes tell: each is checked against this
// plan's chunks.
std::optional<std::string> marked_but_unmoved(const Context& context, const PriorPatch& prior,
                                              const Files& files_to_patch) {
  std::vector<const std::string*> gone;  // marked, gone from "downloading", in journal order
  for (const auto& intent : prior.file_intents) {
    if (!intent.committed) continue;
    if (present_no_follow(context.fs, context.downloading_dir, intent.relative_path)) break;
    if (files_to_patch.contains(intent.relative_path)) gone.push_back(&intent.relative_path);
  }
  if (gone.size() > patcher::kMoveMarkBatch) gone.erase(gone.begin(), gone.end() - patcher::kMoveMarkBatch);
  std::vector<chunk_check::CheckRequest> checks;
  for (const std::string* path : gone) {
    const File& file = files_to_patch.at(*path);
    checks.push_back(chunk_check::CheckRequest{checked_join(context.content_dir, *path), &file, file.size,
                                               chunk_check::Reach::FollowLinks});
  }
  const auto outcomes = chunk_check::check_files(checks, context.interrupt, [&] { context.checked(); });
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].whole) {
      return fmt::format("{} is marked and gone from \"downloading\", but \"content\" does not hold its new bytes",
                         quote(*gone[i]));
    }
  }
  return std::nullopt;
}

}  // namespace

bool PriorPatch::downloaded() const { return has(checkpoint_types::CHECKPOINT_TYPE_DOWNLOADED); }

bool PriorPatch::inherits_nothing() const {
  return has(checkpoint_types::CHECKPOINT_TYPE_INHERITS_NOTHING) &&
         !has(checkpoint_types::CHECKPOINT_TYPE_INHERITS_FILES);
}

bool PriorPatch::of_another_install(std::string_view application_id,
                                    std::optional<std::string_view> branch_id) const {
  if (!intent) return false;
  return intent->application_id != application_id || (branch_id && intent->branch_id != *branch_id);
}

bool PriorPatch::moves_marked() const {
  return has(checkpoint_types::CHECKPOINT_TYPE_INHERITS_NOTHING) ||
         has(checkpoint_types::CHECKPOINT_TYPE_INHERITS_FILES);
}

PriorPatch read_prior_patch(Journal& journal) {
  PriorPatch prior;
  prior.intent = journal.get_patch_intent();
  prior.checkpoints = journal.get_checkpoints();
  prior.file_intents = journal.get_file_intents();
  return prior;
}

PriorPatch read_prior_patch(Journal& journal, const AbsolutePath& install_dir) {
  PriorPatch prior = read_prior_patch(journal);
  prior.witnessed = content_witness::present(install_dir);
  return prior;
}

std::vector<std::string> files_its_move_may_have_placed(const PriorPatch& prior, const AbsolutePath& downloading_dir,
                                                        const tessaron_fs::FileSystem& fs) {
  const bool marked = prior.moves_marked();
  const bool downloaded = prior.downloaded();
  std::vector<std::string> placed;
  for (const auto& intent : prior.file_intents) {
    if (!intent.committed && (marked || !downloaded)) continue;
    if (manifest::unsafe_file_path_reason(intent.relative_path)) continue;  // never a path of "content"
    if (present_no_follow(fs, downloading_dir, intent.relative_path)) continue;
    placed.push_back(intent.relative_path);
  }
  return placed;
}

bool patch_in_progress(const AbsolutePath& install_dir) {
  if (content_witness::present(install_dir)) return true;
  if (!Journal::exists(install_dir)) return false;
  Journal journal(install_dir);
  return !read_prior_patch(journal).empty();
}

std::optional<std::string> content_changed_by_patch_in_progress(const AbsolutePath& install_dir) {
  // The journal first: one that cannot be opened is a failure to report,
  // whatever the witness says.
  PriorPatch prior;
  if (Journal::exists(install_dir)) {
    Journal journal(install_dir);
    prior = read_prior_patch(journal, install_dir);
  } else {
    prior.witnessed = content_witness::present(install_dir);
  }
  if (!prior.empty()) {
    if (const auto why = why_untrusted(prior)) return std::string(*why);
  }
  if (prior.witnessed) return std::string(kWitnessed);
  return std::nullopt;
}

Settled settle(const PriorPatch& prior, const Patch& patch, Files& files_to_patch, const tessaron_fs::FileSystem& fs,
               const interrupt::Interrupt& interrupt, const std::function<void(std::string_view)>& observer) {
  Settled settled;
  if (prior.empty() && !prior.witnessed) return settled;
  const Context context{patch,
                        *patch.target,
                        *patch.installed,
                        disk::get_content_dir(patch.install_dir),
                        disk::get_downloading_dir(patch.install_dir),
                        manifest::get_user_data_patterns(*patch.target),
                        fs,
                        interrupt,
                        observer};

  if (!journal_accounts_for_content(prior, patch.intent)) {
    distrust(context, prior, files_to_patch, kWitnessed, true);
  } else if (prior.intent && *prior.intent == patch.intent) {
    // Everything the plan held is planned again.
    std::size_t carried = 0;
    for (const auto& intent : prior.file_intents) {
      if (add_target_file(context, files_to_patch, intent.relative_path)) ++carried;
    }
    if (carried != 0) {
      TLOG_INFO("[do_patch] {} files the patch in progress inherited are planned again.", carried);
    }
    settled.inherits = !prior.inherits_nothing();
    if (!prior.downloaded()) return settled;
    std::optional<std::string> broken;
    if (!prior.has(checkpoint_types::CHECKPOINT_TYPE_MOVED_FILES)) {
      // The marks run a batch ahead of the renames: only a rebuilt copy still
      // in "downloading" tells that a marked file was not moved yet. With the
      // whole folder gone (a user freeing space) a marked file of the
      // installed build could pass for a moved one.
      if (!present_no_follow(fs, context.patch.install_dir, std::string(disk::kDownloadingDir))) {
        broken = "\"downloading\" is gone before the move ended";
      } else {
        broken = patcher::find_move_mismatch(prior.file_intents, files_to_patch, context.downloading_dir,
                                             context.content_dir, fs, prior.moves_marked());
        if (!broken && prior.moves_marked()) broken = marked_but_unmoved(context, prior, files_to_patch);
      }
    }
    if (!broken) {
      std::optional<plan_record::PlanRecord> record = plan_record::read_record(patch.install_dir);
      if (plan_record::matches(record, patch.intent, files_to_patch)) return settled;
      TLOG_INFO("[do_patch] the finished transfer was made for {}; its files are checked against this plan.",
                record ? "another chunk list under the same ids" : "a plan of unknown chunks");
      if (produced_files_hold_plan(context, prior, files_to_patch)) {
        plan_record::write_record(patch.install_dir,
                                  plan_record::make_record(patch.intent, settled.inherits, files_to_patch), fs);
        return settled;
      }
      broken = "its rebuilt files do not hold this plan";
    } else {
      TLOG_INFO("[do_patch] the rebuilt files no longer match the patch in progress ({}). Cleaning up and "
                "restarting.",
                *broken);
    }
    distrust(context, prior, files_to_patch, *broken);
  } else if (prior.of_another_install(patch.intent.application_id, patch.intent.branch_id)) {
    // Its checkpoints and marks tell of another "content": a file of the
    // user's here at a path that build adds would pass for one its move
    // placed. Without the witness nothing here changed since "MANIFEST".
    TLOG_INFO("[do_patch] the journal holds a patch of another application or branch, which tells nothing of this "
              "install; nothing is removed on its account, and the new plan replaces it. prior={}",
              tessaron_journal::model::debug_string(*prior.intent));
    settled.start_over = true;
    return settled;
  } else {
    const std::optional<std::string_view> why = why_untrusted(prior);
    if (!why) {
      // Nothing of it reached "content": it is only thrown away.
      settled.start_over = true;
      return settled;
    }
    distrust(context, prior, files_to_patch, *why);
  }
  settled.inherits = true;
  settled.start_over = true;
  return settled;
}

}  // namespace tessaron::patch::prior_patch
