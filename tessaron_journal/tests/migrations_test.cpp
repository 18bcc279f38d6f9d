/*
 * Drives migrate() against journal files in temporary directories: absent, empty, current, older,
 * damaged and undeletable. A typical test writes the starting file with sqlite_cli, runs
 * migrate(), closes the connection and reads the file back through sqlite_cli, so the checks do
 * not go through the returned connection. Log messages land in a shared capture and are often
 * compared as whole lists, so the capture has to be emptied before the run being checked. The last
 * test compares the SCHEMAS list with the layouts spelled out here.
 */
#include "migrations.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sqlite/sqlite_failure.hpp"
#include "support/test_support.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_logging/testing/log_capture.hpp"

namespace tessaron_journal::migrations {
namespace {

using tessaron_error::Error;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;
using testing::sqlite_cli;

// Captured messages are filtered by this target, so logging from elsewhere cannot upset the exact
// comparisons.
constexpr std::string_view kTarget = "tessaron_journal::migrations";

// The layouts of the stored versions, written out here independently of the
// program's own schema list.
const std::string kV0Tables =
    "CREATE TABLE journal_version(\n"
    "  version TEXT PRIMARY KEY\n"
    ");\n"
    "\n"
    "CREATE TABLE file_intents(\n"
    "  relative_path TEXT,\n"
    "  typ TEXT,\n"
    "  committed BOOL,\n"
    "  position BIGINT,\n"
    "  CONSTRAINT u UNIQUE (relative_path, typ)\n"
    ");\n"
    "\n"
    "CREATE TABLE checkpoints(\n"
    "  typ TEXT,\n"
    "  committed BOOL,\n"
    "  CONSTRAINT u UNIQUE (typ)\n"
    ");\n";
// Kept apart from kV0Tables because layout 0001 is layout 0000 without this table; the two
// versions share the rest.
const std::string kV0PatchIntents =
    "CREATE TABLE patch_intents(\n"
    "  application_id TEXT,\n"
    "  branch_id TEXT,\n"
    "  build_id TEXT,\n"
    "  manifest_ids TEXT,\n"
    "  progress BIGINT,\n"
    "  total BIGINT,\n"
    "  committed BOOL,\n"
    "  CONSTRAINT u UNIQUE (application_id, branch_id)\n"
    ");\n";
// Here relative_path alone is the key, while the older layout allowed one row per (relative_path,
// typ). Two old rows that differ just in typ therefore collide when copied. Layout 0003 starts
// with these same tables.
const std::string kV2Tables =
    "CREATE TABLE journal_version(\n"
    "  version TEXT PRIMARY KEY\n"
    ");\n"
    "\n"
    "CREATE TABLE file_intents(\n"
    "  relative_path TEXT PRIMARY KEY,\n"
    "  committed BOOL,\n"
    "  position BIGINT\n"
    ");\n"
    "\n"
    "CREATE TABLE checkpoints(\n"
    "  type TEXT PRIMARY KEY\n"
    ");\n";
// Added to kV2Tables this gives layout 0003, and alone it is the whole migration from 0002.
const std::string kV3PatchIntent =
    "CREATE TABLE patch_intent(\n"
    "  application_id TEXT,\n"
    "  branch_id TEXT,\n"
    "  build_id TEXT,\n"
    "  manifest_ids TEXT\n"
    ");\n";

// What SQLite must hold in sqlite_master for a journal it was asked to create.
const std::map<std::string, std::string> kLatestStoredSql = {
    {"checkpoints", "CREATE TABLE checkpoints(\n  type TEXT PRIMARY KEY\n)"},
    {"file_intents", "CREATE TABLE file_intents(\n  relative_path TEXT PRIMARY KEY,\n  committed BOOL,\n  position BIGINT\n)"},
    {"journal_version", "CREATE TABLE journal_version(\n  version TEXT PRIMARY KEY\n)"},
    {"patch_intent",
     "CREATE TABLE patch_intent(\n  application_id TEXT,\n  branch_id TEXT,\n  build_id TEXT,\n  manifest_ids TEXT\n)"},
};

// Describes the same files and checkpoints as kV2Rows, so upgrades from different versions can
// share one expected result. 'downloaded' has committed = 0 and is still expected after the
// upgrade, so the copy must not filter checkpoints on that column.
const std::string kV0Rows =
    "INSERT INTO file_intents VALUES ('a.bin', 'download', 0, 10);"
    "INSERT INTO file_intents VALUES ('b/c d.pak', 'download', 1, 20);"
    "INSERT INTO checkpoints VALUES ('planned_patch', 1);"
    "INSERT INTO checkpoints VALUES ('downloaded', 0);";
// Also fits layout 0003, whose file_intents and checkpoints are unchanged. No version row is
// included; the tests add their own.
const std::string kV2Rows =
    "INSERT INTO file_intents VALUES ('a.bin', 0, 10);"
    "INSERT INTO file_intents VALUES ('b/c d.pak', 1, 20);"
    "INSERT INTO checkpoints VALUES ('planned_patch');"
    "INSERT INTO checkpoints VALUES ('downloaded');";

// Maps table names to their stored creation text. The SQL is fetched as hex because it contains
// line breaks, which would otherwise spread one row over several output lines. Rows with NULL sql
// are the indexes SQLite makes by itself for primary keys.
std::map<std::string, std::string> stored_sql(const std::filesystem::path& db) {
  std::map<std::string, std::string> out;
  std::istringstream lines(
      sqlite_cli(db, "SELECT name, hex(sql) FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name;"));
  std::string line;
  while (std::getline(lines, line)) {
    // Hex digits contain no bar, so the first one ends the name.
    const size_t bar = line.find('|');
    out[line.substr(0, bar)] = testing::unhex(line.substr(bar + 1));
  }
  return out;
}

// Flattens the journal into one comparable string, with "--" between the sections; an empty
// journal gives "--\n--\n0\n". Sorting keeps the result independent of storage order. The file
// must already have the 0003 layout, since patch_intent is queried too.
std::string journal_rows(const std::filesystem::path& db) {
  return sqlite_cli(db,
                    "SELECT relative_path, committed, position FROM file_intents ORDER BY relative_path;"
                    "SELECT '--';"
                    "SELECT type FROM checkpoints ORDER BY type;"
                    "SELECT '--';"
                    "SELECT count(*) FROM patch_intent;");
}

// GoogleTest builds a new fixture object for each test, so dir_ starts out fresh there. Tests that
// loop over cases create a TempDir per case instead and cannot use the helpers bound to dir_.
class MigrationsTest : public ::testing::Test {
 protected:
  // The capture outlives a single test, and leftovers would break the exact comparisons.
  void SetUp() override { LogCapture::instance().clear(); }

