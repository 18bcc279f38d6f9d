// Chunks a stopped reader had fetched and verified but not yet handed to the
// writer, kept so that the next reader takes them instead of fetching them
// again.
//
// Parcels reach the writer in id order, so a parcel waiting for one slow
// chunk holds many finished ones, and a pause stops the reader with every
// parcel in flight: without this store, a resume fetched all of those chunks
// again. When a reader ends, it puts here the chunks of its parcels that came
// from the network (or from this store) and are intact: their decoded bytes,
// which were checked against their hash before the reader marked them done.
// Chunks the installed files served are left out: the next reader reads them
// there again at no network cost. The next reader takes a chunk before it
// asks the disk or the network for it.
//
// Keyed by the chunk's hash: the bytes are the chunk's content wherever the
// plan places it, and a chunk taken needs no check beyond its size. Taking
// empties the entry; a reader that wants a chunk at more places copies it
// for all but the last, which takes it.
//
// The store lives as long as its longest owner: the engine keeps one across
// the operations it runs (a pause ends the reader, a resume starts a new
// one); a reader given none keeps nothing.
//
// Bound: at most `max_bytes` of chunks are held; putting a chunk drops the
// oldest ones first until it fits, and a chunk larger than the whole bound is
// not kept. `clear` drops everything (a build in place, a cancel or an
// uninstall has no use for what is left).
//
// Thread rule: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>

#include "tessaron_parcel/reader/utils.hpp"
#include "tessaron_parcel/types.hpp"
#include "thread_utils/mutex.hpp"

namespace tessaron_parcel::reader::fetched_chunk_store {

class FetchedChunkStore {
 public:
  // 196 MiB: the reader's in-flight budget (config.hpp), so that what one
  // stopped reader held fits whole.
  static constexpr std::size_t kDefaultMaxBytes = 205'520'896;

  explicit FetchedChunkStore(std::size_t max_bytes = kDefaultMaxBytes) noexcept : max_bytes_(max_bytes) {}
  FetchedChunkStore(const FetchedChunkStore&) = delete;
  FetchedChunkStore& operator=(const FetchedChunkStore&) = delete;

  // Keeps a copy of the intact bytes of the chunk `hash`, replacing what the
  // hash held, as the newest entry. Never throws: bytes that cannot be
  // copied are not kept.
  // Requires: `bytes` hash to `hash`.
  void put(types::ChunkHash hash, std::span<const std::uint8_t> bytes) noexcept EXCLUDES(mu_);
  // Takes the bytes of `hash` out of the store, when it holds `size` of them
  // (otherwise the entry stays). Costs one atomic load when the store is
  // empty: the reader asks for every chunk it takes into flight.
  std::optional<types::ByteBuffer> take(types::ChunkHash hash, std::uint64_t size) EXCLUDES(mu_);
  // A copy of the bytes of `hash`, when the store holds `size` of them; the
  // entry stays (for a chunk wanted at more places). Never throws: a copy
  // that cannot be made is none.
  std::optional<types::ByteBuffer> copy(types::ChunkHash hash, std::uint64_t size) const noexcept EXCLUDES(mu_);
  // Drops every entry.
  void clear() noexcept EXCLUDES(mu_);

  std::size_t bytes() const EXCLUDES(mu_);
  std::size_t entries() const noexcept { return count_.load(std::memory_order_acquire); }

 private:
  struct Entry {
    types::ChunkHash hash;
    types::ByteBuffer bytes;
  };
  void drop(std::list<Entry>::iterator it) REQUIRES(mu_);

  const std::size_t max_bytes_;
  // The number of entries, readable without the lock.
  std::atomic<std::size_t> count_{0};
  mutable thread_utils::Mutex mu_;
  std::list<Entry> entries_ GUARDED_BY(mu_);  // oldest first
  std::unordered_map<types::ChunkHash, std::list<Entry>::iterator, utils::ChunkHashHasher> by_hash_ GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace tessaron_parcel::reader::fetched_chunk_store
