#include "sqlite/sqlite_failure.hpp"

#include <sqlite3.h>

#include <cerrno>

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
  SqliteFailure failure(Kind::Engine, primary, rc, std::move(message));
  if (failure.is_machine_failure()) {
    // SQLite keeps the operating system's error number only for I/O and open
    // failures; a full disk it reports by its own code.
    int os_error = 0;
    if (db != nullptr && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN)) os_error = sqlite3_system_errno(db);
    if (primary == SQLITE_FULL) os_error = ENOSPC;
    // An I/O error known only by its code (a page the quick check could not
    // read reports nothing else) is still the disk failing.
    if (primary == SQLITE_IOERR && os_error == 0) os_error = EIO;
    if (os_error != 0) {
      failure.os_cause_ = std::make_shared<const tessaron_error::Error>(tessaron_error::io_error(os_error));
    }
  }
  return failure;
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

bool SqliteFailure::is_machine_failure() const noexcept {
  if (kind_ != Kind::Engine) return false;
  switch (code_) {
    case SQLITE_IOERR:
      return extended_code_ != SQLITE_IOERR_SHORT_READ && extended_code_ != SQLITE_IOERR_CORRUPTFS;
    case SQLITE_FULL:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_NOLFS:
    case SQLITE_PROTOCOL:
    case SQLITE_INTERRUPT:
    case SQLITE_AUTH:
      return true;
    default:
      return false;
  }
}

std::string SqliteFailure::display() const {
  return os_cause_ ? message_ + ": " + os_cause_->display() : message_;
}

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
