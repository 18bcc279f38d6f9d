#include "sqlite/statement_cache.hpp"

namespace tessaron_journal::sqlite {

std::optional<Statement> StatementCache::take(std::string_view sql) {
  const auto found = index_.find(std::string(sql));
  if (found == index_.end()) return std::nullopt;
  std::optional<Statement> statement(std::move(found->second->second));
  entries_.erase(found->second);
  index_.erase(found);
  return statement;
}

void StatementCache::give_back(std::string sql, Statement statement) noexcept {
  statement.reset();
  if (capacity_ == 0) return;  // finalized on return
  const auto found = index_.find(sql);
  if (found != index_.end()) {
    // The same text was prepared twice while the first was in use: keep the
    // newer one only.
    entries_.erase(found->second);
    index_.erase(found);
  }
  // Out of memory while keeping it: the statement is finalized instead, and
  // the cache stays consistent.
  try {
    entries_.emplace_front(sql, std::move(statement));
  } catch (...) {
    return;
  }
  try {
    index_.emplace(std::move(sql), entries_.begin());
  } catch (...) {
    entries_.pop_front();
    return;
  }
  evict_beyond_capacity();
}

void StatementCache::clear() noexcept {
  index_.clear();
  entries_.clear();
}

void StatementCache::set_capacity(size_t capacity) noexcept {
  capacity_ = capacity;
  evict_beyond_capacity();
}

void StatementCache::evict_beyond_capacity() noexcept {
  while (entries_.size() > capacity_) {
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
}

}  // namespace tessaron_journal::sqlite
