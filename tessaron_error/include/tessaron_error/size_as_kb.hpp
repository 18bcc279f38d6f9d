// Byte counts as the host is shown them: whole KiB, remainder dropped.
#pragma once

#include <cstdint>

namespace tessaron_error {

// bytes / 1024, rounded down (1023 bytes give 0, 1024 give 1).
constexpr std::uint64_t size_as_kb(std::uint64_t bytes) noexcept { return bytes / 1024; }

}  // namespace tessaron_error
