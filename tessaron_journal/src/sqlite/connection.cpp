#include "sqlite/connection.hpp"

#include <sqlite3.h>

#include <climits>
#include <cstdlib>
#include <utility>

#include "sqlite/sqlite_failure.hpp"

namespace tessaron_journal::sqlite {

using tessaron_error::Error;

namespace {

// `path` with its directory resolved: SQLite's "no follow" refuses a link
// anywhere in the path it is given, and a game folder kept on another drive
// and linked back at the install path is the user's own arrangement, not a
// link at the journal's name. A directory that cannot be resolved is left
// as it is (the opening then fails on it).
std::filesystem::path with_directory_resolved(const std::filesystem::path& path) {
  if (!path.has_parent_path()) return path;
  char* resolved = ::realpath(path.parent_path().c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::filesystem::path out = std::filesystem::path(resolved) / path.filename();
  std::free(resolved);
  return out;
}

}  // namespace

Connection Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // A symbolic link at the database's name is refused, never followed; the
  // journal looks at the side files' names itself before it opens anything.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2(with_directory_resolved(path).c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands out a handle even when opening fails; its message is the
    // only description of why, so read it before closing.
    SqliteFailure failure = SqliteFailure::from_code(db, rc);
    sqlite3_close_v2(db);
    throw Error(std::move(failure));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

void Connection::close() noexcept {
  cache_.clear();
  if (db_ == nullptr) return;
  // close_v2 defers the close while a statement is still alive instead of
  // failing; every statement is owned by a value that finalizes it.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Connection::execute_batch(const std::string& sql) {
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_sqlite(db_, rc);
}

Statement Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<size_t>(INT_MAX)) throw_sqlite(db_, SQLITE_TOOBIG);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw_sqlite(db_, rc);
  }
  return Statement(db_, stmt);
}

CachedStatement Connection::prepare_cached(std::string_view sql) {
  if (auto cached = cache_.take(sql)) {
    return CachedStatement(cache_, std::string(sql), std::move(*cached));
  }
  return CachedStatement(cache_, std::string(sql), prepare(sql));
}

bool Connection::is_autocommit() const noexcept { return db_ != nullptr && sqlite3_get_autocommit(db_) != 0; }

}  // namespace tessaron_journal::sqlite
