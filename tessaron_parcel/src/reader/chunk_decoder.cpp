/*
 * Decompresses one zstd chunk body into the caller's buffer, then checks the length and the
 * 128-bit BLAKE2b hash. Nullopt means success and a string describes the failure. The zstd context
 * is reused, so a decoder serves one call at a time.
 */
#include "tessaron_parcel/reader/chunk_decoder.hpp"

#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <new>

#include "tessaron_error/debug_text.hpp"
#include "tessaron_hash/hash_text.hpp"

namespace tessaron_parcel::reader::chunk_decoder {

ChunkDecoder::ChunkDecoder() : context_(ZSTD_createDCtx()) {
  if (context_ == nullptr) throw std::bad_alloc();
}

ChunkDecoder::~ChunkDecoder() { ZSTD_freeDCtx(context_); }

std::optional<std::string> ChunkDecoder::decode_into(std::span<const std::uint8_t> body,
                                                     std::span<std::uint8_t> target, types::ChunkHash hash) {
  // The target's size is the capacity, so a body that expands beyond it gives a zstd error here,
  // and the length test below only catches output that is too short.
  const std::size_t length = ZSTD_decompressDCtx(context_, target.data(), target.size(), body.data(), body.size());
  if (ZSTD_isError(length)) {
    return fmt::format(" failed to decompress with error: ZstdError {{ code: {}, message: {} }} - will retry",
                       static_cast<int>(ZSTD_getErrorCode(length)),
                       tessaron_error::debug_text::quote(ZSTD_getErrorName(length)));
  }
  if (length != target.size()) {
    return fmt::format(" failed to decompress correctly, expected length {}, got length {} - will retry.",
                       target.size(), length);
  }
  const tessaron_hash::Digest digest = tessaron_hash::blake2b_128_digest(target.data(), target.size());
  // On a mismatch `target` already holds the wrong bytes; only a nullopt result makes them usable.
  if (tessaron_hash::to_u128(digest) != hash) {
    return fmt::format(" failed integrity check, got hash: {} - will retry", tessaron_hash::hash_text(digest));
  }
  return std::nullopt;
}

}  // namespace tessaron_parcel::reader::chunk_decoder
