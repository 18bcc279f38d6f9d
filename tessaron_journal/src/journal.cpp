#include "tessaron_journal/journal.hpp"

#include <sys/stat.h>

#include <limits>
#include <map>
#include <utility>

#include "fs/no_follow.hpp"
#include "migrations.hpp"
#include "sqlite/connection.hpp"
#include "sqlite/sqlite_failure.hpp"
#include "tessaron_base/path_components.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/maybe_convert_error.hpp"
#include "tessaron_error/result_ext.hpp"
#include "tessaron_journal/damaged_journal.hpp"
#include "tessaron_journal/wal_checkpoint_scope_guard.hpp"
#include "tessaron_logging/log.hpp"
#include "thread_utils/mutex.hpp"
#include "utils.hpp"

TESSARON_LOG_TARGET("tessaron_journal::journal");

namespace tessaron_journal::journal {

using absolute_path::AbsolutePath;
using sqlite::Connection;
using tessaron_error::Error;
using tessaron_error::TessaronError;

namespace {

constexpr std::string_view kLockFailed = "[tessaron_journal] lock acquisition failed";
constexpr std::string_view kLogFileIntentsLockFailed = "journal lock acquisition failed";

constexpr std::string_view kInsertFileIntent =
    "INSERT INTO file_intents (relative_path, committed, position) VALUES (?, 0, 0)";
constexpr std::string_view kSelectFileIntents = "SELECT relative_path, committed, position FROM file_intents";
constexpr std::string_view kCommitFiles = "UPDATE file_intents SET committed = 1";
constexpr std::string_view kCommitFile = "UPDATE file_intents SET committed = 1 WHERE relative_path = ?";
constexpr std::string_view kInsertCheckpoint = "INSERT OR IGNORE INTO checkpoints (type) VALUES (?)";
constexpr std::string_view kSelectCheckpoints = "SELECT type FROM checkpoints";
constexpr std::string_view kHasCheckpoint = "SELECT 1 FROM checkpoints WHERE type = ?";
constexpr std::string_view kDeleteFileIntents = "DELETE FROM file_intents";
constexpr std::string_view kDeletePatchIntent = "DELETE FROM patch_intent";
constexpr std::string_view kDeleteCheckpoints = "DELETE FROM checkpoints";
constexpr std::string_view kWalCheckpoint = "PRAGMA wal_checkpoint;";
constexpr std::string_view kSelectPatchIntent =
    "SELECT application_id, branch_id, build_id, manifest_ids FROM patch_intent";
constexpr std::string_view kInsertPatchIntent =
    "INSERT INTO patch_intent (application_id, branch_id, build_id, manifest_ids) VALUES(?, ?, ?, ?)";
constexpr std::string_view kUpdateFilePosition = "UPDATE file_intents SET position = ? WHERE relative_path = ?";

// The manifest ids as stored: joined with ",". No stored text for an empty
// set is distinguishable from a set holding one empty id; the empty text is
// read back as the empty set (an empty id is never a real manifest id).
std::string join_manifest_ids(const std::set<std::string>& ids) {
  std::string joined;
  bool first = true;
  for (const std::string& id : ids) {
    if (!first) joined += ',';
    first = false;
    joined += id;
  }
  return joined;
}

std::set<std::string> split_manifest_ids(std::string_view joined) {
  std::set<std::string> ids;
  if (joined.empty()) return ids;
  size_t begin = 0;
  while (true) {
    const size_t comma = joined.find(',', begin);
    if (comma == std::string_view::npos) {
      ids.emplace(joined.substr(begin));
      return ids;
    }
    ids.emplace(joined.substr(begin, comma - begin));
    begin = comma + 1;
  }
}

// Whether a failure while reading rows shows content the journal never
// writes: a value of another type or out of range.
bool is_unreadable_row(const Error& e) {
  const auto* failure = e.as<sqlite::SqliteFailure>();
  return failure != nullptr && (failure->kind() == sqlite::SqliteFailure::Kind::InvalidColumnType ||
                                failure->kind() == sqlite::SqliteFailure::Kind::InvalidColumnValue);
}

bool is_corruption(const Error& e) {
  const auto* failure = e.as<sqlite::SqliteFailure>();
  return failure != nullptr && failure->is_corruption();
}

// The relative path of a file intent, refused when it could not have come
// from a manifest: one that leaves the build's directory or aliases another.
std::string checked_relative_path(const sqlite::Statement& select, int index) {
  std::string path = select.column_text(index);
  if (const auto reason = tessaron_base::path_components::unsafe_file_path_reason(path)) {
    throw Error(sqlite::SqliteFailure::invalid_column_value(
        index, "relative_path", "unsafe path " + tessaron_error::debug_text::quote(path) + ": " + std::string(*reason)));
  }
  return path;
}

int64_t checked_position(const sqlite::Statement& select, int index) {
  const int64_t position = select.column_int64(index);
  if (position < 0) {
    throw Error(sqlite::SqliteFailure::invalid_column_value(index, "position",
                                                            "negative position " + std::to_string(position)));
  }
  return position;
}

// The statements every write of a whole plan shares, run inside the
// caller's transaction.
void delete_everything(Connection& c) {
  c.prepare(kDeleteFileIntents).run();
  c.prepare(kDeletePatchIntent).run();
  c.prepare(kDeleteCheckpoints).run();
}

void insert_patch_intent(Connection& c, const model::PatchIntent& intent) {
  sqlite::Statement insert = c.prepare(kInsertPatchIntent);
  insert.bind(1, intent.application_id);
  insert.bind(2, intent.branch_id);
  insert.bind(3, intent.build_id);
  insert.bind(4, join_manifest_ids(intent.manifest_ids));
  insert.run();
}

void insert_file_intents(Connection& c, const std::vector<std::string>& relative_paths) {
  for (const std::string& relative_path : relative_paths) {
    auto insert = c.prepare_cached(kInsertFileIntent);
    insert->bind(1, relative_path);
    insert->run();
  }
}

}  // namespace

struct Journal::State {
  State(AbsolutePath p, Connection c) : path(std::move(p)), connection(std::move(c)) {}

