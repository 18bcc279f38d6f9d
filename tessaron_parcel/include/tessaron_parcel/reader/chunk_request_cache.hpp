// The chunk request cache: answers later requests for a chunk that the plan
// wants more than once from memory instead of downloading it again.
//
// The reader tells it at its start which hashes repeat and how often
// (`compute_cacheable_hashes`). The first successful download (status 200)
// of such a hash is stored as received (the compressed body, before the
// reader decodes or verifies it) and answers exactly the remaining
// occurrences; the last of them takes the stored bytes without a copy and
// releases the entry. Stored bodies never exceed `size_limit` bytes in total:
// a download that does not fit is not stored and still covers one occurrence
// (the count drops by one; a later download may be stored with the lower
// count).
//
// A body that later fails the reader's checks must not be served again: the
// reader posts it to the cache's `CacheEvictions`, and the cache drops the
// entry holding those very bytes (a good body stored since is kept) before it
// answers or stores anything else, giving the entry's remaining uses back to
// the hash's count so that a later good download is stored in its place.
// The reader posts before it sends the refused chunk's retry, and the worker
// takes that retry from its queue after that, so the retry never meets the
// bad body.
//
// A request for a hash that still has uses to store (`keeps_answer_for`)
// does not start a second download while one of the hash runs: the download
// worker holds it until that one ends, and asks the cache again then (a
// failed download, or one that did not fit, leaves it to go on its own).
//
// A cache given a leftovers box hands it, when it goes (the download worker
// ends), the bodies it still stored, but none the reader refused: a stopped
// reader keeps those that later places of its plan want (reader.hpp), so
// that a pause between two places of a chunk does not fetch it twice.
//
// Consequence of following the plan rather than the requests: a hash that
// the disk source (or the fetched chunk store) serves at every occurrence
// but one, whose download is then stored, keeps its entry until the
// transfer ends.
//
// Thread rule: the download worker's thread only (through RequestCache).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessaron_curl_client/downloader/cache.hpp"
#include "tessaron_parcel/reader/utils.hpp"
#include "tessaron_parcel/types.hpp"
#include "thread_utils/mutex.hpp"

namespace tessaron_parcel::reader::chunk_request_cache {

using Payload = types::ChunkInfoWithParcelIdentifier;
using tessaron_curl_client::downloader::DownloadRequest;
using tessaron_curl_client::downloader::DownloadResponse;
using tessaron_curl_client::downloader::DownloadResult;

// Refused bodies on their way from the reader thread to the cache; the same
// box carries, the other way, the bodies a cache still held when it went.
// Thread rule: `post` from any thread, `take` from the receiver's.
class CacheEvictions {
 public:
  // Asks the cache to drop the entry of `hash` if it holds exactly `body`.
  void post(types::ChunkHash hash, types::ByteBuffer body);
  // Everything posted since the last call, in order.
  std::vector<std::pair<types::ChunkHash, types::ByteBuffer>> take();

 private:
  std::atomic<bool> pending_{false};  // a cheap test before the lock
  thread_utils::Mutex mu_;
  std::vector<std::pair<types::ChunkHash, types::ByteBuffer>> posted_ GUARDED_BY(mu_);
};

struct CacheEntry {
  DownloadResponse response;
  std::uint64_t remaining_uses = 0;
};

class ChunkRequestCache final : public tessaron_curl_client::downloader::cache::RequestCache<Payload> {
 public:
  // `cacheable_hashes`: hash to the number of further uses, as
  // compute_cacheable_hashes gives it; `size_limit`: bytes of stored bodies
  // at most (none: no limit).
  // `evictions`: where the reader posts refused bodies (none: nothing is
  // ever evicted).
  // `leftovers`: where the stored bodies go when the cache goes (none: they
  // are dropped).
  static ChunkRequestCache new_with_size_limit(utils::CacheableHashes cacheable_hashes,
                                               std::optional<std::uint64_t> size_limit,
                                               std::shared_ptr<CacheEvictions> evictions = nullptr,
                                               std::shared_ptr<CacheEvictions> leftovers = nullptr);
  ChunkRequestCache(ChunkRequestCache&&) noexcept = default;
  ChunkRequestCache& operator=(ChunkRequestCache&&) noexcept = default;
  // Hands the stored bodies to the leftovers box, if any.
  ~ChunkRequestCache() override;

  std::optional<DownloadResponse> check_cache(const DownloadRequest<Payload>& request) override;
  void cache_result(const DownloadResult<Payload>& result) override;
  // True while the request's hash has uses left to store.
  bool keeps_answer_for(const DownloadRequest<Payload>& request) override;

  std::uint64_t current_size() const noexcept { return current_size_; }
  const utils::CacheableHashes& cacheable_hashes() const noexcept { return cacheable_hashes_; }
  // The entry of `hash`, or null.
  const CacheEntry* entry(types::ChunkHash hash) const;
  std::size_t entry_count() const noexcept { return entries_.size(); }

 private:
  ChunkRequestCache(utils::CacheableHashes hashes, std::optional<std::uint64_t> limit,
                    std::shared_ptr<CacheEvictions> evictions, std::shared_ptr<CacheEvictions> leftovers)
      : cacheable_hashes_(std::move(hashes)),
        size_limit_(limit),
        evictions_(std::move(evictions)),
        leftovers_(std::move(leftovers)) {}

  // Drops the entries whose bodies the reader refused.
  void apply_evictions();

  utils::CacheableHashes cacheable_hashes_;
  std::unordered_map<types::ChunkHash, CacheEntry, utils::ChunkHashHasher> entries_;
  std::optional<std::uint64_t> size_limit_;
  std::uint64_t current_size_ = 0;
  std::shared_ptr<CacheEvictions> evictions_;
  std::shared_ptr<CacheEvictions> leftovers_;
};

}  // namespace tessaron_parcel::reader::chunk_request_cache
