// The unsigned 128-bit integer of the engine: chunk hashes are held as one,
// and the JSON layer reads and writes it. One type under every name it goes
// by (tessaron_hash::u128, tessaron_json::uint128, ChunkHash).
//
// `__extension__` keeps -Wpedantic quiet about the compiler's 128-bit integer,
// which we use on purpose: equality, ordering and hashing on one machine word
// pair.
#pragma once

namespace tessaron_error {

__extension__ typedef unsigned __int128 uint128;

}  // namespace tessaron_error
