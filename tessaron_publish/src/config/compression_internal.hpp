// Internals of compression.cpp, visible to its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessaron::compression::internal {

inline constexpr int kLevel = 22;

// One frame of `input` into a buffer of `capacity` bytes, trimmed to the frame.
// Throws: as `compress`, for instance when `capacity` is too small.
std::vector<std::uint8_t> compress_into(std::span<const std::uint8_t> input, std::size_t capacity);

}  // namespace tessaron::compression::internal
