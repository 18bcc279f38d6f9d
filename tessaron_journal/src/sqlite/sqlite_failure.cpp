#include "sqlite/sqlite_failure.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "tessaron_error/debug_text.hpp"

namespace tessaron_journal::sqlite {

namespace dt = tessaron_error::debug_text;

SqliteFailure SqliteFailure::from_code(sqlite3* db, int rc) {
  const int primary = rc & 0xff;
  std::string message;
  // The connection's message belongs to its latest failing call; use it only
  // when it describes this code, otherwise fall back to the code's own text.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    message = sqlite3_errmsg(db);
  } else {
    message = sqlite3_errstr(rc);
  }
  return SqliteFailure(Kind::Engine, primary, rc, std::move(message));
}

SqliteFailure SqliteFailure::query_returned_no_rows() {
  return SqliteFailure(Kind::QueryReturnedNoRows, 0, 0, "Query returned no rows");
}

SqliteFailure SqliteFailure::invalid_column_type(int index, std::string_view column, std::string_view found,
                                                 std::string_view expected) {
  return SqliteFailure(Kind::InvalidColumnType, 0, 0,
                       fmt::format("Invalid column type {} at index: {}, name: {} (expected {})", found,
                                   index, column, expected));
}

SqliteFailure SqliteFailure::invalid_column_value(int index, std::string_view column, std::string_view detail) {
  return SqliteFailure(Kind::InvalidColumnValue, 0, 0,
                       fmt::format("Invalid column value at index: {}, name: {}: {}", index, column, detail));
}

bool SqliteFailure::is_corruption() const noexcept {
  return kind_ == Kind::Engine && (code_ == SQLITE_CORRUPT || code_ == SQLITE_NOTADB);
}

std::string SqliteFailure::display() const { return message_; }

std::string SqliteFailure::debug() const {
  switch (kind_) {
    case Kind::Engine:
      return fmt::format("SqliteFailure {{ code: {} ({}), extended_code: {}, message: {} }}", code_,
                         sqlite3_errstr(code_), extended_code_, dt::quote(message_));
    case Kind::QueryReturnedNoRows:
      return "QueryReturnedNoRows";
    case Kind::InvalidColumnType:
      return "InvalidColumnType(" + dt::quote(message_) + ")";
    case Kind::InvalidColumnValue:
      return "InvalidColumnValue(" + dt::quote(message_) + ")";
  }
  return message_;
}

void throw_sqlite(sqlite3* db, int rc) { throw tessaron_error::Error(SqliteFailure::from_code(db, rc)); }

}  // namespace tessaron_journal::sqlite
