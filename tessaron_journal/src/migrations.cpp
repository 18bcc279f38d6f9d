#include "migrations.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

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

// Whether `e` says nothing of the file's content, only of the machine: such a
// file is kept, and the failure ends the opening (see the header).
bool is_machine_failure(const Error& e) {
  const auto* failure = e.as<sqlite::SqliteFailure>();
  return failure != nullptr && failure->is_machine_failure();
}

// Reads the stored version: the first row's first column, as text.
std::string read_version(Connection& connection) {
  sqlite::Statement statement = connection.prepare("SELECT version FROM journal_version");
  if (!statement.step()) throw Error(sqlite::SqliteFailure::query_returned_no_rows());
  return statement.column_text(0);
}

// One column of a latest-version table as SQLite describes it.
struct Column {
  std::string_view name;
  std::string_view type;
  bool primary_key;
};
struct Table {
  std::string_view name;
  std::vector<Column> columns;
};

// The tables of the latest version, as every way of reaching it (creation or
// any upgrade) leaves them: a file made or upgraded here always passes.
const std::vector<Table>& latest_tables() {
  static const std::vector<Table> tables = {
      {"journal_version", {{"version", "TEXT", true}}},
      {"file_intents", {{"relative_path", "TEXT", true}, {"committed", "BOOL", false}, {"position", "BIGINT", false}}},
      {"checkpoints", {{"type", "TEXT", true}}},
      {"patch_intent",
       {{"application_id", "TEXT", false},
        {"branch_id", "TEXT", false},
        {"build_id", "TEXT", false},
        {"manifest_ids", "TEXT", false}}},
  };
  return tables;
}

std::string describe(const std::vector<std::tuple<std::string, std::string, bool>>& columns) {
  std::string out = "(";
  for (const auto& [name, type, primary_key] : columns) {
    if (out.size() > 1) out += ", ";
    out += name + " " + type + (primary_key ? " PRIMARY KEY" : "");
  }
  return out + ")";
}

// The check does not fail on a page it cannot read: it names the page in its
// verdict, "Page 8: unable to get the page. error code=266". When that code
// is the machine's (an I/O error, memory), the page may be perfectly sound:
// the failure, as SQLite would have reported it. Nothing otherwise.
std::optional<Error> unreadable_page_failure(std::string_view verdict) {
  constexpr std::string_view kUnreadable = "unable to get the page. error code=";
  const std::size_t at = verdict.find(kUnreadable);
  if (at == std::string_view::npos) return std::nullopt;
  int code = 0;
  const char* digits = verdict.data() + at + kUnreadable.size();
  const auto [end, ec] = std::from_chars(digits, verdict.data() + verdict.size(), code);
  if (ec != std::errc() || end == digits) return std::nullopt;
  Error failure(sqlite::SqliteFailure::from_code(nullptr, code));
  if (!is_machine_failure(failure)) return std::nullopt;
  return failure;
}

// Why a file at the latest version cannot be used as it stands, or nothing:
// a table or column of the latest layout missing or different, or damage
// that SQLite's quick check finds. Costs a few small queries and one pass
// over the file's pages.
std::optional<std::string> structural_damage(Connection& connection) {
  try {
    for (const Table& table : latest_tables()) {
      sqlite::Statement info = connection.prepare("SELECT name, type, pk FROM pragma_table_info(?) ORDER BY cid");
      info.bind(1, table.name);
      std::vector<std::tuple<std::string, std::string, bool>> found;
      while (info.step()) found.emplace_back(info.column_text(0), info.column_text(1), info.column_int64(2) != 0);
      if (found.empty()) return "no table " + std::string(table.name);
      std::vector<std::tuple<std::string, std::string, bool>> expected;
      for (const Column& c : table.columns) expected.emplace_back(c.name, c.type, c.primary_key);
      if (found != expected) {
        return "table " + std::string(table.name) + " has the columns " + describe(found) + " instead of " +
               describe(expected);
      }
    }
    sqlite::Statement check = connection.prepare("PRAGMA quick_check(1)");
    const std::string verdict = check.step() ? check.column_text(0) : std::string("no answer");
    if (verdict != "ok") {
      if (std::optional<Error> machine = unreadable_page_failure(verdict)) throw std::move(*machine);
      return "quick check: " + verdict;
    }
  } catch (const Error& e) {
    if (is_machine_failure(e)) throw;
    return e.failure().debug();
  }
  return std::nullopt;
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
  // A log or rollback journal left beside a damaged file belongs to it, not
  // to the new one: SQLite would replay it into the new file.
  for (std::string_view suffix : kSideFileSuffixes) {
    const std::string side = path.path().native() + std::string(suffix);
    if (::unlink(side.c_str()) != 0 && errno != ENOENT) throw tessaron_error::io_error(errno);
  }
  return create_new_schema(path, schema);
}

