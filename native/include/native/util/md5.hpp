// MD5 (RFC 1321): incremental digest of a byte stream.
//
// MD5Init, then MD5Update any number of times, then MD5Final, which writes
// the 16-byte digest and wipes the context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::util {

struct MD5Context {
  std::uint32_t buf[4];   // the state words
  std::uint32_t bits[2];  // message length in bits, low word first
  std::uint8_t in[64];    // the input block being filled
};

void MD5Init(MD5Context* ctx);
void MD5Update(MD5Context* ctx, const void* buf, std::size_t len);
void MD5Final(MD5Context* ctx, std::uint8_t digest[16]);
// One compression step: `in` is one 64-byte block as sixteen little-endian
// words.
void MD5Transform(std::uint32_t buf[4], const std::uint32_t in[16]);

}  // namespace corvane::util
