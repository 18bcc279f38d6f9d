/*
 * Keeps the start of bodies whose transfer was cut, so that a later request for the same object
 * can go on from there. A list holds the entries in order of arrival and a map finds them by URL
 * without query or fragment; both change together under one mutex, with a running byte total.
 * Storing evicts the oldest entries to stay within the byte limit, and taking removes the entry.
 */
#include "tessaron_curl_client/downloader/partial_body_store.hpp"

#include <new>
#include <utility>

namespace tessaron_curl_client::downloader::partial_body_store {

std::string_view key_of(std::string_view url) noexcept { return url.substr(0, url.find_first_of("?#")); }

void PartialBodyStore::put(std::string_view url, const ByteBuffer& prefix,
                           std::optional<std::uint64_t> total) noexcept {
  const std::string_view key = key_of(url);
  // Copied outside the lock, into storage of its own size: the transfer's
  // buffer goes back to its pool, and a kept prefix holds no more than its
  // bytes.
  std::optional<Entry> entry;
  if (!prefix.empty() && prefix.size() <= max_bytes_) {
    try {
      entry.emplace(Entry{std::string(key), PartialBody{ByteBuffer::copy_of(prefix.span()), total}});
    } catch (const std::bad_alloc&) {
      entry.reset();
    }
  }
  thread_utils::MutexLock lock(mu_);
  // The older prefix goes even when the new one is empty, too large or could not be copied.
  if (const auto found = by_key_.find(key); found != by_key_.end()) drop(found->second);
  if (!entry) return;
  while (!entries_.empty() && bytes_ + entry->body.prefix.size() > max_bytes_) drop(entries_.begin());
  try {
    entries_.push_back(std::move(*entry));
  } catch (const std::bad_alloc&) {
    return;
  }
  const auto it = std::prev(entries_.end());
  try {
    // The key's text lives in the list node, which never moves.
    by_key_.emplace(it->key, it);
  } catch (const std::bad_alloc&) {
    // An entry the map cannot find could never be taken, so it is removed before its bytes are
    // counted.
    entries_.pop_back();
    return;
  }
  bytes_ += it->body.prefix.size();
}

std::optional<PartialBody> PartialBodyStore::take(std::string_view url) {
  thread_utils::MutexLock lock(mu_);
  const auto found = by_key_.find(key_of(url));
  if (found == by_key_.end()) return std::nullopt;
  const auto it = found->second;
  PartialBody body = std::move(it->body);
  bytes_ -= body.prefix.size();
  by_key_.erase(found);
  entries_.erase(it);
  return body;
}

void PartialBodyStore::clear() noexcept {
  // Declared outside the locked block, so the buffers are freed after the mutex is released.
  std::list<Entry> dropped;
  {
    thread_utils::MutexLock lock(mu_);
    by_key_.clear();
    dropped.swap(entries_);
    bytes_ = 0;
  }
}

std::size_t PartialBodyStore::bytes() const {
  thread_utils::MutexLock lock(mu_);
  return bytes_;
}

std::size_t PartialBodyStore::entries() const {
  thread_utils::MutexLock lock(mu_);
  return entries_.size();
}

void PartialBodyStore::drop(std::list<Entry>::iterator it) {
  bytes_ -= it->body.prefix.size();
  // The map goes first: its key views text inside the list node.
  by_key_.erase(it->key);
  entries_.erase(it);
}

}  // namespace tessaron_curl_client::downloader::partial_body_store
