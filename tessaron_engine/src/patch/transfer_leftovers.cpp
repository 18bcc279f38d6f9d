/*
 * Creates two shared stores, empties them and hands them to a reader's config.
 */
#include "tessaron/patch/transfer_leftovers.hpp"

namespace tessaron::patch::patcher {

TransferLeftovers TransferLeftovers::make() {
  return TransferLeftovers{std::make_shared<PartialBodyStore>(), std::make_shared<FetchedChunkStore>()};
}

// Other holders of the same stores see them emptied too.
void TransferLeftovers::clear() const noexcept {
  if (partial_bodies) partial_bodies->clear();
  if (fetched_chunks) fetched_chunks->clear();
}

// A null store leaves the reader's own setting in place.
void TransferLeftovers::apply_to(tessaron_parcel::reader::Config& reader) const {
  if (partial_bodies) reader.network_client_config.partial_bodies = partial_bodies;
  if (fetched_chunks) reader.fetched_chunks = fetched_chunks;
}

}  // namespace tessaron::patch::patcher
