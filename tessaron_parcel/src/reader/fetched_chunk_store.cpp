/*
 * Keeps copies of chunk bytes by hash under a byte limit, in a list with the oldest entry first
 * and a hash map pointing into it. `put` adds at the back and makes room from the front, `take`
 * hands an entry out and forgets it, and `copy` leaves it in place. The mutex guards list, map and
 * byte total, while the atomic count lets lookups on an empty store return without locking.
 */
#include "tessaron_parcel/reader/fetched_chunk_store.hpp"

#include <new>
#include <utility>

namespace tessaron_parcel::reader::fetched_chunk_store {

void FetchedChunkStore::put(types::ChunkHash hash, std::span<const std::uint8_t> bytes) noexcept {
  // Copied outside the lock, into storage of its own size: the parcel buffer
  // the bytes lie in goes back to the reader's pool or is freed.
  std::list<Entry> node;
  if (bytes.size() <= max_bytes_) {
    try {
      node.push_back(Entry{hash, types::ByteBuffer::copy_of(bytes)});
    } catch (const std::bad_alloc&) {
      node.clear();
    }
  }
  thread_utils::MutexLock lock(mu_);
  // The old entry goes even when `node` is empty, because the bytes were too large or memory ran
  // out.
  if (const auto found = by_hash_.find(hash); found != by_hash_.end()) drop(found->second);
  if (node.empty()) return;
  // With a limit of 100, 90 bytes held and 30 coming, entries leave the front until at most 70
  // bytes remain.
  const std::size_t size = node.front().bytes.size();
  while (!entries_.empty() && bytes_ + size > max_bytes_) drop(entries_.begin());
  entries_.splice(entries_.end(), node);
  try {
    by_hash_.emplace(hash, std::prev(entries_.end()));
  } catch (const std::bad_alloc&) {
    // Neither `bytes_` nor `count_` has counted the new entry yet, so removing it restores both.
    entries_.pop_back();
    return;
  }
  bytes_ += size;
  count_.store(entries_.size(), std::memory_order_release);
}

std::optional<types::ByteBuffer> FetchedChunkStore::take(types::ChunkHash hash, std::uint64_t size) {
  if (count_.load(std::memory_order_acquire) == 0) return std::nullopt;
  thread_utils::MutexLock lock(mu_);
  const auto found = by_hash_.find(hash);
  if (found == by_hash_.end() || found->second->bytes.size() != size) return std::nullopt;
  const auto it = found->second;
  types::ByteBuffer bytes = std::move(it->bytes);
  bytes_ -= bytes.size();
  by_hash_.erase(found);
  entries_.erase(it);
  count_.store(entries_.size(), std::memory_order_release);
  return bytes;
}

std::optional<types::ByteBuffer> FetchedChunkStore::copy(types::ChunkHash hash, std::uint64_t size) const noexcept {
  if (count_.load(std::memory_order_acquire) == 0) return std::nullopt;
  thread_utils::MutexLock lock(mu_);
  const auto found = by_hash_.find(hash);
  if (found == by_hash_.end() || found->second->bytes.size() != size) return std::nullopt;
  try {
    return types::ByteBuffer::copy_of(found->second->bytes.span());
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

void FetchedChunkStore::clear() noexcept {
  // Declared outside the locked block, so the buffers are freed after the mutex is released.
  std::list<Entry> dropped;
  {
    thread_utils::MutexLock lock(mu_);
    by_hash_.clear();
    dropped.swap(entries_);
    bytes_ = 0;
    count_.store(0, std::memory_order_release);
  }
}

std::size_t FetchedChunkStore::bytes() const {
  thread_utils::MutexLock lock(mu_);
  return bytes_;
}

// Needs `mu_` held. The map entry goes first because its key is read from the list node.
void FetchedChunkStore::drop(std::list<Entry>::iterator it) {
  bytes_ -= it->bytes.size();
  by_hash_.erase(it->hash);
  entries_.erase(it);
  count_.store(entries_.size(), std::memory_order_release);
}

}  // namespace tessaron_parcel::reader::fetched_chunk_store