  // Constant after construction: the journal file.
  const AbsolutePath path;

  thread_utils::Mutex mutex;
  bool poisoned GUARDED_BY(mutex) = false;  // a crash happened while the lock was held
  std::optional<Error> unusable GUARDED_BY(mutex);  // a damaged journal that could not be wiped
  Connection connection GUARDED_BY(mutex);
  std::map<std::filesystem::path, FileProgressTracker> trackers GUARDED_BY(mutex);

  // Runs `work` under the lock (`work` starts with `state_->mutex.assert_held()`:
  // the analysis does not follow the lock into a lambda). A crash inside it (anything but an `Error`)
  // may have left the connection or the trackers half changed, so the state
  // is marked unusable and every later call panics with `lock_failed`. A file
  // that SQLite finds corrupt is wiped (see `wipe`).
  template <class Work>
  auto locked(std::string_view lock_failed, Work&& work) -> decltype(work()) EXCLUDES(mutex) {
    thread_utils::MutexLock lock(mutex);
    if (poisoned) tessaron_error::panic(std::string(lock_failed));
    if (unusable) throw *unusable;
    try {
      return std::forward<Work>(work)();
    } catch (const Error& e) {
      if (is_corruption(e)) throw wipe(e);
      throw;
    } catch (...) {
      poisoned = true;
      throw;
    }
  }
  template <class Work>
  auto locked(Work&& work) -> decltype(work()) EXCLUDES(mutex) {
    return locked(kLockFailed, std::forward<Work>(work));
  }

