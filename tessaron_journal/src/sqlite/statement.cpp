/*
 * Wraps one prepared SQLite statement from binding through stepping to reading columns, turning
 * refusals into thrown errors. Parameters are bound first, then step() or run() executes, and the
 * column readers apply to the row on which step() last returned true. The connection pointer is
 * kept beside the statement because error messages live on the connection. reset() ends a cycle so
 * that the same statement can be bound again.
 */
#include "sqlite/statement.hpp"

#include <sqlite3.h>

#include <utility>

#include "sqlite/sqlite_failure.hpp"

namespace tessaron_journal::sqlite {

using tessaron_error::Error;

namespace {

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    case SQLITE_NULL: return "Null";
  }
  return "Unknown";
}

std::string_view column_name(sqlite3_stmt* stmt, int index) {
  const char* name = sqlite3_column_name(stmt, index);
  return name != nullptr ? std::string_view(name) : std::string_view("?");
}

}  // namespace

Statement::~Statement() { finalize(); }

// Emptying the source leaves one owner, so the handle is finalized once; the moved-from object
// keeps its connection pointer but holds no statement.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must be finalized before its handle is overwritten, or it would
    // leak.
    finalize();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

void Statement::finalize() noexcept {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

void Statement::bind(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) throw_sqlite(db_, rc);
}

void Statement::bind(int index, std::string_view text) {
  const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) throw_sqlite(db_, rc);
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_sqlite(db_, rc);
}

void Statement::run() {
  while (step()) {
  }
}

std::string Statement::column_text(int index) const {
  // The class is read before the value, because SQLite leaves the type undefined once a column
  // access has converted it.
  const int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_TEXT) {
    throw Error(SqliteFailure::invalid_column_type(index, column_name(stmt_, index), storage_class_name(type),
                                                   "Text"));
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // Asking for the size after the text gives the length of the UTF-8 form just produced, and the
  // explicit length preserves embedded NUL bytes.
  const int size = sqlite3_column_bytes(stmt_, index);
  if (bytes == nullptr) {
    // Out of memory while converting; SQLite reports it on the connection.
    throw_sqlite(db_, SQLITE_NOMEM);
  }
  return std::string(bytes, static_cast<size_t>(size));
}

int64_t Statement::column_int64(int index) const {
  const int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_INTEGER) {
    throw Error(SqliteFailure::invalid_column_type(index, column_name(stmt_, index), storage_class_name(type),
                                                   "Integer"));
  }
  return sqlite3_column_int64(stmt_, index);
}

bool Statement::column_bool(int index) const {
  // The integer check comes first, so a text column fails as InvalidColumnType, while an integer 2
  // fails as InvalidColumnValue.
  const int64_t value = column_int64(index);
  if (value != 0 && value != 1) {
    throw Error(SqliteFailure::invalid_column_value(index, column_name(stmt_, index),
                                                    "expected 0 or 1, found " + std::to_string(value)));
  }
  return value == 1;
}

void Statement::reset() noexcept {
  if (stmt_ == nullptr) return;
  // The result of reset repeats the last step's error, which was already
  // reported to whoever stepped.
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps bound values, so they are cleared separately; otherwise a parameter left
  // unbound next time would reuse the old one.
  sqlite3_clear_bindings(stmt_);
}

}  // namespace tessaron_journal::sqlite
