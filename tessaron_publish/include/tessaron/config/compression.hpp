// The compression helper of build publishing: a whole buffer into one zstd
// frame.
//
// The frame: compression level 22, no dictionary (no dictionary id in the
// header), the content size recorded in the header, no checksum. The output
// buffer is allocated once, at the zstd compression bound of the input, and
// trimmed to the frame. Memory use grows with the input at this level (zstd
// sizes its window to the input, up to 128 MiB).
//
// Thread rule: no shared state; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tessaron::compression {

// Throws: tessaron_error::Error holding an IoFailure (kind Other) with zstd's
// error text when zstd reports a failure.
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> input);

// The same for a text (a JSON document, say).
inline std::vector<std::uint8_t> compress(std::string_view input) {
  return compress(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

}  // namespace tessaron::compression
