// What cut transfers had received, kept so that the next request for the
// same object asks only for the rest.
//
// A transfer of a successful answer that is cut for any reason (the slow
// transfer rule, the time or read limit, a dropped connection, a body cut
// short, the client stopping) leaves its body so far here, under the
// request's key: the URL without its query and fragment, since the signer's
// query changes when signatures are refreshed while the object stays the
// same. The next request for that key takes the entry and asks for the rest
// ("Range: bytes=N-"); downloading_chunk.hpp tells how the answer is checked
// and joined. Taking empties the entry: a body that then turns out corrupt
// (the caller checks every whole body against its hash) was never put back,
// so its prefix is never served again.
//
// The store lives as long as its longest owner: the engine keeps one across
// the operations it runs (a pause ends the download client, a resume starts
// a new one), and a client made without one has its own.
//
// Bound: at most `max_bytes` of bodies are held; putting an entry drops the
// oldest ones first until it fits, and an entry larger than the whole bound
// is not kept. `clear` drops everything (an operation that completed or was
// cancelled has no use for what is left).
//
// Thread rule: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tessaron_base/byte_buffer.hpp"
#include "thread_utils/mutex.hpp"

namespace tessaron_curl_client::downloader::partial_body_store {

using tessaron_base::byte_buffer::ByteBuffer;

// The key of a request URL: everything before its first "?" or "#".
std::string_view key_of(std::string_view url) noexcept;

// The first bytes of one object's body, and its whole length when an answer
// told it (the Content-Length of a 200, the total of a Content-Range).
struct PartialBody {
  ByteBuffer prefix;
  std::optional<std::uint64_t> total;
};

class PartialBodyStore {
 public:
  // 128 MiB: the bodies in flight when a pause stops 40 transfers of 1 MiB
  // chunks, or a few cut transfers of the largest chunks (64 MiB).
  static constexpr std::size_t kDefaultMaxBytes = std::size_t{128} << 20;

  explicit PartialBodyStore(std::size_t max_bytes = kDefaultMaxBytes) noexcept : max_bytes_(max_bytes) {}
  PartialBodyStore(const PartialBodyStore&) = delete;
  PartialBodyStore& operator=(const PartialBodyStore&) = delete;

  // Keeps `body` under the key of `url`, replacing what the key held; the
  // bytes are copied into storage of their own size. An empty prefix keeps
  // nothing (and drops what the key held). Never throws: a body that cannot
  // be copied is not kept.
  void put(std::string_view url, const ByteBuffer& prefix, std::optional<std::uint64_t> total) noexcept EXCLUDES(mu_);
  // Takes the entry of the key of `url` out of the store.
  std::optional<PartialBody> take(std::string_view url) EXCLUDES(mu_);
  // Drops every entry.
  void clear() noexcept EXCLUDES(mu_);

  std::size_t bytes() const EXCLUDES(mu_);
  std::size_t entries() const EXCLUDES(mu_);

 private:
  struct Entry {
    std::string key;
    PartialBody body;
  };
  void drop(std::list<Entry>::iterator it) REQUIRES(mu_);

  const std::size_t max_bytes_;
  mutable thread_utils::Mutex mu_;
  std::list<Entry> entries_ GUARDED_BY(mu_);  // oldest first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_key_ GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace tessaron_curl_client::downloader::partial_body_store
