// The id of a crash-report event: a UUID, version 4 (random).
//
// Written as 32 lowercase hexadecimal digits without hyphens (`simple`), the
// form both the ingestion service and the host's error reports use. The nil
// id (all zero) stands for "no event was made".
//
// Thread rule: a plain value; `new_v4` may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace crash_report {

class Uuid {
 public:
  // The nil id.
  constexpr Uuid() noexcept = default;
  explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) noexcept : bytes_(bytes) {}

  static constexpr Uuid nil() noexcept { return Uuid(); }
  // A fresh random id (RFC 4122 version 4, variant 1) from the system's
  // random source. Never fails: should the kernel's source be unavailable,
  // the standard library's random device fills in.
  static Uuid new_v4() noexcept;

  bool is_nil() const noexcept;
  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
  // "9f0c1b2a..." (32 lowercase hex digits).
  std::string simple() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace crash_report
