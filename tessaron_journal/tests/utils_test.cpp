/*
 * Checks that `transaction` leaves a connection in the right state on each way out: work done,
 * work failed, begin refused, commit refused. Each test opens its own in-memory database, runs
 * work through `transaction`, then looks at the autocommit state, which is on only outside a
 * transaction, and at the rows that remain.
 */
#include "utils.hpp"

#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "sqlite/sqlite_failure.hpp"

namespace tessaron_journal::utils {
namespace {

using sqlite::Connection;
using tessaron_error::Error;

Connection open_with_table() {
  Connection connection = Connection::open(":memory:");
  connection.execute_batch("CREATE TABLE t(x INTEGER PRIMARY KEY);");
  return connection;
}

int64_t count_rows(Connection& connection) {
  sqlite::Statement count = connection.prepare("SELECT count(*) FROM t");
  // A `count(*)` without grouping yields one row even for an empty table, so a step without a row
  // is a failure.
  EXPECT_TRUE(count.step());
  return count.column_int64(0);
}

TEST(TransactionTest, CommitsTheWorkAndReturnsItsResult) {
  Connection connection = open_with_table();
  const int result = transaction(connection, [](Connection& c) {
    c.execute_batch("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);");
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_TRUE(connection.is_autocommit());
  EXPECT_EQ(count_rows(connection), 2);
}

TEST(TransactionTest, RollsBackAndRethrowsWhateverTheWorkThrows) {
  Connection connection = open_with_table();
  // The second insert breaks the primary key: the first must not survive.
  try {
    transaction(connection, [](Connection& c) { c.execute_batch("INSERT INTO t VALUES (1); INSERT INTO t VALUES (1);"); });
    FAIL() << "expected a failure";
  } catch (const Error& e) {
    ASSERT_NE(e.as<sqlite::SqliteFailure>(), nullptr);
    // SQLite undoes only the failing statement by itself, so the first insert is still pending
    // when this error arrives. The zero count below therefore shows a real rollback.
    EXPECT_EQ(e.as<sqlite::SqliteFailure>()->extended_code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  }
  EXPECT_TRUE(connection.is_autocommit());
  EXPECT_EQ(count_rows(connection), 0);

  // The same connection again, now with an exception that does not come from SQLite: it must
  // arrive with its own type, and the row 5 must go.
  EXPECT_THROW(transaction(connection,
                           [](Connection& c) {
                             c.execute_batch("INSERT INTO t VALUES (5);");
                             throw std::runtime_error("crash in the work");
                           }),
               std::runtime_error);
  EXPECT_TRUE(connection.is_autocommit());
  EXPECT_EQ(count_rows(connection), 0);
}

TEST(TransactionTest, FailedBeginIsReturnedAndLeavesTheOuterTransaction) {
  Connection connection = open_with_table();
  connection.execute_batch("BEGIN;");
  bool ran = false;
  // SQLite has no nested BEGIN, so this one is refused and the work must not run. Rolling back
  // here would end a transaction that belongs to the caller, hence the check that autocommit is
  // still off.
  EXPECT_THROW(transaction(connection, [&](Connection&) { ran = true; }), Error);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(connection.is_autocommit());
  connection.execute_batch("ROLLBACK;");
}

// A commit refused with the transaction still open (here a deferred foreign
// key) must not leave the connection inside a transaction that nobody ends:
// every later BEGIN would fail.
TEST(TransactionTest, FailedCommitIsReturnedAndRolledBack) {
  Connection connection = Connection::open(":memory:");
  connection.execute_batch(
      "PRAGMA foreign_keys=ON;"
      "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
      "CREATE TABLE child(parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
  try {
    // No parent 42 exists, but the deferred key lets the insert succeed; the violation surfaces
    // only at the commit.
    transaction(connection, [](Connection& c) { c.execute_batch("INSERT INTO child VALUES (42);"); });
    FAIL() << "expected the commit to fail";
  } catch (const Error& e) {
    ASSERT_NE(e.as<sqlite::SqliteFailure>(), nullptr);
    EXPECT_EQ(e.as<sqlite::SqliteFailure>()->extended_code(), SQLITE_CONSTRAINT_FOREIGNKEY);
  }
  EXPECT_TRUE(connection.is_autocommit());
  sqlite::Statement count = connection.prepare("SELECT count(*) FROM child");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int64(0), 0);
  // Ends the query, still standing on its row, before the next transaction.
  count.reset();
  // Throws, and so fails the test, if the refused commit left its transaction open.
  transaction(connection, [](Connection& c) { c.execute_batch("INSERT INTO parent VALUES (1);"); });
}

}  // namespace
}  // namespace tessaron_journal::utils
