// Parcel ids: 1, 2, 3, ... in planning order.
//
// Thread rule: one owner (the reader thread).
#pragma once

#include <cstdint>

namespace tessaron_parcel::id_generator {

class IdGenerator {
 public:
  IdGenerator() noexcept = default;
  // The next id; the first is 1. A transfer cannot plan 2^64 parcels, so the
  // counter never wraps in practice.
  std::uint64_t next() noexcept { return ++last_; }

 private:
  std::uint64_t last_ = 0;
};

}  // namespace tessaron_parcel::id_generator
