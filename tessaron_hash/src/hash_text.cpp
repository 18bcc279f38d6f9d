/*
 * Writes a 128-bit hash as fixed-width uppercase hex, taking the low four bits first and filling
 * backwards, so leading zeros stay.
 */
#include "tessaron_hash/hash_text.hpp"

namespace tessaron_hash {

void write_hash_text(u128 hash, char* out) noexcept {
  constexpr char kUpperDigits[] = "0123456789ABCDEF";
  for (std::size_t i = kHashTextDigits; i-- > 0;) {
    out[i] = kUpperDigits[static_cast<unsigned>(hash & 0xF)];
    hash >>= 4;
  }
}

std::string hash_text(u128 hash) {
  std::string out(kHashTextDigits, '0');
  write_hash_text(hash, out.data());
  return out;
}

}  // namespace tessaron_hash
