// A zstd frame made by hand of run-length blocks: a few bytes each, 128 KiB
// of output each, the way a small hostile file expands to gigabytes. The
// zstd CLI decodes it (the tests check that), so it is a real frame.
//
// Thread rule: test code, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tessaron::test_support {

inline constexpr std::size_t kRleBlockSize = std::size_t{128} << 10;

// `blocks` blocks of `kRleBlockSize` copies of `byte`; the frame header
// declares `declared` as the content size when given (it need not be true),
// and no content size otherwise.
inline std::string rle_frame(std::size_t blocks, std::optional<std::uint64_t> declared, char byte = ' ') {
  std::string frame("\x28\xB5\x2F\xFD", 4);
  frame += static_cast<char>(declared ? 0xC0 : 0x00);  // an 8-byte content size, or none
  frame += static_cast<char>(0x38);                    // a window of 128 KiB
  for (int i = 0; declared && i < 8; ++i) frame += static_cast<char>((*declared >> (8 * i)) & 0xFF);
  for (std::size_t b = 0; b < blocks; ++b) {
    // Size, type 1 (run-length), and the last-block flag.
    const std::uint32_t header = static_cast<std::uint32_t>(kRleBlockSize << 3) | (1u << 1) | (b + 1 == blocks ? 1u : 0u);
    frame += static_cast<char>(header & 0xFF);
    frame += static_cast<char>((header >> 8) & 0xFF);
    frame += static_cast<char>((header >> 16) & 0xFF);
    frame += byte;
  }
  return frame;
}

}  // namespace tessaron::test_support
