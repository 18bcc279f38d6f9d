#include "tessaron/patch/plan_journal.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tessaron/patch/checked_join.hpp"
#include "tessaron/patch/disk.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_logging/log.hpp"
#include "thread_utils/available_parallelism.hpp"

TESSARON_LOG_TARGET("tessaron::patch::plan");

namespace tessaron::patch::plan {

using absolute_path::AbsolutePath;
using tessaron_journal::journal::Journal;
using tessaron_journal::model::PatchIntent;
namespace checkpoint_types = tessaron_journal::model::checkpoint_types;

namespace {

// Why one file of an unfinished transfer no longer matches the journal, or
// none when it does.
std::optional<std::string> file_mismatch(const tessaron_journal::model::FileIntent& intent,
                                         const AbsolutePath& downloading_dir, bool disk_prepared,
                                         const tessaron_fs::FileSystem& fs) {
  using tessaron_error::debug_text::quote;
  if (intent.committed) return std::nullopt;
  if (intent.position < 0) {
    return fmt::format("the journal holds the negative position {} for {}", intent.position,
                       quote(intent.relative_path));
  }
  if (intent.position == 0 && !disk_prepared) return std::nullopt;  // allocation will make it
  try {
    (void)checked_join(downloading_dir, intent.relative_path);
  } catch (const tessaron_error::Error& e) {
    return "the journal holds an unsafe path: " + e.display();
  }
  // A symbolic link there is nothing the writer wrote: it counts as missing.
  const auto status = fs.status_no_follow(downloading_dir, intent.relative_path);
  if (!status) {
    return fmt::format("{} is missing from {} (position {})", quote(intent.relative_path), downloading_dir.debug(),
                       intent.position);
  }
  if (status->size < static_cast<std::uint64_t>(intent.position)) {
    return fmt::format("{} is {} bytes long, shorter than its recorded position {}", quote(intent.relative_path),
                       status->size, intent.position);
  }
  return std::nullopt;
}

// Files per checking thread below which one more thread is not worth it.
constexpr std::size_t kFilesPerThread = 2048;
constexpr std::size_t kMaxCheckThreads = 8;

// Why the files of an unfinished transfer no longer match the journal: the
// first file in journal order that does not, as a loop over them would find
// it. A patch of many files spends most of its resumption in one `stat` per
// file, so slices of the list are checked on a few threads at once, joined
// before this returns; the failure of a status that comes first in journal
// order is thrown, as a loop would.
std::optional<std::string> find_disk_mismatch(Journal& journal, const AbsolutePath& downloading_dir,
                                              bool disk_prepared, const tessaron_fs::FileSystem& fs) {
  const auto intents = journal.get_file_intents();
  const std::size_t slices = std::clamp<std::size_t>(
      std::min(thread_utils::available_parallelism(), intents.size() / kFilesPerThread), 1, kMaxCheckThreads);
  // Per slice: its first mismatch, or the failure that stopped it.
  struct Outcome {
    std::optional<std::string> mismatch;
    std::exception_ptr failure;
  };
  std::vector<Outcome> outcomes(slices);
  const auto check_slice = [&](std::size_t slice) noexcept {
    try {
      const std::size_t end = intents.size() * (slice + 1) / slices;
      for (std::size_t i = intents.size() * slice / slices; i < end; ++i) {
        if (auto reason = file_mismatch(intents[i], downloading_dir, disk_prepared, fs)) {
          outcomes[slice].mismatch = std::move(reason);
          return;
        }
      }
    } catch (...) {
      outcomes[slice].failure = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t slice = 1; slice < slices; ++slice) helpers.emplace_back(check_slice, slice);
    check_slice(0);
  }
  for (Outcome& outcome : outcomes) {
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    if (outcome.mismatch) return std::move(outcome.mismatch);
  }
  return std::nullopt;
}

struct Mismatch {
  bool other_patch = false;  // the journal belongs to another patch
  std::string reason;
};

std::optional<Mismatch> find_mismatch(Journal& journal, const PatchIntent& intent, const AbsolutePath& downloading_dir,
                                      const tessaron_fs::FileSystem& fs) {
  const auto stored = journal.get_patch_intent();
  if (stored && *stored != intent) {
    return Mismatch{true, tessaron_journal::model::debug_string(*stored) + " != " +
                              tessaron_journal::model::debug_string(intent)};
  }
  const auto checkpoints = journal.get_checkpoints();
  if (!stored) {
    if (!checkpoints.empty()) return Mismatch{false, "the journal holds checkpoints but no patch intent"};
    if (!journal.get_file_intents().empty()) return Mismatch{false, "the journal holds file intents but no patch intent"};
    return std::nullopt;
  }
  if (checkpoints.contains(std::string(checkpoint_types::CHECKPOINT_TYPE_DOWNLOADED))) return std::nullopt;
  const bool disk_prepared = checkpoints.contains(std::string(checkpoint_types::CHECKPOINT_TYPE_DISK_PREPARED));
  if (auto reason = find_disk_mismatch(journal, downloading_dir, disk_prepared, fs)) {
    return Mismatch{false, std::move(*reason)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_journal_mismatch(Journal& journal, const PatchIntent& intent,
                                                 const AbsolutePath& downloading_dir,
                                                 const tessaron_fs::FileSystem& fs) {
  auto mismatch = find_mismatch(journal, intent, downloading_dir, fs);
  if (!mismatch) return std::nullopt;
  return std::move(mismatch->reason);
}

bool reconcile_journal(Journal& journal, const PatchIntent& intent, const AbsolutePath& install_dir,
                       const tessaron_fs::FileSystem& fs) {
  const auto mismatch = find_mismatch(journal, intent, disk::get_downloading_dir(install_dir), fs);
  if (!mismatch) return false;
  if (mismatch->other_patch) {
    TLOG_INFO("This patch does not match the patch in progress on disk. Cleaning up and restarting. {}",
              mismatch->reason);
  } else {
    TLOG_INFO("The patch in progress on disk cannot be resumed. Cleaning up and restarting. reason={}",
              mismatch->reason);
  }
  disk::clean(install_dir);
  return true;
}

}  // namespace tessaron::patch::plan