  // `locked` for an operation that reads rows: a row it cannot read as the
  // journal writes it wipes the journal too.
  template <class Work>
  auto reading(Work&& work) -> decltype(work()) EXCLUDES(mutex) {
    return locked([&]() -> decltype(work()) {
      mutex.assert_held();
      try {
        return work();
      } catch (const Error& e) {
        if (is_unreadable_row(e)) throw wipe(e);
        throw;
      }
    });
  }

  // Stores `position` as the file's position. Requires: the lock is held.
  void store_file_position(const std::filesystem::path& relative_path, uint64_t position) REQUIRES(mutex) {
    // The column is a signed 64-bit integer; a length past its range cannot
    // come from a real file, and storing it would wrap to a negative position.
    if (position > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw Error(sqlite::SqliteFailure::invalid_column_value(
          1, "position", "file position " + std::to_string(position) + " does not fit a signed 64-bit integer"));
    }
    const std::string path_text = tessaron_error::debug_text::lossy_utf8(relative_path.native());
    auto update = connection.prepare_cached(kUpdateFilePosition);
    update->bind(1, static_cast<int64_t>(position));
    update->bind(2, path_text);
    update->run();
  }

  // Replaces the damaged journal by an empty one on this same state, so that
  // neither this run nor the next goes on with what could not be read, and
  // gives the failure to throw. Requires: the lock is held; every statement
  // of the connection is finalized or back in its cache. The trackers stay,
  // as with `clear_intents`.
  Error wipe(const Error& cause) REQUIRES(mutex) {
    const std::string shown = tessaron_error::debug_text::lossy_utf8(path.path().native());
    TLOG_WARN("[journal] damaged journal, clearing journal. (error={})", cause.failure().debug());
    try {
      connection = migrations::wipe_and_recreate(path, std::move(connection));
      return Error(DamagedJournal(shown, cause));
    } catch (const Error& failure) {
      // The connection is closed; nothing may use it any more.
      unusable = Error(DamagedJournal(shown, cause, failure));
      return *unusable;
    } catch (...) {
      // A crash midway may have left no connection at all.
      poisoned = true;
      throw;
    }
  }

