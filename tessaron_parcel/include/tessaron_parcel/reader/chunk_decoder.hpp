// Decoding and verifying one downloaded chunk: the body is one zstd frame,
// decompressed in one call straight into the chunk's place in its parcel
// buffer, then checked against the chunk hash.
//
// A body is refused when it does not decompress (corrupt, truncated, or more
// bytes than the chunk's size: they do not fit its place), when it
// decompresses to another length than the chunk's size, or when the 16-byte
// BLAKE2b digest of the result differs from the chunk hash. A refused body
// may have written into the chunk's place; nothing else is touched, and the
// place is filled again by the chunk's next answer.
//
// Thread rule: a decoder holds one reused zstd context and belongs to one
// thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tessaron_parcel/types.hpp"

struct ZSTD_DCtx_s;

namespace tessaron_parcel::reader::chunk_decoder {

class ChunkDecoder {
 public:
  // Throws: std::bad_alloc when zstd cannot make its context.
  ChunkDecoder();
  ~ChunkDecoder();
  ChunkDecoder(const ChunkDecoder&) = delete;
  ChunkDecoder& operator=(const ChunkDecoder&) = delete;

  // Decodes `body` into `target` (the chunk's place, exactly its size) and
  // verifies it against `hash`. None when the chunk is intact; otherwise why
  // it was refused, worded as the reader's log line continues after the
  // chunk hash:
  //   " failed to decompress with error: ZstdError { code: N, message: "..." } - will retry"
  //   " failed to decompress correctly, expected length N, got length M - will retry."
  //   " failed integrity check, got hash: HEX - will retry"
  std::optional<std::string> decode_into(std::span<const std::uint8_t> body, std::span<std::uint8_t> target,
                                         types::ChunkHash hash);

 private:
  ZSTD_DCtx_s* context_;
};

}  // namespace tessaron_parcel::reader::chunk_decoder
