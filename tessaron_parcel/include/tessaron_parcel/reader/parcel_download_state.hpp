// One parcel in flight: its chunks' states and the buffer their bytes are
// decoded or copied into.
//
// The buffer holds exactly the parcel's uncompressed bytes (byte k is the file
// byte at the parcel's offset + k). It is allocated once, at its full size,
// without being zero-filled: every byte is written by a chunk before the
// parcel completes, and its first content is never read. It is allocated when
// the first chunk's bytes arrive, not when the parcel is sent: a reader that
// sends a whole in-flight budget at once would otherwise map every page of it
// before it handles the first answer, while the answers wait.
//
// Thread rule: owned by the reader thread; decode threads write into chunk
// places of the buffer while the chunk is out (see decode_pool.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <variant>
#include <vector>

#include "tessaron_parcel/types.hpp"

namespace tessaron_parcel::reader::parcel_download_state {

enum class ChunkStatus : std::uint8_t { Pending = 0, RetryingOnNetwork = 1, Finished = 2 };

// What a status update yields.
struct Unchanged {};
struct RetryChunk {
  types::ChunkInfo chunk;  // the chunk to fetch again
};
struct Completed {};  // every chunk is Finished
using ParcelStateChange = std::variant<Unchanged, RetryChunk, Completed>;

class ChunkParcelDownloadState {
 public:
  // Every chunk Pending; no buffer yet. The buffer, once needed, is taken
  // from `pool` when one is given; the pool must outlive this state.
  explicit ChunkParcelDownloadState(types::ChunkParcel parcel, tessaron_base::byte_buffer::BufferPool* pool = nullptr);

  // Whether `chunk` is chunk `chunk.index` of this parcel, as it was planned.
  bool holds(const types::ChunkInfo& chunk) const noexcept;

  // The chunk's place in the buffer: `size` bytes from its offset minus the
  // parcel's offset. The first call allocates the buffer; the slices of
  // earlier calls stay valid. Requires: holds(chunk).
  // Throws: std::bad_alloc.
  std::span<std::uint8_t> get_target_slice(const types::ChunkInfo& chunk);

  // Records the chunk's status. RetryingOnNetwork gives RetryChunk (a copy
  // of the chunk); otherwise Completed once every chunk is Finished, else
  // Unchanged. Requires: holds(chunk).
  ParcelStateChange update_chunk_status(const types::ChunkInfo& chunk, ChunkStatus status);

  ChunkStatus status(const types::ChunkInfo& chunk) const noexcept { return statuses_[chunk.index]; }

  // Records that the chunk's bytes in the buffer came from the network (or
  // from what an earlier reader had fetched), not from an installed file.
  // Requires: holds(chunk).
  void mark_fetched(const types::ChunkInfo& chunk) noexcept { fetched_[chunk.index] = true; }
  // Calls `visit` with every Finished chunk marked fetched and its bytes in
  // the buffer, in chunk order.
  void for_each_fetched(
      const std::function<void(const types::ChunkInfo&, std::span<const std::uint8_t>)>& visit) const;

  // Counts one more failed answer for the chunk and gives how many it has
  // had in a row (the retry backoff grows with it). Requires: holds(chunk).
  std::uint32_t record_failure(const types::ChunkInfo& chunk) noexcept;
  // Counts one more answer for the chunk whose body passed its bound and
  // gives how many it has had. Requires: holds(chunk).
  std::uint32_t record_body_past_bound(const types::ChunkInfo& chunk) noexcept;

  std::uint64_t uncompressed_size() const noexcept { return parcel_.uncompressed_size; }
  const types::ChunkParcel& parcel() const noexcept { return parcel_; }

  // The completed parcel with its bytes; the statuses are dropped.
  // Throws: std::bad_alloc (a parcel no chunk has written into yet).
  types::DownloadedParcel into_downloaded_parcel() &&;

 private:
  types::ChunkParcel parcel_;
  std::vector<ChunkStatus> statuses_;
  std::vector<std::uint32_t> failures_;
  std::vector<std::uint32_t> bodies_past_bound_;
  std::vector<bool> fetched_;
  std::size_t finished_ = 0;
  tessaron_base::byte_buffer::BufferPool* pool_;
  bool allocated_ = false;
  types::ByteBuffer data_;
  types::ByteBuffer& data();
};

}  // namespace tessaron_parcel::reader::parcel_download_state
