// What the journal of a stopped patch lets a cancel do: forget the patch only
// when the journal itself proves that nothing of it can have reached
// "content". Each journal is written as the engine (this version or an
// earlier one) leaves it.
#include "tessaron/patch/prior_patch.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "absolute_path/absolute_path.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_journal/model.hpp"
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

}  // namespace
}  // namespace tessaron::patch::prior_patch
