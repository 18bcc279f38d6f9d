// A least-recently-used cache of prepared statements, keyed by SQL text.
//
// SQLite has no statement cache of its own; preparing a statement parses and
// plans it, which the per-write progress update should not pay each time.
// A statement is taken out of the cache while in use and given back (reset,
// bindings cleared) afterwards, so two uses of the same text never share one
// statement. Beyond `capacity` entries the least recently given back is
// finalized.
//
// Thread rule: none of its own; guarded by the connection's user.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "sqlite/statement.hpp"

namespace tessaron_journal::sqlite {

class StatementCache {
 public:
  explicit StatementCache(size_t capacity) : capacity_(capacity) {}

  // The cached statement for `sql`, removed from the cache; none on a miss.
  std::optional<Statement> take(std::string_view sql);

  // Resets `statement` and keeps it as the most recently used one for `sql`,
  // finalizing the least recently used entries beyond the capacity.
  void give_back(std::string sql, Statement statement) noexcept;

  // Finalizes every cached statement.
  void clear() noexcept;

  // Changes the capacity, finalizing the entries beyond it.
  void set_capacity(size_t capacity) noexcept;

  size_t size() const noexcept { return entries_.size(); }
  size_t capacity() const noexcept { return capacity_; }
  bool contains(std::string_view sql) const { return index_.count(std::string(sql)) != 0; }

 private:
  void evict_beyond_capacity() noexcept;

  using Entry = std::pair<std::string, Statement>;
  size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace tessaron_journal::sqlite
