// One SQLite connection, owned: its cached statements are finalized and the
// database is closed when the value goes.
//
// Opened without SQLite's per-connection mutex: whoever shares a connection
// between threads serialises every use with a lock of its own (the journal
// does), so SQLite's lock would only add cost.
//
// Thread rule: one thread at a time. Statements must not outlive it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "sqlite/statement.hpp"
#include "sqlite/statement_cache.hpp"

struct sqlite3;

namespace tessaron_journal::sqlite {

class Connection;

// A statement borrowed from a connection's cache for one use: reset and
// returned to the cache when it goes.
class CachedStatement {
 public:
  CachedStatement(StatementCache& cache, std::string sql, Statement statement) noexcept
      : cache_(&cache), sql_(std::move(sql)), statement_(std::move(statement)) {}
  ~CachedStatement() { cache_->give_back(std::move(sql_), std::move(statement_)); }
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;

  Statement* operator->() noexcept { return &statement_; }
  Statement& operator*() noexcept { return statement_; }

 private:
  StatementCache* cache_;
  std::string sql_;
  Statement statement_;
};

class Connection {
 public:
  static constexpr size_t kDefaultCacheCapacity = 16;

  // Opens (creating when missing) the database at `path` for reading and
  // writing, with URI file names allowed and without SQLite's own mutex; a
  // symbolic link at `path` is refused (SQLITE_CANTOPEN_SYMLINK).
  // Throws: Error(SqliteFailure); nothing stays open.
  static Connection open(const std::filesystem::path& path);

  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs every statement of `sql` in order, ignoring result rows.
  // Throws: Error(SqliteFailure) of the first statement that fails; the ones
  // before it have run.
  void execute_batch(const std::string& sql);

  // A new statement for the first statement of `sql`.
  // Throws: Error(SqliteFailure) when it does not compile.
  Statement prepare(std::string_view sql);

  // The cached statement for `sql`, prepared on a miss. Reset and returned to
  // the cache after use.
  CachedStatement prepare_cached(std::string_view sql);

  void set_prepared_statement_cache_capacity(size_t capacity) noexcept { cache_.set_capacity(capacity); }
  const StatementCache& statement_cache() const noexcept { return cache_; }

  // True outside an explicit transaction.
  bool is_autocommit() const noexcept;

  // Finalizes the cached statements and closes the database now, so that the
  // file can be deleted. Also done by the destructor.
  void close() noexcept;

  sqlite3* handle() const noexcept { return db_; }

 private:
  explicit Connection(sqlite3* db) noexcept : db_(db), cache_(kDefaultCacheCapacity) {}

  sqlite3* db_;
  StatementCache cache_;
};

}  // namespace tessaron_journal::sqlite
