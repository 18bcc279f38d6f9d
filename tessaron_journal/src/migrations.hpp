// The layout of "journal.sqlite" and how an existing file is brought to it.
//
// File format. Four schema versions, "0000" to "0003", listed in SCHEMAS in
// order; the last is the only one the program creates. The version a file
// carries is the one row of its journal_version table, compared as exact
// text. Each later entry's `migration_sql` turns a file of the previous
// version into its own; `create_sql` of the older entries documents their
// layout and is never run.
//
// Latest tables ("0003"):
//   journal_version(version TEXT PRIMARY KEY)           one row, "0003"
//   file_intents(relative_path TEXT PRIMARY KEY,        one row per file the
//                committed BOOL, position BIGINT)       current patch rebuilds;
//                                                       position = bytes from
//                                                       offset 0 written
//                                                       without a gap
//   checkpoints(type TEXT PRIMARY KEY)                  completed patch steps
//   patch_intent(application_id TEXT, branch_id TEXT,   at most one row; the
//                build_id TEXT, manifest_ids TEXT)      ids joined with ","
//
// Recovery decision. Everything doubtful about an existing file (no readable
// version, a version no entry knows, a migration or version update that
// fails, or, at the latest version, a table or column missing or different
// or damage that SQLite's quick check finds) ends in a fresh, empty journal:
// the old file is deleted with its side files ("-wal", "-shm", "-journal")
// and a latest one created, losing its intents and checkpoints; the patch
// then plans anew and fetches again what it cannot trust. Damage found later,
// when the journal reads its rows, ends the same way (journal.hpp). An upgrade runs in one transaction
// and is rolled back before any wipe, so a file is never left half migrated
// or marked current without its migrations.
//
// What the machine refuses is no doubt about the file: a read of the version,
// a migration or the structure check that fails with an I/O error, a full
// disk (SQLite cannot map the log's shared-memory file), a permission, a lock
// held elsewhere or a lack of memory (`SqliteFailure::is_machine_failure`)
// ends the opening with that failure and leaves the file as it is. So does a
// page the quick check could not read for such a reason, which the check
// names in its verdict instead of failing. The
// journal may be the only record of a patch that changed "content"; wiping
// it because the disk was full for a moment would forget that patch for
// good. The same for anything other than a regular file at the journal's
// name (a directory, a symbolic link, never followed): it is kept, and the
// opening fails. Only refusals of the file system or SQLite (metadata, open,
// delete, create, settings, and those machine failures) are failures.

//
// Connection settings: read-write, created when missing, URI names allowed,
// no SQLite mutex (the journal's own lock serialises all use), a cache of 16
// prepared statements, synchronous NORMAL, write-ahead logging, and no
// automatic checkpoints (the journal checkpoints explicitly).
//
// Thread rule: runs on the opening operation's thread before the journal's
// lock exists; nothing else touches the file then.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "absolute_path/absolute_path.hpp"
#include "sqlite/connection.hpp"

namespace tessaron_journal::migrations {

struct Schema {
  std::string_view version;
  std::string_view create_sql;
  std::optional<std::string_view> migration_sql;
};

extern const std::array<Schema, 4> SCHEMAS;

// The three settings statements run on every connection handed out.
extern const std::string CONNECTION_SETTINGS_SQL;

// An open, configured connection to `install_directory`/"journal.sqlite":
// created when missing or empty, kept when at the latest version, upgraded
// in one transaction when older, wiped and recreated when doubtful.
// Throws: the file system's Error (IoFailure) when the file's metadata
// cannot be read, it or a side file cannot be deleted, or something other
// than a regular file stands at its name (kind InvalidInput, no OS number);
// Error(SqliteFailure) when it cannot be opened, created or configured, or a
// read fails for a machine reason (the file is then untouched). None is
// path-annotated.
sqlite::Connection migrate(const absolute_path::AbsolutePath& install_directory);

// A new journal at `path` holding `schema`'s tables and its version row.
// Throws: Error(SqliteFailure); the transaction is rolled back and the
// connection closed.
sqlite::Connection create_new_schema(const absolute_path::AbsolutePath& path, const Schema& schema);

// The files SQLite may keep beside a database, by the suffix of their names.
inline constexpr std::string_view kSideFileSuffixes[] = {"-wal", "-shm", "-journal"};

// Closes `connection`, deletes the database file at `path` and whichever of
// its side files exist, then `create_new_schema`. Throws: a delete's Error
// (IoFailure), or those of `create_new_schema`.
sqlite::Connection wipe_and_create_database(const absolute_path::AbsolutePath& path,
                                            sqlite::Connection connection, const Schema& schema);

// `wipe_and_create_database` with the latest schema, then the connection
// settings: what the journal does with a file found damaged while in use.
// Throws as `wipe_and_create_database`, or the settings' Error(SqliteFailure).
sqlite::Connection wipe_and_recreate(const absolute_path::AbsolutePath& path, sqlite::Connection connection);

}  // namespace tessaron_journal::migrations
