// The text form of a chunk hash: its 16 bytes, most significant first, as 32
// uppercase hexadecimal digits with leading zeros kept. Log lines, chunk URLs
// and manifests all spell a hash this way.
//
// Thread rule: pure functions, any thread. Nothing here throws but the
// allocation of the returned string.
#pragma once

#include <string>

#include "tessaron_hash/blake2b.hpp"

namespace tessaron_hash {

inline constexpr std::size_t kHashTextDigits = 32;

// Writes the 32 digits of `hash` to `out[0..32)` (no terminating NUL).
void write_hash_text(u128 hash, char* out) noexcept;

// The 32-digit text of `hash`.
std::string hash_text(u128 hash);

// The 32-digit text of a digest (the same as hash_text(to_u128(digest))).
inline std::string hash_text(const Digest& digest) { return hash_text(to_u128(digest)); }

}  // namespace tessaron_hash
