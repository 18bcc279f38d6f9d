// SipHash-1-3 with a 64-bit result: one compression round per 8-byte word
// and three finalization rounds. The parcel writer routes each file to its
// shard with it (both keys 0), so the choice is stable for the whole of a
// transfer and spreads files evenly whatever their names.
//
// Streaming: `write` may be called any number of times; the result depends
// only on the concatenation of the bytes written, not on how they were split.
//
// Thread rule: a value; one hasher per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessaron_parcel::writer::siphash {

class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

  void write(const void* bytes, std::size_t size) noexcept;
  void write(std::string_view bytes) noexcept { write(bytes.data(), bytes.size()); }
  // Eight bytes, least significant first.
  void write_u64_le(std::uint64_t value) noexcept;

  // The hash of everything written so far; the hasher stays usable.
  std::uint64_t finish() const noexcept;

 private:
  void compress(std::uint64_t word) noexcept;

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;      // bytes not yet forming a whole word, little-endian
  std::size_t tail_size_ = 0;   // 0..7
  std::uint64_t length_ = 0;    // bytes written in all (only its low byte is used)
};

// One-shot form.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept;

}  // namespace tessaron_parcel::writer::siphash
