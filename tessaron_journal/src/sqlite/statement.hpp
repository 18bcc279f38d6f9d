// One prepared SQLite statement, owned: finalized when the value goes.
//
// Thread rule: used by one thread at a time, under the lock that guards its
// connection. Must not outlive its connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tessaron_journal::sqlite {

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1. Texts are copied by SQLite.
  // Throws: Error(SqliteFailure) when SQLite refuses the binding.
  void bind(int index, int64_t value);
  void bind(int index, std::string_view text);

  // Advances to the next row: true when a row is ready, false when done.
  // Throws: Error(SqliteFailure); the statement should then be reset.
  bool step();

  // Runs the statement to its end, ignoring any rows.
  void run();

  // Readers of the current row's columns (numbered from 0). Each checks the
  // storage class and throws Error(SqliteFailure) of kind InvalidColumnType
  // (or InvalidColumnValue for a boolean other than 0 or 1) instead of
  // converting silently.
  std::string column_text(int index) const;
  int64_t column_int64(int index) const;
  bool column_bool(int index) const;

  // Makes the statement ready to run again and drops its bindings. A stepped
  // statement that is not reset keeps a read snapshot open, which holds back
  // write-ahead-log checkpoints: reset every statement after use.
  void reset() noexcept;

  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  void finalize() noexcept;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace tessaron_journal::sqlite
