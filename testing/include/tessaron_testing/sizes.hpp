// Binary size units for the tests of the test support.
#pragma once

#include <cstdint>

namespace tessaron_testing {

inline constexpr std::uint64_t KiB = 1024;
inline constexpr std::uint64_t MiB = 1024 * KiB;
inline constexpr std::uint64_t GiB = 1024 * MiB;

}  // namespace tessaron_testing