Connection wipe_and_recreate(const AbsolutePath& path, Connection connection) {
  Connection fresh = wipe_and_create_database(path, std::move(connection), SCHEMAS.back());
  fresh.execute_batch(CONNECTION_SETTINGS_SQL);
  return fresh;
}

Connection migrate(const AbsolutePath& install_directory) {
  const AbsolutePath path = install_directory.join(std::string(journal::DB_FILE));
  const Schema& latest = SCHEMAS.back();

  Connection connection = [&]() -> Connection {
    // Never through a link: the opening refuses one before this, and one
    // planted since is not a regular file.
    struct stat metadata {};
    if (::lstat(path.path().c_str(), &metadata) != 0) {
      if (errno == ENOENT) return create_new_schema(path, latest);
      throw tessaron_error::io_error(errno);
    }
    // Something else at the journal's name (a directory, say) is nobody's to
    // remove: it is kept, and the opening fails saying what stands there.
    if (!S_ISREG(metadata.st_mode)) {
      throw Error(tessaron_error::IoFailure(tessaron_error::IoFailure::Kind::InvalidInput,
                                            std::string(S_ISDIR(metadata.st_mode) ? "a directory" : "not a file") +
                                                " stands where the patch journal's file goes; it is kept"));
    }
    if (metadata.st_size == 0) return create_new_schema(path, latest);

    Connection existing = Connection::open(path.path());
    std::string stored;
    try {
      stored = read_version(existing);
    } catch (const Error& e) {
      // A journal that cannot be read because of the machine (a full disk
      // refuses the shared-memory file a write-ahead log needs) is kept: it
      // may be the only record of a patch that changed "content".
      if (is_machine_failure(e)) throw;
      TLOG_WARN("Failed to get Journal version, clearing journal: {}", e.failure().debug());
      return wipe_and_create_database(path, std::move(existing), latest);
    }

    if (stored == latest.version) {
      TLOG_DEBUG("[upgrade_schema] journal version matches latest version {}, no migrations needed.",
                 latest.version);
    } else if (!is_known_version(stored)) {
      // A version no entry knows has no migrations to run; marking it current
      // before the wipe would let a file of unknown layout pass as the latest
      // one should the delete then fail. Nothing is written to it at all.
      TLOG_WARN("[upgrade_schema] unsupported journal version {}, clearing journal.", stored);
      return wipe_and_create_database(path, std::move(existing), latest);
    } else {
      try {
        upgrade(existing, stored);
      } catch (const Error& e) {
        if (is_machine_failure(e)) throw;
        TLOG_WARN("[upgrade_schema] error running migration, clearing journal. (error={})", e.failure().debug());
        return wipe_and_create_database(path, std::move(existing), latest);
      }
    }

    // The right version row says nothing of the rest: a file whose tables
    // were dropped or altered, or whose pages are damaged, would fail every
    // read of every run. It is treated like a file of unknown version.
    if (const std::optional<std::string> damage = structural_damage(existing)) {
      TLOG_WARN("[check_structure] damaged journal, clearing journal. (error={})", *damage);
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
