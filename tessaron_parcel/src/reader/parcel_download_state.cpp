#include "tessaron_parcel/reader/parcel_download_state.hpp"

#include <limits>
#include <utility>

namespace tessaron_parcel::reader::parcel_download_state {

ChunkParcelDownloadState::ChunkParcelDownloadState(types::ChunkParcel parcel)
    : parcel_(std::move(parcel)),
      statuses_(parcel_.chunks.size(), ChunkStatus::Pending),
      failures_(parcel_.chunks.size(), 0),
      data_(static_cast<std::size_t>(parcel_.uncompressed_size)) {}

bool ChunkParcelDownloadState::holds(const types::ChunkInfo& chunk) const noexcept {
  return chunk.index < parcel_.chunks.size() && parcel_.chunks[chunk.index] == chunk;
}

std::span<std::uint8_t> ChunkParcelDownloadState::get_target_slice(const types::ChunkInfo& chunk) noexcept {
  return data_.span().subspan(static_cast<std::size_t>(chunk.offset - parcel_.offset),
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

std::uint32_t ChunkParcelDownloadState::record_failure(const types::ChunkInfo& chunk) noexcept {
  std::uint32_t& failures = failures_[chunk.index];
  if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
  return failures;
}

types::DownloadedParcel ChunkParcelDownloadState::into_downloaded_parcel() && {
  return types::DownloadedParcel{parcel_.compressed_size, parcel_.offset, std::move(parcel_.relative_path),
                                 std::move(parcel_.chunks), std::move(data_)};
}

}  // namespace tessaron_parcel::reader::parcel_download_state
