/*
 * Checks the cache of prepared statements, alone and through a connection's prepare_cached(), and
 * the failures SQLite reports. A statement is taken out while in use and goes back when its holder
 * leaves scope; the tests look at what is evicted then and at the state in which the statement
 * returns. In-memory databases suffice except where a log or a path matters.
 */
#include "sqlite/statement_cache.hpp"

#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sqlite/connection.hpp"
#include "sqlite/sqlite_failure.hpp"
#include "support/test_support.hpp"

namespace tessaron_journal::sqlite {
namespace {

using tessaron_error::Error;

TEST(StatementCacheTest, EvictsTheLeastRecentlyUsed) {
  Connection connection = Connection::open(":memory:");
  StatementCache cache(2);
  const std::vector<std::string> sql = {"SELECT 1", "SELECT 2", "SELECT 3"};

  cache.give_back(sql[0], connection.prepare(sql[0]));
  cache.give_back(sql[1], connection.prepare(sql[1]));
  // Using "SELECT 1" again makes "SELECT 2" the least recently used.
  auto taken = cache.take(sql[0]);
  ASSERT_TRUE(taken.has_value());
  // Taking removes the entry, so a statement in use cannot be handed out twice.
  EXPECT_FALSE(cache.contains(sql[0]));
  cache.give_back(sql[0], std::move(*taken));
  cache.give_back(sql[2], connection.prepare(sql[2]));

  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.contains(sql[0]));
  EXPECT_FALSE(cache.contains(sql[1]));
  EXPECT_TRUE(cache.contains(sql[2]));
  EXPECT_FALSE(cache.take(sql[1]).has_value());

  // Shrinking evicts at once. "SELECT 1" was given back before "SELECT 3", so it goes first.
  cache.set_capacity(1);
  EXPECT_TRUE(cache.contains(sql[2]));
  EXPECT_FALSE(cache.contains(sql[0]));
}

// Twenty statements pass through sixteen places: 0 to 3 are evicted, and 4 to 19 remain.
TEST(StatementCacheTest, ConnectionKeepsSixteenStatements) {
  Connection connection = Connection::open(":memory:");
  for (int i = 0; i < 20; ++i) {
    auto statement = connection.prepare_cached("SELECT " + std::to_string(i));
    ASSERT_TRUE(statement->step());
  }
  EXPECT_EQ(connection.statement_cache().size(), 16u);
  EXPECT_FALSE(connection.statement_cache().contains("SELECT 3"));
  EXPECT_TRUE(connection.statement_cache().contains("SELECT 4"));
  EXPECT_TRUE(connection.statement_cache().contains("SELECT 19"));
}

// A statement abandoned in the middle of its rows must come back from the
// cache reset and without its old bindings; otherwise it would keep a read
// snapshot open and hand stale parameters to the next user.
TEST(StatementCacheTest, ReturnedStatementIsResetAndUnbound) {
  Connection connection = Connection::open(":memory:");
  const std::string sql = "SELECT ?1 UNION ALL SELECT 'second'";
  sqlite3_stmt* handle = nullptr;
  {
    auto statement = connection.prepare_cached(sql);
    statement->bind(1, std::string_view("first"));
    ASSERT_TRUE(statement->step());
    EXPECT_EQ(statement->column_text(0), "first");
    // The raw handle stays valid after the block because the cache keeps the statement instead of
    // finalizing it.
    handle = statement->handle();
    EXPECT_NE(sqlite3_stmt_busy(handle), 0);
  }
  EXPECT_EQ(sqlite3_stmt_busy(handle), 0);

  auto again = connection.prepare_cached(sql);
  // The same handle proves that the statement was reused; a newly prepared one would have no
  // bindings anyway and show nothing.
  EXPECT_EQ(again->handle(), handle);
  ASSERT_TRUE(again->step());
  try {
    (void)again->column_text(0);
    FAIL() << "an unbound parameter must read as NULL";
  } catch (const Error& e) {
    ASSERT_NE(e.as<SqliteFailure>(), nullptr);
    EXPECT_EQ(e.as<SqliteFailure>()->kind(), SqliteFailure::Kind::InvalidColumnType);
  }
}

// The same, seen from the write-ahead log: an abandoned read on the
// connection would stop an explicit checkpoint from copying the log back.
TEST(StatementCacheTest, AbandonedCachedReadDoesNotHoldBackCheckpoint) {
  testing::TempDir dir;
  Connection connection = Connection::open(dir.journal_file());
  connection.execute_batch(
      "PRAGMA journal_mode='WAL'; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);");
  {
    auto select = connection.prepare_cached("SELECT x FROM t");
    // One step out of two rows leaves the read unfinished when the block ends.
    ASSERT_TRUE(select->step());
  }
  // Adds frames newer than that read. A snapshot still open would stop the checkpoint before them.
  connection.execute_batch("INSERT INTO t VALUES (3);");
  int log_frames = -1;
  int checkpointed = -1;
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(connection.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames,
                                      &checkpointed),
            SQLITE_OK);
  EXPECT_GT(log_frames, 0);
  // A passive checkpoint can return SQLITE_OK without copying everything, so the two counts have
  // to be compared.
  EXPECT_EQ(checkpointed, log_frames);
}

// display() gives SQLite's bare message, while debug() adds the codes.
TEST(SqliteFailureTest, EngineErrorsKeepCodesAndMessage) {
  Connection connection = Connection::open(":memory:");
  try {
    connection.execute_batch("SELECT * FROM missing_table");
    FAIL() << "expected a failure";
  } catch (const Error& e) {
    const auto* failure = e.as<SqliteFailure>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->kind(), SqliteFailure::Kind::Engine);
    EXPECT_EQ(failure->code(), SQLITE_ERROR);
    EXPECT_EQ(e.display(), "no such table: missing_table");
    EXPECT_EQ(failure->debug(),
              "SqliteFailure { code: 1 (SQL logic error), extended_code: 1, message: \"no such table: missing_table\" }");
  }
}

// SQLite creates a missing file but not its parent directory, so opening fails with
// SQLITE_CANTOPEN.
TEST(SqliteFailureTest, OpeningAFileInAMissingDirectoryFails) {
  testing::TempDir dir;
  try {
    Connection::open(dir.path() / "missing" / "journal.sqlite");
    FAIL() << "expected a failure";
  } catch (const Error& e) {
    ASSERT_NE(e.as<SqliteFailure>(), nullptr);
    EXPECT_EQ(e.as<SqliteFailure>()->code(), SQLITE_CANTOPEN);
  }
}

}  // namespace
}  // namespace tessaron_journal::sqlite
