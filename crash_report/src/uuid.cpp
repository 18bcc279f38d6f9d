/*
 * Builds random 16-byte ids and prints them as hex. The id maker takes bytes from the kernel, then
 * from std::random_device, then from a clock-seeded generator, and stamps the version and variant
 * bits last, whichever source filled the array.
 */
#include "crash_report/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <random>

namespace crash_report {
namespace {

// Fills `out` from getrandom(2); false when the kernel cannot give the bytes.
bool kernel_random(std::uint8_t* out, std::size_t size) noexcept {
  std::size_t done = 0;
  while (done < size) {
    // getrandom may return fewer bytes than asked, so each pass resumes at out + done.
    const ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Uuid Uuid::new_v4() noexcept {
  std::array<std::uint8_t, 16> bytes{};
  if (!kernel_random(bytes.data(), bytes.size())) {
    // random_device may throw, and an exception leaving this noexcept function would end the
    // process.
    try {
      std::random_device device;
      for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
    } catch (...) {
      // No random source at all: ids stay distinct through the clock.
      std::mt19937_64 gen(static_cast<std::uint64_t>(
          std::chrono::high_resolution_clock::now().time_since_epoch().count()));
      for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
    }
  }
  // For example, 0xAB becomes 0x4B: the low four bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 1
  return Uuid(bytes);
}

bool Uuid::is_nil() const noexcept {
  for (const auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

std::string Uuid::simple() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // High nibble first: 0x4B gives "4b".
    out[2 * i] = kHex[bytes_[i] >> 4];
    out[2 * i + 1] = kHex[bytes_[i] & 0x0F];
  }
  return out;
}

}  // namespace crash_report
