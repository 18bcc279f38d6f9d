// The failure of an SQLite call, or of reading a value from a result row.
//
// It travels inside an `Error` like any foreign failure (reported with the
// foreign code), so callers can tell an SQLite refusal from the engine's own
// kinds and still inspect the SQLite result codes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tessaron_error/failure.hpp"

struct sqlite3;

namespace tessaron_journal::sqlite {

class SqliteFailure final : public tessaron_error::Failure {
 public:
  enum class Kind {
    Engine,               // SQLite returned an error code
    QueryReturnedNoRows,  // a query that must yield a row yielded none
    InvalidColumnType,    // a column holds another storage class than the one read
    InvalidColumnValue,   // a column of the right class holds a value out of range
  };

  // The error SQLite reports for result code `rc` on `db` (its message, when
  // the connection has one for this code; otherwise the code's text).
  static SqliteFailure from_code(sqlite3* db, int rc);
  static SqliteFailure query_returned_no_rows();
  static SqliteFailure invalid_column_type(int index, std::string_view column, std::string_view found,
                                           std::string_view expected);
  static SqliteFailure invalid_column_value(int index, std::string_view column, std::string_view detail);

  Kind kind() const noexcept { return kind_; }
  // Primary and extended result codes (0 unless the kind is Engine).
  int code() const noexcept { return code_; }
  int extended_code() const noexcept { return extended_code_; }
  const std::string& message() const noexcept { return message_; }
  // Whether SQLite found the database file itself damaged (SQLITE_CORRUPT,
  // SQLITE_NOTADB), as opposed to a refusal of this one call.
  bool is_corruption() const noexcept;
  // Whether the call failed because of the machine, not because of what the
  // file holds: an I/O error (but a read that found the file shorter than its
  // pages say, which is damage), a full disk, a permission, a file that
  // cannot be opened, a lock held elsewhere, memory, a read-only file system.
  // Such a file may be perfectly sound, and the same call may work once the
  // machine is fixed: nothing may be concluded about its content.
  bool is_machine_failure() const noexcept;

  // For an Engine failure of the machine: the operating system's failure
  // under it (errno as SQLite last saw it; ENOSPC for a full disk), so that
  // the host hears "disk full" or "permission" rather than an unknown error.
  const tessaron_error::Error* cause() const override { return os_cause_.get(); }

  std::string display() const override;
  std::string debug() const override;
  std::string_view name() const override { return "tessaron_journal::sqlite::SqliteFailure"; }

 private:
  SqliteFailure(Kind kind, int code, int extended_code, std::string message)
      : kind_(kind), code_(code), extended_code_(extended_code), message_(std::move(message)) {}

  Kind kind_;
  int code_;
  int extended_code_;
  std::string message_;
  std::shared_ptr<const tessaron_error::Error> os_cause_;
};

// Throws `Error(SqliteFailure::from_code(db, rc))`.
[[noreturn]] void throw_sqlite(sqlite3* db, int rc);

}  // namespace tessaron_journal::sqlite