  FileProgressTracker& tracker_of(const std::filesystem::path& relative_path) REQUIRES(mutex) {
    const auto found = trackers.find(relative_path);
    if (found == trackers.end()) throw Error(TessaronError::UntrackedFile());
    return found->second;
  }
};

AbsolutePath Journal::path(const AbsolutePath& install_directory) {
  return install_directory.join(std::string(DB_FILE));
}

bool Journal::exists(const AbsolutePath& install_directory) {
  // A link counts: opening it is refused, naming it (a dangling one too).
  struct stat metadata {};
  return ::lstat(path(install_directory).path().c_str(), &metadata) == 0;
}

namespace {

constexpr std::string_view kOpenOp = "tessaron_journal::journal";

// The failure of opening the journal's file `path` as the host hears it: a
// full disk or a permission as such, anything else as a preparation failure;
// both name the file.
Error opening_failure(const Error& cause, const std::filesystem::path& path) {
  Error annotated = tessaron_error::annotate(cause, kOpenOp, path);
  Error converted = tessaron_error::maybe_convert_error(annotated);
  if (converted.as<TessaronError>() != nullptr) return converted;
  return Error(TessaronError::DiskPreparationFailed(std::move(annotated)));
}

// The journal's files are this install's own. Through a symbolic link at one
// of their names the engine would take another install's journal for this
// one's (its prior patch's removals done here, then the journal rewritten
// for this patch) or create a database wherever a dangling link points.
// SQLite refuses a link at some side files by itself, but its failure names
// the database and says only "Too many levels of symbolic links"; at
// "-journal" it may not refuse one at all. So a link at any of the names
// fails the opening before anything is opened, naming the link, which stays.
void refuse_links(const AbsolutePath& file) {
  std::vector<std::filesystem::path> names = {file.path()};
  for (std::string_view suffix : migrations::kSideFileSuffixes) {
    names.emplace_back(file.path().native() + std::string(suffix));
  }
  for (const std::filesystem::path& name : names) {
    if (auto refusal = tessaron_fs::no_follow::link_refusal(name, "a file of the patch journal")) {
      throw opening_failure(*refusal, name);
    }
  }
}

sqlite::Connection open_connection(const AbsolutePath& install_directory) {
  const AbsolutePath file = Journal::path(install_directory);
  refuse_links(file);
  try {
    return migrations::migrate(install_directory);
  } catch (const Error& e) {
    throw opening_failure(e, file.path());
  }
}

}  // namespace

Journal::Journal(const AbsolutePath& install_directory)
    : state_(std::make_shared<State>(path(install_directory), open_connection(install_directory))) {}

void Journal::log_file_intents(std::vector<std::string> relative_paths) {
  TLOG_DEBUG("[journal] Logging {} file intents.", relative_paths.size());
  state_->locked(kLogFileIntentsLockFailed, [&] {
    state_->mutex.assert_held();
    utils::transaction(state_->connection, [&](Connection& c) { insert_file_intents(c, relative_paths); });
  });
  wal_checkpoint();
}

void Journal::start_plan(const std::optional<model::PatchIntent>& intent,
                         const std::vector<std::string>& relative_paths,
                         const std::vector<std::string_view>& checkpoints) {
  TLOG_DEBUG("[journal] Starting a plan of {} file intents.", relative_paths.size());
  state_->locked(kLogFileIntentsLockFailed, [&] {
    state_->mutex.assert_held();
    utils::transaction(state_->connection, [&](Connection& c) {
      delete_everything(c);
      if (intent) insert_patch_intent(c, *intent);
      insert_file_intents(c, relative_paths);
      for (std::string_view name : checkpoints) {
        auto insert = c.prepare_cached(kInsertCheckpoint);
        insert->bind(1, name);
        insert->run();
      }
    });
  });
  wal_checkpoint();
}

std::vector<model::FileIntent> Journal::get_file_intents() {
  return state_->reading([&] {
    state_->mutex.assert_held();
    std::vector<model::FileIntent> intents;
    sqlite::Statement select = state_->connection.prepare(kSelectFileIntents);
    while (select.step()) {
      intents.push_back(
          model::FileIntent{checked_relative_path(select, 0), select.column_bool(1), checked_position(select, 2)});
    }
    return intents;
  });
}

void Journal::commit_files() {
  state_->locked([&] {
    state_->mutex.assert_held();
    state_->connection.prepare(kCommitFiles).run();
  });
}

void Journal::commit_files(const std::vector<std::string>& relative_paths) {
  if (relative_paths.empty()) return;
  state_->locked([&] {
    state_->mutex.assert_held();
    utils::transaction(state_->connection, [&](Connection& c) {
      for (const std::string& relative_path : relative_paths) {
        auto update = c.prepare_cached(kCommitFile);
        update->bind(1, relative_path);
        update->run();
      }
    });
  });
}

void Journal::commit_file_progress_trackers_transaction(FileProgressTrackersTransaction batch) {
  auto trackers = std::move(batch).into_trackers();
  state_->locked([&] {
    state_->mutex.assert_held();
    // A fresh journal takes the whole batch at once (planning hands over one
    // batch of every file of the patch).
    if (state_->trackers.empty()) {
      state_->trackers.swap(trackers);
      return;
    }
    // Moving the nodes allocates nothing, so the map never ends half merged.
    while (!trackers.empty()) {
      auto node = trackers.extract(trackers.begin());
      auto found = state_->trackers.find(node.key());
      if (found != state_->trackers.end()) {
        found->second = std::move(node.mapped());
      } else {
        state_->trackers.insert(std::move(node));
      }
    }
  });
}

void Journal::log_checkpoint(std::string_view name) {
  TLOG_DEBUG("Logging checkpoint type={}", name);
  state_->locked([&] {
    state_->mutex.assert_held();
    auto insert = state_->connection.prepare_cached(kInsertCheckpoint);
    insert->bind(1, name);
    insert->run();
  });
}

std::set<std::string> Journal::get_checkpoints() {
  return state_->reading([&] {
    state_->mutex.assert_held();
    std::set<std::string> names;
    auto select = state_->connection.prepare_cached(kSelectCheckpoints);
    while (select->step()) names.insert(select->column_text(0));
    return names;
  });
}

bool Journal::has_checkpoint(std::string_view name) {
  return state_->locked([&] {
    state_->mutex.assert_held();
    sqlite::Statement select = state_->connection.prepare(kHasCheckpoint);
    select.bind(1, name);
    return select.step();
  });
}

void Journal::clear() {
  TLOG_DEBUG("clearing the journal");
  state_->locked([&] {
    state_->mutex.assert_held();
    utils::transaction(state_->connection, [&](Connection& c) { delete_everything(c); });
  });
}

void Journal::clear_intents() {
  TLOG_DEBUG("clearing intents");
  state_->locked([&] {
    state_->mutex.assert_held();
    utils::transaction(state_->connection, [&](Connection& c) {
      c.prepare(kDeleteFileIntents).run();
      c.prepare(kDeletePatchIntent).run();
    });
  });
}

void Journal::clear_checkpoints() {
  TLOG_DEBUG("clearing checkpoints");
  state_->locked([&] {
    state_->mutex.assert_held();
    state_->connection.prepare(kDeleteCheckpoints).run();
  });
}

void Journal::wal_checkpoint() {
  TLOG_DEBUG("wal checkpoint");
  state_->locked([&] {
    state_->mutex.assert_held();
    state_->connection.execute_batch(std::string(kWalCheckpoint));
  });
}

WalCheckpointScopeGuard Journal::get_wal_checkpoint_scopeguard() const { return WalCheckpointScopeGuard(*this); }

std::optional<model::PatchIntent> Journal::get_patch_intent() {
  return state_->reading([&]() -> std::optional<model::PatchIntent> {
    state_->mutex.assert_held();
    sqlite::Statement select = state_->connection.prepare(kSelectPatchIntent);
    if (!select.step()) return std::nullopt;
    return model::PatchIntent{select.column_text(0), select.column_text(1), select.column_text(2),
                              split_manifest_ids(select.column_text(3))};
  });
}

void Journal::set_patch_intent(const model::PatchIntent& intent) {
  state_->locked([&] {
    state_->mutex.assert_held();
    utils::transaction(state_->connection, [&](Connection& c) {
      c.prepare(kDeletePatchIntent).run();
      insert_patch_intent(c, intent);
    });
  });
}

bool Journal::track_file_write(const std::filesystem::path& relative_path, uint64_t offset, uint64_t length) {
  return state_->locked([&] {
    state_->mutex.assert_held();
    FileProgressTracker& tracker = state_->tracker_of(relative_path);
    tracker.inner.add_chunk(offset, length);
    return tracker.file_size == tracker.inner.get_min_offset();
  });
}

void Journal::commit_file_progress(const std::filesystem::path& relative_path) {
  state_->locked([&] {
    state_->mutex.assert_held();
    state_->store_file_position(relative_path, state_->tracker_of(relative_path).inner.get_min_offset());
  });
}

uint64_t Journal::file_progress(const std::filesystem::path& relative_path) {
  return state_->locked([&] {
    state_->mutex.assert_held();
    return state_->tracker_of(relative_path).inner.get_min_offset();
  });
}

void Journal::commit_file_position(const std::filesystem::path& relative_path, uint64_t position) {
  state_->locked([&] {
    state_->mutex.assert_held();
    state_->tracker_of(relative_path);  // an untracked path fails as it does for the other calls
    state_->store_file_position(relative_path, position);
  });
}

}  // namespace tessaron_journal::journal
