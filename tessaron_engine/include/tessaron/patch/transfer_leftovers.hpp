// What the engine keeps of its stopped transfers for the next operation: the
// bodies so far of cut transfers (the download client's partial body store)
// and the chunks a stopped reader had fetched and verified but not handed to
// the writer (the parcel reader's fetched chunk store).
//
// One per engine, shared by the operations it starts: a pause ends an
// operation's transfer and the resume is a new operation, which then fetches
// no byte the paused one had. Both stores are bounded and drop their oldest
// entries first; the engine clears them once a build is in place, and on a
// cancel or an uninstall, when nothing left can serve any more.
//
// A default value shares nothing: each transfer keeps its cut bodies for
// itself, and no reader keeps chunks.
//
// Thread rule: a value of two shared handles, copied freely; the stores may
// be used from any thread.
#pragma once

#include <memory>

#include "tessaron_curl_client/downloader/partial_body_store.hpp"
#include "tessaron_parcel/reader/config.hpp"
#include "tessaron_parcel/reader/fetched_chunk_store.hpp"

namespace tessaron::patch::patcher {

using tessaron_curl_client::downloader::partial_body_store::PartialBodyStore;
using tessaron_parcel::reader::fetched_chunk_store::FetchedChunkStore;

struct TransferLeftovers {
  std::shared_ptr<PartialBodyStore> partial_bodies;
  std::shared_ptr<FetchedChunkStore> fetched_chunks;

  // Both stores, with their default bounds.
  static TransferLeftovers make();
  // Empties the stores there are.
  void clear() const noexcept;
  // `reader` keeping its leftovers in these stores (each one there is
  // replaces the configuration's).
  void apply_to(tessaron_parcel::reader::Config& reader) const;
};

}  // namespace tessaron::patch::patcher
