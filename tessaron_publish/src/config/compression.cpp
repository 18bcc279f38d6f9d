/*
 * Compresses a byte span into one zstd frame in a single call. compress sizes the buffer with
 * ZSTD_compressBound, and compress_into fills that buffer and cuts it down to the size zstd
 * reports.
 */
#include "tessaron/config/compression.hpp"

#include <zstd.h>

#include "config/compression_internal.hpp"
#include "tessaron_error/failure.hpp"

namespace tessaron::compression {

namespace internal {

std::vector<std::uint8_t> compress_into(std::span<const std::uint8_t> input, std::size_t capacity) {
  std::vector<std::uint8_t> frame(capacity);
  const std::size_t size = ZSTD_compress(frame.data(), frame.size(), input.data(), input.size(), kLevel);
  // ZSTD_compress returns a size or an error code in the same value, so this test must come before
  // the resize.
  if (ZSTD_isError(size)) {
    throw tessaron_error::Error(
        tessaron_error::IoFailure(tessaron_error::IoFailure::Kind::Other, ZSTD_getErrorName(size)));
  }
  frame.resize(size);
  // Hand back only the frame, not the bound's worth of room.
  frame.shrink_to_fit();
  return frame;
}

}  // namespace internal

std::vector<std::uint8_t> compress(std::span<const std::uint8_t> input) {
  return internal::compress_into(input, ZSTD_compressBound(input.size()));
}

}  // namespace tessaron::compression
