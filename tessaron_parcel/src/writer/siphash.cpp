/*
 * Computes SipHash-1-3 as a stream: bytes gather in an eight-byte tail, each full tail is mixed
 * into four state words, and `finish` folds in what is left together with the length. Splitting
 * the input differently across `write` calls does not change the result.
 */
#include "tessaron_parcel/writer/siphash.hpp"

#include <bit>

namespace tessaron_parcel::writer::siphash {
namespace {

struct State {
  // References let a round change the hasher's words, or the copies in `finish`, in place.
  std::uint64_t& v0;
  std::uint64_t& v1;
  std::uint64_t& v2;
  std::uint64_t& v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

constexpr int kCompressionRounds = 1;
constexpr int kFinalizationRounds = 3;

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t word) noexcept {
  v3_ ^= word;
  State s{v0_, v1_, v2_, v3_};
  for (int i = 0; i < kCompressionRounds; ++i) s.round();
  v0_ ^= word;
}

void SipHasher13::write(const void* bytes, std::size_t size) noexcept {
  const auto* p = static_cast<const unsigned char*>(bytes);
  length_ += size;
  for (std::size_t i = 0; i < size; ++i) {
    // The first byte takes the lowest bits on any machine: bytes 01 02 give 0x0201.
    tail_ |= std::uint64_t{p[i]} << (8 * tail_size_);
    if (++tail_size_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_size_ = 0;
    }
  }
}

void SipHasher13::write_u64_le(std::uint64_t value) noexcept {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  write(bytes, sizeof bytes);
}

std::uint64_t SipHasher13::finish() const noexcept {
  // Copies keep `finish` from disturbing the stream, so more bytes may follow it.
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  State s{v0, v1, v2, v3};
  // The tail holds at most seven bytes, leaving the top byte for the length modulo 256: "abc"
  // gives 0x0300000000636261.
  const std::uint64_t last = tail_ | (length_ & 0xff) << 56;
  v3 ^= last;
  for (int i = 0; i < kCompressionRounds; ++i) s.round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < kFinalizationRounds; ++i) s.round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept {
  SipHasher13 hasher(k0, k1);
  hasher.write(bytes);
  return hasher.finish();
}

}  // namespace tessaron_parcel::writer::siphash
