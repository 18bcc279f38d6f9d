#include "migrations.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sqlite/sqlite_failure.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_logging/log.hpp"
#include "utils.hpp"

TESSARON_LOG_TARGET("tessaron_journal::migrations");

namespace tessaron_journal::migrations {

using absolute_path::AbsolutePath;
using sqlite::Connection;
using tessaron_error::Error;

namespace {

// The statement texts are stored verbatim by SQLite in sqlite_master, so
// their layout (line breaks, indents, the blank after "INSERT INTO ...
// _migrating") is part of the file format: do not reformat.

#define TJ_SQL_JOURNAL_VERSION \
  "CREATE TABLE journal_version(\n"  \
  "  version TEXT PRIMARY KEY\n"     \
  ");"

#define TJ_SQL_V0_TABLES                          \
  TJ_SQL_JOURNAL_VERSION                          \
  "\n"                                            \
  "\n"                                            \
  "CREATE TABLE file_intents(\n"                  \
  "  relative_path TEXT,\n"                       \
  "  typ TEXT,\n"                                 \
  "  committed BOOL,\n"                           \
  "  position BIGINT,\n"                          \
  "  CONSTRAINT u UNIQUE (relative_path, typ)\n"  \
  ");\n"                                          \
  "\n"                                            \
  "CREATE TABLE checkpoints(\n"                   \
  "  typ TEXT,\n"                                 \
  "  committed BOOL,\n"                           \
  "  CONSTRAINT u UNIQUE (typ)\n"                 \
  ");"

#define TJ_SQL_V0_PATCH_INTENTS                              \
  "CREATE TABLE patch_intents(\n"                            \
  "  application_id TEXT,\n"                                 \
  "  branch_id TEXT,\n"                                      \
  "  build_id TEXT,\n"                                       \
  "  manifest_ids TEXT,\n"                                   \
  "  progress BIGINT,\n"                                     \
  "  total BIGINT,\n"                                        \
  "  committed BOOL,\n"                                      \
  "  CONSTRAINT u UNIQUE (application_id, branch_id)\n"      \
  ");"

#define TJ_SQL_V2_TABLES                   \
  TJ_SQL_JOURNAL_VERSION                   \
  "\n"                                     \
  "\n"                                     \
  "CREATE TABLE file_intents(\n"           \
  "  relative_path TEXT PRIMARY KEY,\n"    \
  "  committed BOOL,\n"                    \
  "  position BIGINT\n"                    \
  ");\n"                                   \
  "\n"                                     \
  "CREATE TABLE checkpoints(\n"            \
  "  type TEXT PRIMARY KEY\n"              \
  ");"

#define TJ_SQL_V2_MIGRATION                                                                  \
  "-- Create a temporary table that we will copy the data into.\n"                           \
  "CREATE TABLE file_intents_migrating(\n"                                                   \
  "  relative_path TEXT PRIMARY KEY,\n"                                                      \
  "  committed BOOL,\n"                                                                      \
  "  position BIGINT\n"                                                                      \
  ");\n"                                                                                     \
  "\n"                                                                                       \
  "-- Migrate the data into the temporary table, shedding the fields we no longer need.\n"  \
  "INSERT INTO file_intents_migrating \n"                                                    \
  "(relative_path, committed, position)\n"                                                   \
  "SELECT relative_path, committed, position FROM file_intents;\n"                           \
  "\n"                                                                                       \
  "-- Drop the origin table\n"                                                               \
  "DROP TABLE file_intents;\n"                                                               \
  "\n"                                                                                       \
  "-- Rename the target table\n"                                                             \
  "ALTER TABLE file_intents_migrating RENAME TO file_intents;\n"                             \
  "\n"                                                                                       \
  "CREATE TABLE checkpoints_migrating(\n"                                                    \
  "  type TEXT PRIMARY KEY\n"                                                                \
  ");\n"                                                                                     \
  "\n"                                                                                       \
  "-- Migrate the data into the temporary table, shedding the fields we no longer need.\n"  \
  "INSERT INTO checkpoints_migrating \n"                                                     \
  "(type)\n"                                                                                 \
  "SELECT typ FROM checkpoints;\n"                                                           \
  "\n"                                                                                       \
  "-- Drop the origin table\n"                                                               \
  "DROP TABLE checkpoints;\n"                                                                \
  "\n"                                                                                       \
  "-- Rename the target table\n"                                                             \
  "ALTER TABLE checkpoints_migrating RENAME TO checkpoints;"

#define TJ_SQL_V3_PATCH_INTENT         \
  "CREATE TABLE patch_intent(\n"       \
  "  application_id TEXT,\n"           \
  "  branch_id TEXT,\n"                \
  "  build_id TEXT,\n"                 \
  "  manifest_ids TEXT\n"              \
  ");"

// Reads the stored version: the first row's first column, as text.
std::string read_version(Connection& connection) {
  sqlite::Statement statement = connection.prepare("SELECT version FROM journal_version");
  if (!statement.step()) throw Error(sqlite::SqliteFailure::query_returned_no_rows());
  return statement.column_text(0);
}

bool is_known_version(std::string_view version) {
  for (const Schema& schema : SCHEMAS) {
    if (schema.version == version) return true;
  }
  return false;
}

// Runs, in one transaction, the migrations of every entry after `stored`
// and marks the file as the latest version.
void upgrade(Connection& connection, const std::string& stored) {
  const Schema& latest = SCHEMAS.back();
  utils::transaction(connection, [&](Connection& c) {
    bool found = false;
    for (const Schema& schema : SCHEMAS) {
      if (found && schema.migration_sql) {
        TLOG_DEBUG("[upgrade_schema] running migrations for version {}", schema.version);
        c.execute_batch(std::string(*schema.migration_sql));
      }
      if (schema.version == stored) found = true;
    }
    TLOG_DEBUG("[upgrade_schema] journal upgrade complete, migrated from {} to {}", stored, latest.version);
    sqlite::Statement update = c.prepare("UPDATE journal_version SET version = ?");
    update.bind(1, latest.version);
    update.run();
  });
}

}  // namespace

const std::array<Schema, 4> SCHEMAS = {{
    {"0000", TJ_SQL_V0_TABLES "\n\n" TJ_SQL_V0_PATCH_INTENTS, std::nullopt},
    {"0001", TJ_SQL_V0_TABLES, "DROP TABLE IF EXISTS patch_intents;"},
    {"0002", TJ_SQL_V2_TABLES, TJ_SQL_V2_MIGRATION},
    {"0003", TJ_SQL_V2_TABLES "\n\n" TJ_SQL_V3_PATCH_INTENT, TJ_SQL_V3_PATCH_INTENT},
}};

const std::string CONNECTION_SETTINGS_SQL =
    "PRAGMA synchronous='NORMAL';\n"
    "PRAGMA journal_mode='WAL';\n"
    "PRAGMA wal_autocheckpoint=0;";

Connection create_new_schema(const AbsolutePath& path, const Schema& schema) {
  TLOG_DEBUG("[create_new_schema] creating new journal at {} using schema version {}", path.debug(),
             schema.version);
  Connection connection = Connection::open(path.path());
  utils::transaction(connection, [&](Connection& c) {
    c.execute_batch(std::string(schema.create_sql));
    sqlite::Statement insert = c.prepare("INSERT INTO journal_version (version) VALUES (?)");
    insert.bind(1, schema.version);
    insert.run();
  });
  return connection;
}

Connection wipe_and_create_database(const AbsolutePath& path, Connection connection, const Schema& schema) {
  connection.close();
  TLOG_DEBUG("[wipe_and_create_database] deleting journal at {}", path.debug());
  if (::unlink(path.path().c_str()) != 0) throw tessaron_error::io_error(errno);
  return create_new_schema(path, schema);
}

Connection migrate(const AbsolutePath& install_directory) {
  const AbsolutePath path = install_directory.join(std::string(journal::DB_FILE));
  const Schema& latest = SCHEMAS.back();

  Connection connection = [&]() -> Connection {
    struct stat metadata {};
    if (::stat(path.path().c_str(), &metadata) != 0) {
      if (errno == ENOENT) return create_new_schema(path, latest);
      throw tessaron_error::io_error(errno);
    }
    if (metadata.st_size == 0) return create_new_schema(path, latest);

    Connection existing = Connection::open(path.path());
    std::string stored;
    try {
      stored = read_version(existing);
    } catch (const Error& e) {
      TLOG_WARN("Failed to get Journal version, clearing journal: {}", e.failure().debug());
      return wipe_and_create_database(path, std::move(existing), latest);
    }

    if (stored == latest.version) {
      TLOG_DEBUG("[upgrade_schema] journal version matches latest version {}, no migrations needed.",
                 latest.version);
      return existing;
    }

    // A version no entry knows has no migrations to run; marking it current
    // before the wipe would let a file of unknown layout pass as the latest
    // one should the delete then fail. Nothing is written to it at all.
    if (!is_known_version(stored)) {
      TLOG_WARN("[upgrade_schema] unsupported journal version {}, clearing journal.", stored);
      return wipe_and_create_database(path, std::move(existing), latest);
    }

    try {
      upgrade(existing, stored);
    } catch (const Error& e) {
      TLOG_WARN("[upgrade_schema] error running migration, clearing journal. (error={})", e.failure().debug());
      return wipe_and_create_database(path, std::move(existing), latest);
    }
    return existing;
  }();

  connection.execute_batch(CONNECTION_SETTINGS_SQL);
  return connection;
}

}  // namespace tessaron_journal::migrations

#undef TJ_SQL_JOURNAL_VERSION
#undef TJ_SQL_V0_TABLES
#undef TJ_SQL_V0_PATCH_INTENTS
#undef TJ_SQL_V2_TABLES
#undef TJ_SQL_V2_MIGRATION
#undef TJ_SQL_V3_PATCH_INTENT
