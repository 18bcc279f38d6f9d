// BLAKE2b with a 16-byte digest: the chunk hash of the engine.
//
// This is BLAKE2b with the output length parameter set to 16 in the parameter
// block, not the first 16 bytes of a 64-byte BLAKE2b digest (those differ in
// every bit). No key, salt or personalisation.
//
// The digest is also returned as an unsigned 128-bit number read big-endian
// (first digest byte most significant), which is how chunk hashes are held and
// compared everywhere else; its 32-digit hexadecimal text equals the digest's
// hex bytes in order.
//
// Thread rule: the free functions are pure and may run on any thread. A
// `Blake2b128` object is used by one thread at a time. Nothing here throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tessaron_error/uint128.hpp"

namespace tessaron_hash {

// The chunk hash value: the engine's one 128-bit integer type.
using u128 = tessaron_error::uint128;

inline constexpr std::size_t kDigestBytes = 16;
using Digest = std::array<std::uint8_t, kDigestBytes>;

// Incremental hashing, for input that arrives in pieces. The digest equals the
// one-shot digest of the concatenated pieces.
class Blake2b128 {
 public:
  Blake2b128() noexcept;

  void update(const void* data, std::size_t size) noexcept;
  void update(std::span<const std::uint8_t> bytes) noexcept { update(bytes.data(), bytes.size()); }

  // Requires: called once; the object is spent afterwards.
  Digest finish() noexcept;

 private:
  std::array<std::uint64_t, 8> h_;
  std::array<std::uint8_t, 128> buffer_;
  std::size_t buffered_ = 0;
  std::uint64_t counter_lo_ = 0;  // bytes compressed so far (128-bit counter)
  std::uint64_t counter_hi_ = 0;
};

// The 16-byte digest of `data`.
Digest blake2b_128_digest(const void* data, std::size_t size) noexcept;
inline Digest blake2b_128_digest(std::span<const std::uint8_t> bytes) noexcept {
  return blake2b_128_digest(bytes.data(), bytes.size());
}
inline Digest blake2b_128_digest(std::string_view text) noexcept {
  return blake2b_128_digest(text.data(), text.size());
}

// The digest read as a big-endian 128-bit number.
u128 to_u128(const Digest& digest) noexcept;
Digest from_u128(u128 value) noexcept;

// The chunk hash of `data`: `to_u128(blake2b_128_digest(data))`.
inline u128 blake2b_128(const void* data, std::size_t size) noexcept {
  return to_u128(blake2b_128_digest(data, size));
}
inline u128 blake2b_128(std::span<const std::uint8_t> bytes) noexcept {
  return blake2b_128(bytes.data(), bytes.size());
}
inline u128 blake2b_128(std::string_view text) noexcept {
  return blake2b_128(text.data(), text.size());
}

}  // namespace tessaron_hash
