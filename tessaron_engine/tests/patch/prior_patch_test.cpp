// What the journal of a stopped patch lets a cancel do: forget the patch only
// when the journal itself proves that nothing of it can have reached
// "content". Each journal is written as the engine (this version or an
// earlier one) leaves it.
#include "tessaron/patch/prior_patch.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "absolute_path/absolute_path.hpp"
#include "fs/file_system.hpp"
#include "tessaron/interrupt.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron/patch/content_witness.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_journal/model.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::patch::prior_patch {
namespace {

using absolute_path::AbsolutePath;

constexpr std::string_view kMoveBegun = "its move may have begun";
constexpr std::string_view kInheritedFiles = "it inherited files it could not trust";
constexpr std::string_view kNothingProves = "nothing proves that it inherited no file it could not trust";

// A plan of an earlier engine version records its intent, its file intents
// and "planned_patch", and neither "inherits_files" nor "inherits_nothing":
// it may have taken over files of a stopped move without saying so, so
// nothing but a patch that checks them may throw it away.
TEST(PriorPatchCancel, IsRefusedUnlessTheJournalProvesThatNothingOfThePatchReachedContent) {
  const struct {
    const char* name;
    bool intent;
    std::vector<std::string_view> checkpoints;
    std::optional<std::string_view> refused_since;
  } cases[] = {
      {"an empty journal", false, {}, std::nullopt},
      {"a plan of an earlier version", true, {"planned_patch"}, kNothingProves},
      {"a plan of an earlier version, allocated", true, {"planned_patch", "disk_prepared"}, kNothingProves},
      {"checkpoints of an earlier version without an intent", false, {"planned_patch"}, kNothingProves},
      {"a plan that took over nothing", true, {"planned_patch", "inherits_nothing"}, std::nullopt},
      {"a plan that took over nothing, allocated",
       true,
       {"planned_patch", "inherits_nothing", "disk_prepared"},
       std::nullopt},
      {"a plan that took over files", true, {"planned_patch", "inherits_files"}, kInheritedFiles},
      {"a plan that says both", true, {"planned_patch", "inherits_nothing", "inherits_files"}, kInheritedFiles},
      {"a finished transfer of an earlier version", true, {"planned_patch", "disk_prepared", "downloaded"},
       kMoveBegun},
      {"a finished transfer that took over nothing",
       true,
       {"planned_patch", "inherits_nothing", "disk_prepared", "downloaded"},
       kMoveBegun},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessaron_testing::TempDir dir("tessaron-prior-patch");
    const AbsolutePath install = AbsolutePath::with_path(dir.path());
    {
      tessaron_journal::journal::Journal journal(install);
      std::optional<tessaron_journal::model::PatchIntent> intent;
      if (c.intent) intent = tessaron_journal::model::PatchIntent{"1234", "main", "build-1", {"9"}};
      const std::vector<std::string> files =
          c.checkpoints.empty() ? std::vector<std::string>{} : std::vector<std::string>{"bin/game.exe", "data/a.pak"};
      journal.start_plan(intent, files, c.checkpoints);
    }

    const std::optional<std::string> refused = content_changed_by_patch_in_progress(install);
    EXPECT_EQ(refused, c.refused_since ? std::optional<std::string>(*c.refused_since) : std::nullopt);
  }
}

// Another game's journal put into this install (copied in beside its own
// files, or a journal of another branch of the game): it tells nothing of
// what happened in this "content". Its finished transfer and marked moves
// must not make the user's own file at a path that build adds count as a
// file its move placed. Only a journal of this install's branch is its prior.
// Regression: the user's "dlc/00001.bin" was removed as "1 files of another
// build removed".
TEST(PriorPatchSettle, AJournalOfAnotherApplicationOrBranchRemovesNothing) {
  namespace checkpoint_types = tessaron_journal::model::checkpoint_types;
  using tessaron_journal::model::PatchIntent;
  const PatchIntent ours{"game-x", "main", "x-2", {"mx"}};
  const struct {
    const char* name;
    PatchIntent journal;
    bool witness;
    bool removed;
    bool inherits;
  } cases[] = {
      {"another application", {"game-y", "main", "y-2", {"my"}}, false, false, false},
      {"another branch of this application", {"game-x", "beta", "x-9", {"mb"}}, false, false, false},
      // The witness says "content" changed, and the journal cannot tell how:
      // every file of the target is checked, and nothing is removed.
      {"another application, content changed", {"game-y", "main", "y-2", {"my"}}, true, false, true},
      // This install's own prior, going to another build: what its move
      // placed and no build holds goes.
      {"another build of this branch", {"game-x", "main", "x-3", {"m3"}}, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessaron_testing::TempDir dir("tessaron-prior-patch");
    const AbsolutePath install = AbsolutePath::with_path(dir.path());
    const std::filesystem::path users_file = dir.path() / "content" / "dlc" / "00001.bin";
    std::filesystem::create_directories(users_file.parent_path());
    tessaron_testing::write_file(users_file, "the user's own\n");
    // What a killed update leaves: its transfer done, its move begun ("dlc/
    // 00001.bin" marked), nothing left in "downloading".
    tessaron_journal::journal::Journal journal(install);
    journal.start_plan(c.journal, {"dlc/00001.bin", "dlc/00002.bin"},
                       {checkpoint_types::CHECKPOINT_TYPE_PLANNED_PATCH,
                        checkpoint_types::CHECKPOINT_TYPE_INHERITS_NOTHING,
                        checkpoint_types::CHECKPOINT_TYPE_DISK_PREPARED, checkpoint_types::CHECKPOINT_TYPE_DOWNLOADED});
    journal.commit_files({"dlc/00001.bin"});
    const tessaron_fs::FileSystem& fs = tessaron_fs::system_file_system();
    if (c.witness) content_witness::make_sure_present(install, ours, fs);

    const manifest::Manifest target;
    const manifest::Manifest installed;
    std::map<std::string, manifest::File> files_to_patch;
    const Settled settled = settle(read_prior_patch(journal, install), Patch{ours, &target, &installed, install},
                                   files_to_patch, fs, interrupt::Interrupt{}, {});

    EXPECT_EQ(!std::filesystem::exists(users_file), c.removed);
    if (!c.removed && std::filesystem::exists(users_file)) {
      EXPECT_EQ(tessaron_testing::read_file(users_file), "the user's own\n");
    }
    EXPECT_TRUE(settled.start_over);
    EXPECT_EQ(settled.inherits, c.inherits);
  }
}

}  // namespace
}  // namespace tessaron::patch::prior_patch
