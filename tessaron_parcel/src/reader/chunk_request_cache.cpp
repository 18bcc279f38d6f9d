/*
 * Keeps downloaded chunk bodies for later requests of the same hash and drops each after its last
 * counted use. `cacheable_hashes_` holds the uses expected of hashes not yet stored:
 * `cache_result` turns such a count into an entry, `check_cache` spends it, and `apply_evictions`
 * gives back what is left when a body is withdrawn. `CacheEvictions` carries bodies between
 * threads under a mutex; the destructor uses a second one to pass on the entries still held.
 */
#include "tessaron_parcel/reader/chunk_request_cache.hpp"

#include <cstring>
#include <new>
#include <utility>

namespace tessaron_parcel::reader::chunk_request_cache {

namespace {

// Maps give their memory back once empty, so a cache that served its last
// entry holds nothing for the rest of the transfer.
template <class Map>
void erase_and_shrink(Map& map, typename Map::iterator it) {
  map.erase(it);
  if (map.empty()) Map().swap(map);
}

}  // namespace

void CacheEvictions::post(types::ChunkHash hash, types::ByteBuffer body) {
  thread_utils::MutexLock lock(mu_);
  posted_.emplace_back(hash, std::move(body));
  pending_.store(true, std::memory_order_release);
}

std::vector<std::pair<types::ChunkHash, types::ByteBuffer>> CacheEvictions::take() {
  std::vector<std::pair<types::ChunkHash, types::ByteBuffer>> taken;
  // With nothing posted, a lookup costs one atomic load and no lock. A post missed here stays
  // queued for the next call.
  if (!pending_.load(std::memory_order_acquire)) return taken;
  thread_utils::MutexLock lock(mu_);
  taken.swap(posted_);
  // Cleared while the lock is held, so a later `post` sets it again and is not lost.
  pending_.store(false, std::memory_order_relaxed);
  return taken;
}

ChunkRequestCache ChunkRequestCache::new_with_size_limit(utils::CacheableHashes cacheable_hashes,
                                                         std::optional<std::uint64_t> size_limit,
                                                         std::shared_ptr<CacheEvictions> evictions,
                                                         std::shared_ptr<CacheEvictions> leftovers) {
  return ChunkRequestCache(std::move(cacheable_hashes), size_limit, std::move(evictions), std::move(leftovers));
}

ChunkRequestCache::~ChunkRequestCache() {
  if (!leftovers_) return;
  try {
    // Withdrawn bodies go first, or they would be handed on with the leftovers.
    apply_evictions();
    for (auto& [hash, entry] : entries_) leftovers_->post(hash, std::move(entry.response.data));
  } catch (const std::bad_alloc&) {
    // What cannot be handed on is fetched again.
  }
}

void ChunkRequestCache::apply_evictions() {
  if (!evictions_) return;
  for (auto& [hash, body] : evictions_->take()) {
    const auto it = entries_.find(hash);
    if (it == entries_.end()) continue;
    const types::ByteBuffer& stored = it->second.response.data;
    if (stored.size() != body.size() || (body.size() != 0 && std::memcmp(stored.data(), body.data(), body.size()) != 0)) {
      continue;  // a good body stored since the bad one was handed out
    }
    // A body stored for 3 uses and read once gives back 2, so the next good download can be stored
    // for those.
    cacheable_hashes_[hash] += it->second.remaining_uses;
    current_size_ -= stored.size();
    erase_and_shrink(entries_, it);
  }
}

const CacheEntry* ChunkRequestCache::entry(types::ChunkHash hash) const {
  const auto it = entries_.find(hash);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<DownloadResponse> ChunkRequestCache::check_cache(const DownloadRequest<Payload>& request) {
  apply_evictions();
  const auto it = entries_.find(request.payload.get_chunk_hash());
  if (it == entries_.end()) return std::nullopt;
  if (it->second.remaining_uses <= 1) {
    // The last use takes the stored bytes themselves.
    DownloadResponse response = std::move(it->second.response);
    current_size_ -= response.data.size();
    erase_and_shrink(entries_, it);
    return response;
  }
  --it->second.remaining_uses;
  return it->second.response.clone();
}

// Ignores the size limit, so true does not promise that the body will be stored.
bool ChunkRequestCache::keeps_answer_for(const DownloadRequest<Payload>& request) {
  const auto counted = cacheable_hashes_.find(request.payload.get_chunk_hash());
  return counted != cacheable_hashes_.end() && counted->second != 0;
}

void ChunkRequestCache::cache_result(const DownloadResult<Payload>& result) {
  apply_evictions();
  // Other answers leave the count alone, so a later good one can still be stored.
  if (!result.is_response() || result.response().response_code != 200) return;
  const DownloadResponse& response = result.response();
  const types::ChunkHash hash = result.request.payload.get_chunk_hash();
  const auto counted = cacheable_hashes_.find(hash);
  const std::uint64_t length = response.data.size();
  // With a limit of 100 and 80 held, a 20-byte body is within the limit but a 30-byte one is not
  // stored, and an expected count of 3 drops to 2.
  if (size_limit_ && current_size_ + length > *size_limit_) {
    // Not stored: this download served one occurrence.
    if (counted != cacheable_hashes_.end()) {
      if (counted->second <= 1) erase_and_shrink(cacheable_hashes_, counted);
      else --counted->second;
    }
    return;
  }
  if (counted == cacheable_hashes_.end()) return;
  const std::uint64_t uses = counted->second;
  erase_and_shrink(cacheable_hashes_, counted);
  if (uses == 0) return;
  entries_.emplace(hash, CacheEntry{response.clone(), uses});
  current_size_ += length;
}

}  // namespace tessaron_parcel::reader::chunk_request_cache
