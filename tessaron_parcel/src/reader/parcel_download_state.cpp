#include "tessaron_parcel/reader/parcel_download_state.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace tessaron_parcel::reader::parcel_download_state {

namespace {

// Maps every page of `buffer` at once. Fresh memory is otherwise mapped one
// page per fault as the decoders first write it, and a fault is dear where
// the memory comes from a hypervisor: measured 18 us per page one by one
// against 8 us in one madvise on the VMs this runs on. Memory already mapped
// (a buffer the pool gives back) costs nothing here. Kernels before 5.14 do
// not know the advice and refuse it; the faults then happen as before.
//
// Where the system gives huge pages only on request, the 2 MiB-aligned
// part of a buffer (all of a pooled one) asks for them first: one fault maps 2 MiB instead of
// 512 pages, and the decoders that write the buffer and the writer that
// copies it out miss the TLB far less. The advice is a hint; a system
// without huge pages ignores or refuses it.
void map_all_pages(types::ByteBuffer& buffer) noexcept {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t huge_first = (start + kHugePage - 1) & ~(kHugePage - 1);
  // The whole block: a pooled one is reused for larger parcels.
  const std::uintptr_t huge_end = (start + buffer.capacity()) & ~(kHugePage - 1);
  if (huge_end > huge_first) (void)::madvise(reinterpret_cast<void*>(huge_first), huge_end - huge_first, MADV_HUGEPAGE);
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + buffer.capacity()) & ~(page - 1);
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

types::ByteBuffer allocate(std::uint64_t size, tessaron_base::byte_buffer::BufferPool* pool) {
  bool fresh = true;
  types::ByteBuffer buffer = pool != nullptr ? pool->acquire(static_cast<std::size_t>(size), &fresh) : types::ByteBuffer();
  buffer.resize(static_cast<std::size_t>(size));
  if (fresh) map_all_pages(buffer);
  return buffer;
}

}  // namespace

ChunkParcelDownloadState::ChunkParcelDownloadState(types::ChunkParcel parcel, tessaron_base::byte_buffer::BufferPool* pool)
    : parcel_(std::move(parcel)),
      statuses_(parcel_.chunks.size(), ChunkStatus::Pending),
      failures_(parcel_.chunks.size(), 0),
      bodies_past_bound_(parcel_.chunks.size(), 0),
      fetched_(parcel_.chunks.size(), false),
      pool_(pool) {}

types::ByteBuffer& ChunkParcelDownloadState::data() {
  if (!allocated_) {
    data_ = allocate(parcel_.uncompressed_size, pool_);
    allocated_ = true;
  }
  return data_;
}

bool ChunkParcelDownloadState::holds(const types::ChunkInfo& chunk) const noexcept {
  return chunk.index < parcel_.chunks.size() && parcel_.chunks[chunk.index] == chunk;
}

std::span<std::uint8_t> ChunkParcelDownloadState::get_target_slice(const types::ChunkInfo& chunk) {
  return data().span().subspan(static_cast<std::size_t>(chunk.offset - parcel_.offset),
                              static_cast<std::size_t>(chunk.size));
}

ParcelStateChange ChunkParcelDownloadState::update_chunk_status(const types::ChunkInfo& chunk, ChunkStatus status) {
  ChunkStatus& current = statuses_[chunk.index];
  if (current == ChunkStatus::Finished) --finished_;
  current = status;
  if (status == ChunkStatus::Finished) ++finished_;
  if (status == ChunkStatus::RetryingOnNetwork) return RetryChunk{chunk};
  if (finished_ == statuses_.size()) return Completed{};
  return Unchanged{};
}

void ChunkParcelDownloadState::for_each_fetched(
    const std::function<void(const types::ChunkInfo&, std::span<const std::uint8_t>)>& visit) const {
  if (!allocated_) return;
  for (const types::ChunkInfo& chunk : parcel_.chunks) {
    if (!fetched_[chunk.index] || statuses_[chunk.index] != ChunkStatus::Finished) continue;
    visit(chunk, data_.span().subspan(static_cast<std::size_t>(chunk.offset - parcel_.offset),
                                      static_cast<std::size_t>(chunk.size)));
  }
}

std::uint32_t ChunkParcelDownloadState::record_failure(const types::ChunkInfo& chunk) noexcept {
  std::uint32_t& failures = failures_[chunk.index];
  if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
  return failures;
}

std::uint32_t ChunkParcelDownloadState::record_body_past_bound(const types::ChunkInfo& chunk) noexcept {
  std::uint32_t& count = bodies_past_bound_[chunk.index];
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  return count;
}

types::DownloadedParcel ChunkParcelDownloadState::into_downloaded_parcel() && {
  data();
  return types::DownloadedParcel{parcel_.compressed_size, parcel_.offset, std::move(parcel_.relative_path),
                                 std::move(parcel_.chunks), std::move(data_)};
}

}  // namespace tessaron_parcel::reader::parcel_download_state