  void write_fixture(const std::string& sql) { sqlite_cli(dir_.journal_file(), sql); }

  // Closing before the checks means sqlite_cli reads a file that this process no longer holds
  // open.
  void migrate_and_close() {
    sqlite::Connection connection = migrate(dir_.absolute());
    connection.close();
  }

  std::vector<std::string> logged(Level level) const { return LogCapture::instance().messages(level, kTarget); }

  std::string journal_debug() const { return tessaron_journal::journal::Journal::path(dir_.absolute()).debug(); }

  // Comparing the version output with "0003\n" also proves there is exactly one version row. The
  // journal mode can be checked from outside because SQLite records WAL mode in the database file.
  void expect_fresh_latest_journal() {
    EXPECT_EQ(stored_sql(dir_.journal_file()), kLatestStoredSql);
    EXPECT_EQ(sqlite_cli(dir_.journal_file(), "SELECT version FROM journal_version;"), "0003\n");
    EXPECT_EQ(sqlite_cli(dir_.journal_file(), "PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(journal_rows(dir_.journal_file()), "--\n--\n0\n");
  }

  testing::TempDir dir_;
};

// The debug list is compared whole: a first creation logs neither a deletion nor a warning, so a
// missing file is not mistaken for a damaged one.
TEST_F(MigrationsTest, CreatesTheLatestJournalInAnEmptyDirectory) {
  migrate_and_close();
  expect_fresh_latest_journal();
  EXPECT_EQ(logged(Level::Debug),
            (std::vector<std::string>{"[create_new_schema] creating new journal at " + journal_debug() +
                                      " using schema version 0003"}));
  EXPECT_TRUE(logged(Level::Warn).empty());
}

// synchronous and wal_autocheckpoint belong to a connection and are not stored in the file, so
// they have to be read through the connection that migrate() returns.
TEST_F(MigrationsTest, ConnectionHasTheJournalSettings) {
  sqlite::Connection connection = migrate(dir_.absolute());
  // Uses EXPECT because ASSERT returns without a value, which a lambda returning a number does not
  // allow.
  auto pragma = [&](const char* sql) {
    sqlite::Statement statement = connection.prepare(sql);
    EXPECT_TRUE(statement.step());
    return sqlite3_column_int64(statement.handle(), 0);
  };
  EXPECT_EQ(pragma("PRAGMA synchronous"), 1);  // NORMAL
  // Zero turns automatic checkpoints off, so commits do not copy the log back by themselves.
  EXPECT_EQ(pragma("PRAGMA wal_autocheckpoint"), 0);
  EXPECT_EQ(connection.statement_cache().capacity(), 16u);
  sqlite::Statement mode = connection.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.column_text(0), "wal");
}

// A file of zero bytes takes the quiet creation path. A real database without journal_version is
// different: that one is wiped with a warning.
TEST_F(MigrationsTest, EmptyFileIsTreatedAsMissing) {
  std::ofstream(dir_.journal_file()).close();
  migrate_and_close();
  expect_fresh_latest_journal();
  EXPECT_TRUE(logged(Level::Warn).empty());
}

// The final 1 counts the patch_intent row, which must survive too. A single debug message shows
// that no migration ran.
TEST_F(MigrationsTest, LatestJournalIsKeptWithItsRows) {
  write_fixture(kV2Tables + kV3PatchIntent + kV2Rows +
                "INSERT INTO journal_version VALUES ('0003');"
                "INSERT INTO patch_intent VALUES ('1', '2', '3', '7,8');");
  migrate_and_close();
  EXPECT_EQ(journal_rows(dir_.journal_file()), "a.bin|0|10\nb/c d.pak|1|20\n--\ndownloaded\nplanned_patch\n--\n1\n");
  EXPECT_EQ(logged(Level::Debug),
            (std::vector<std::string>{
                "[upgrade_schema] journal version matches latest version 0003, no migrations needed."}));
}

// The fixture leaves out the version row; the test appends it from `version`. migrations_run lists
// the later versions in the order they must be applied.
struct UpgradeCase {
  const char* version;
  std::string fixture;
  std::vector<std::string> migrations_run;
};

// A journal passes through each later migration in turn, and the starting points must converge on
// the same tables and rows.
TEST_F(MigrationsTest, OlderVersionsUpgradeKeepingTheirRows) {
  const std::vector<UpgradeCase> cases = {
      {"0000", kV0Tables + kV0PatchIntents + kV0Rows + "INSERT INTO patch_intents VALUES ('1','2','3','7',0,0,0);",
       {"0001", "0002", "0003"}},
      {"0001", kV0Tables + kV0Rows, {"0002", "0003"}},
      {"0002", kV2Tables + kV2Rows, {"0003"}},
  };
  for (const UpgradeCase& c : cases) {
    SCOPED_TRACE(c.version);
    // A directory per case keeps one upgraded journal from becoming the next case's input.
    testing::TempDir dir;
    LogCapture::instance().clear();
    sqlite_cli(dir.journal_file(), c.fixture + "INSERT INTO journal_version VALUES ('" + c.version + "');");

    migrate(dir.absolute()).close();

    // The patch_intent count is 0 even for the 0000 case, which had a row in patch_intents: the
    // migration to 0001 drops that table instead of carrying it over.
    EXPECT_EQ(journal_rows(dir.journal_file()), "a.bin|0|10\nb/c d.pak|1|20\n--\ndownloaded\nplanned_patch\n--\n0\n");
    EXPECT_EQ(sqlite_cli(dir.journal_file(), "SELECT version FROM journal_version;"), "0003\n");
    EXPECT_EQ(sqlite_cli(dir.journal_file(), "PRAGMA journal_mode;"), "wal\n");
    // An exact list of tables also catches leftovers, such as the old patch_intents or a temporary
    // file_intents_migrating.
    EXPECT_EQ(sqlite_cli(dir.journal_file(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
              "checkpoints\nfile_intents\njournal_version\npatch_intent\n");
    // Columns are compared here instead of the stored SQL, since a table that was built under
    // another name and renamed can keep a different text. pk is 1 for the key column and 0
    // otherwise.
    EXPECT_EQ(sqlite_cli(dir.journal_file(),
                         "SELECT name, type, pk FROM pragma_table_info('file_intents');"
                         "SELECT name, type, pk FROM pragma_table_info('checkpoints');"),
              "relative_path|TEXT|1\ncommitted|BOOL|0\nposition|BIGINT|0\ntype|TEXT|1\n");

    // Starting from 0002, for example, the list is "running migrations for version 0003" followed
    // by "migrated from 0002 to 0003".
    std::vector<std::string> expected_debug;
    for (const std::string& version : c.migrations_run) {
      expected_debug.push_back("[upgrade_schema] running migrations for version " + version);
    }
    expected_debug.push_back(std::string("[upgrade_schema] journal upgrade complete, migrated from ") + c.version +
                             " to 0003");
    EXPECT_EQ(LogCapture::instance().messages(Level::Debug, kTarget), expected_debug);
    EXPECT_TRUE(LogCapture::instance().messages(Level::Warn, kTarget).empty());
  }
}

struct WipeCase {
  const char* name;
  std::string fixture;  // SQL for the CLI, or the file's bytes when `raw`
  bool raw;
  std::string warning;
};

// The start of the expected warning tells which stage rejected the file: reading the version,
// choosing or running the migrations, or checking the structure. In the primary key case, 'a.bin'
// is stored under both 'download' and 'other', which layout 0000 permits; the copy into a table
// keyed by path alone then fails. Its extended code 1555 is 6 * 256 + 19, so it contains the plain
// code 19.
std::vector<WipeCase> wipe_cases() {
  // Has no version row, so a case can add a bad one or leave it out. A blob put into the TEXT
  // column stays a blob, which is why reading it as text is refused.
  const std::string latest = kV2Tables + kV3PatchIntent + kV2Rows;
  return {
      {"unknown later version", latest + "INSERT INTO journal_version VALUES ('0004');", false,
       "[upgrade_schema] unsupported journal version 0004, clearing journal."},
      {"not a version", latest + "INSERT INTO journal_version VALUES ('abc');", false,
       "[upgrade_schema] unsupported journal version abc, clearing journal."},
      {"empty version", latest + "INSERT INTO journal_version VALUES ('');", false,
       "[upgrade_schema] unsupported journal version , clearing journal."},
      {"no version row", latest, false, "Failed to get Journal version, clearing journal: QueryReturnedNoRows"},
      {"version is not text", latest + "INSERT INTO journal_version VALUES (X'30303033');", false,
       "Failed to get Journal version, clearing journal: InvalidColumnType(\"Invalid column type Blob at index: "
       "0, name: version (expected Text)\")"},
      {"no version table", "CREATE TABLE file_intents(relative_path TEXT PRIMARY KEY, committed BOOL, position BIGINT);",
       false,
       "Failed to get Journal version, clearing journal: SqliteFailure { code: 1 (SQL logic error), extended_code: 1, "
       "message: \"no such table: journal_version\" }"},
      {"text file", "these are not the bytes of a database\n", true,
       "Failed to get Journal version, clearing journal: SqliteFailure { code: 26 (file is not a database), "
       "extended_code: 26, message: \"file is not a database\" }"},
      {"0000 file whose copy breaks the primary key",
       kV0Tables + kV0PatchIntents + kV0Rows +
           "INSERT INTO file_intents VALUES ('a.bin', 'other', 0, 5);"
           "INSERT INTO journal_version VALUES ('0000');",
       false,
       "[upgrade_schema] error running migration, clearing journal. (error=SqliteFailure { code: 19 (constraint "
       "failed), extended_code: 1555, message: \"UNIQUE constraint failed: file_intents_migrating.relative_path\" })"},
      // The right version row over tables that are not the latest ones: every
      // read would fail, on every run.
      {"latest version without its checkpoints table",
       latest + "DROP TABLE checkpoints; INSERT INTO journal_version VALUES ('0003');", false,
       "[check_structure] damaged journal, clearing journal. (error=no table checkpoints)"},
      {"latest version with a column dropped",
       latest + "ALTER TABLE file_intents DROP COLUMN position; INSERT INTO journal_version VALUES ('0003');", false,
       "[check_structure] damaged journal, clearing journal. (error=table file_intents has the columns "
       "(relative_path TEXT PRIMARY KEY, committed BOOL) instead of (relative_path TEXT PRIMARY KEY, committed BOOL, "
       "position BIGINT))"},
      {"latest version whose paths are no key",
       "CREATE TABLE journal_version(version TEXT PRIMARY KEY); CREATE TABLE checkpoints(type TEXT PRIMARY KEY);"
       "CREATE TABLE file_intents(relative_path TEXT, committed BOOL, position BIGINT);" +
           kV3PatchIntent + "INSERT INTO journal_version VALUES ('0003');",
       false,
       "[check_structure] damaged journal, clearing journal. (error=table file_intents has the columns "
       "(relative_path TEXT, committed BOOL, position BIGINT) instead of (relative_path TEXT PRIMARY KEY, committed "
       "BOOL, position BIGINT))"},
  };
}

// Whatever the reason for the rejection, the outcome must be the same as for a new journal: latest
// schema, one version row and no old rows.
TEST_F(MigrationsTest, DoubtfulFilesAreWipedAndRecreated) {
  for (const WipeCase& c : wipe_cases()) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.raw) {
      // Written directly because these bytes are not SQL. The temporary stream closes at the end
      // of the statement, before migrate() opens the file.
      std::ofstream(dir.journal_file(), std::ios::binary) << c.fixture;
    } else {
      sqlite_cli(dir.journal_file(), c.fixture);
    }
    LogCapture::instance().clear();

    migrate(dir.absolute()).close();

    EXPECT_EQ(stored_sql(dir.journal_file()), kLatestStoredSql);
    EXPECT_EQ(sqlite_cli(dir.journal_file(), "SELECT version FROM journal_version;"), "0003\n");
    EXPECT_EQ(journal_rows(dir.journal_file()), "--\n--\n0\n");
    // Exactly one warning per wipe: a failed migration must not be reported a second time by a
    // later stage.
    EXPECT_EQ(LogCapture::instance().messages(Level::Warn, kTarget), std::vector<std::string>{c.warning});
    // Just the last two messages are compared, because a case that fails during migration can log
    // its steps first. Deletion has to come before creation.
    const std::vector<std::string> debug = LogCapture::instance().messages(Level::Debug, kTarget);
    const std::string path = journal::Journal::path(dir.absolute()).debug();
    // With fewer than two entries, size() - 2 would wrap around and index outside the vector.
    ASSERT_GE(debug.size(), 2u);
    EXPECT_EQ(debug[debug.size() - 2], "[wipe_and_create_database] deleting journal at " + path);
    EXPECT_EQ(debug.back(), "[create_new_schema] creating new journal at " + path + " using schema version 0003");
  }
}

// Damaged pages behind an intact version row: SQLite's quick check finds them
// at open, and the file is treated like one of unknown version.
TEST_F(MigrationsTest, DamagedPagesAreFoundAtOpenAndWiped) {
  // The recursive query yields 1 to 3000, one file_intents row for each, to make the file many
  // pages long.
  write_fixture(kV2Tables + kV3PatchIntent + "INSERT INTO journal_version VALUES ('0003');" +
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                "INSERT INTO file_intents SELECT 'content/file-' || i, 0, i FROM n;");
  const std::uintmax_t size = std::filesystem::file_size(dir_.journal_file());
  // Guarantees that the middle lies far from the first pages and that the four pages overwritten
  // below stay inside the file.
  ASSERT_GT(size, 40u * 4096);
  {
    // Pages in the middle hold rows of file_intents only; the schema and the
    // version row are on the first pages.
    std::fstream file(dir_.journal_file(), std::ios::in | std::ios::out | std::ios::binary);
    // Rounds the middle down to a page boundary. For 49 pages, or 200704 bytes, half is 100352,
    // which lies in page 24, so writing starts at 98304.
    file.seekp(static_cast<std::streamoff>(size / 2 / 4096 * 4096));
    file << std::string(4 * 4096, '\x55');
  }
  // The version is still readable, so the wipe that follows must come from the page check and not
  // from a failed version query.
  ASSERT_EQ(sqlite_cli(dir_.journal_file(), "SELECT version FROM journal_version;"), "0003\n");

  migrate_and_close();

  expect_fresh_latest_journal();
  // SQLite's own wording depends on where the damage falls, so just the fixed beginning of the
  // message is compared.
  const std::vector<std::string> warnings = logged(Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[check_structure] damaged journal, clearing journal. (error=quick check: "))
      << warnings[0];
}

// The log and shared-memory files of a wiped journal belong to the old file:
// left in place, SQLite could take them for the new one's.
TEST_F(MigrationsTest, WipingRemovesTheSideFilesOfTheOldFile) {
  write_fixture(kV2Tables + kV3PatchIntent + "INSERT INTO journal_version VALUES ('0003');");
  for (const char* suffix : {"-wal", "-shm"}) std::ofstream(dir_.path() / ("journal.sqlite" + std::string(suffix))) << "old";
  const absolute_path::AbsolutePath path = journal::Journal::path(dir_.absolute());
  // Called directly because the file is a valid 0003 journal, which migrate() would keep.
  sqlite::Connection fresh = wipe_and_create_database(path, sqlite::Connection::open(path.path()), SCHEMAS.back());
  // Checked while the new connection is still open, so the files must have gone with the wipe and
  // not through SQLite's cleanup at close.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "journal.sqlite-wal"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "journal.sqlite-shm"));
  fresh.close();
  EXPECT_EQ(stored_sql(dir_.journal_file()), kLatestStoredSql);
}

// When the doubtful file cannot be deleted, the failure is returned and the
// file must be exactly as it was: neither marked as the latest version (it
// would then pass as current at the next open) nor half migrated. The file
// is in write-ahead-log mode with its log held open by another connection,
// so a write would succeed even though the directory refuses deletions.
TEST_F(MigrationsTest, UndeletableDoubtfulFileIsLeftUnchanged) {
  // The first case is rejected before any migration; the second fails partway and must be rolled
  // back. `version` is what the file must still say afterwards.
  struct Case {
    const char* name;
    std::string fixture;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"unknown version", kV2Tables + kV3PatchIntent + kV2Rows + "INSERT INTO journal_version VALUES ('0004');", "0004"},
      {"failed migration",
       kV0Tables + kV0PatchIntents + kV0Rows +
           "INSERT INTO file_intents VALUES ('a.bin', 'other', 0, 5); INSERT INTO journal_version VALUES ('0000');",
       "0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The mode is set first so that the fixture itself is written through the log; it persists for
    // later connections.
    sqlite_cli(dir.journal_file(), "PRAGMA journal_mode=WAL;" + c.fixture);
    const std::string tables_before =
        sqlite_cli(dir.journal_file(), "SELECT name, hex(sql) FROM sqlite_master ORDER BY name;");
    // The second sort column matters for layout 0000, where typ separates the two 'a.bin' rows.
    const std::string rows_before = sqlite_cli(dir.journal_file(), "SELECT * FROM file_intents ORDER BY 1, 2;");

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(dir.journal_file().c_str(), &holder), SQLITE_OK);
    // sqlite3_open does not touch the file yet; running a query makes this connection really open
    // the database and its log.
    ASSERT_EQ(sqlite3_exec(holder, "SELECT count(*) FROM journal_version", nullptr, nullptr, nullptr), SQLITE_OK);
    {
      // Deletions are refused for as long as this object lives, so its scope ends before the
      // holder is closed and the file is read back.
      testing::DeletionBlocker blocker(dir.path());
      if (!blocker.blocked()) {
        // GTEST_SKIP returns from the test, so the holder has to be closed here.
        sqlite3_close(holder);
        GTEST_SKIP() << "this file system cannot make a directory refuse deletions";
      }
      try {
        migrate(dir.absolute());
        // Unlike FAIL, this does not return, so the holder is still closed and the file is still
        // compared.
        ADD_FAILURE() << "expected the delete to fail";
      } catch (const Error& e) {
        const auto* io = e.as<tessaron_error::IoFailure>();
        ASSERT_NE(io, nullptr) << e.debug();
        EXPECT_TRUE(io->kind() == tessaron_error::IoFailure::Kind::PermissionDenied) << e.debug();
      }
    }
    sqlite3_close(holder);

    // Seeing "0003" here would mean the file was marked as current although its old contents were
    // never replaced.
    EXPECT_EQ(sqlite_cli(dir.journal_file(), "SELECT version FROM journal_version;"), c.version + "\n");
    EXPECT_EQ(sqlite_cli(dir.journal_file(), "SELECT name, hex(sql) FROM sqlite_master ORDER BY name;"), tables_before);
    EXPECT_EQ(sqlite_cli(dir.journal_file(), "SELECT * FROM file_intents ORDER BY 1, 2;"), rows_before);
  }
}

// The two refusals surface at different points. Reading metadata below a regular file fails with
// ENOTDIR, an IoFailure. A missing directory looks like a missing journal at first, so it is
// SQLite that fails when creating the file.
TEST_F(MigrationsTest, FileSystemAndSqliteRefusalsAreFailures) {
  // The install "directory" is a regular file: its metadata cannot be read.
  const std::filesystem::path not_a_directory = dir_.path() / "plain-file";
  std::ofstream(not_a_directory).close();
  try {
    migrate(absolute_path::AbsolutePath::with_path(not_a_directory));
    FAIL() << "expected a failure";
  } catch (const Error& e) {
    ASSERT_NE(e.as<tessaron_error::IoFailure>(), nullptr) << e.debug();
    EXPECT_EQ(e.as<tessaron_error::IoFailure>()->raw_os_error(), ENOTDIR);
  }

  // A missing directory: the journal cannot be created.
  try {
    migrate(absolute_path::AbsolutePath::with_path(dir_.path() / "missing"));
    FAIL() << "expected a failure";
  } catch (const Error& e) {
    ASSERT_NE(e.as<sqlite::SqliteFailure>(), nullptr) << e.debug();
    EXPECT_EQ(e.as<sqlite::SqliteFailure>()->code(), SQLITE_CANTOPEN);
    // The engine's failure has to reach the caller without being presented as a TessaronError.
    EXPECT_EQ(e.as<tessaron_error::TessaronError>(), nullptr);
  }
}

// Upgrades depend on the order of this list: entry i has version i, and the last entry is the
// layout for new journals.
TEST(SchemaListTest, VersionsAndLayoutsAreConsistent) {
  ASSERT_EQ(SCHEMAS.size(), 4u);
  EXPECT_EQ(SCHEMAS[0].version, "0000");
  EXPECT_EQ(SCHEMAS[1].version, "0001");
  EXPECT_EQ(SCHEMAS[2].version, "0002");
  EXPECT_EQ(SCHEMAS[3].version, "0003");
  // Nothing precedes 0000, so there is no step that leads to it.
  EXPECT_FALSE(SCHEMAS[0].migration_sql.has_value());
  EXPECT_EQ(SCHEMAS[1].migration_sql, "DROP TABLE IF EXISTS patch_intents;");
  // Older layouts are documentation: compare them with the independent texts.
  auto trimmed = [](std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  // The added "\n" makes the blank line between tables; trimming removes just the newlines at the
  // end.
  EXPECT_EQ(SCHEMAS[0].create_sql, trimmed(kV0Tables + "\n" + kV0PatchIntents));
  EXPECT_EQ(SCHEMAS[1].create_sql, trimmed(kV0Tables));
  EXPECT_EQ(SCHEMAS[2].create_sql, trimmed(kV2Tables));
  EXPECT_EQ(SCHEMAS[3].create_sql, trimmed(kV2Tables + "\n" + kV3PatchIntent));
  // The migration creates patch_intent with the same text as a new journal does, so upgraded and
  // new files agree on it.
  EXPECT_EQ(SCHEMAS[3].migration_sql, trimmed(kV3PatchIntent));
}

}  // namespace
}  // namespace tessaron_journal::migrations
