#include "tessaron/message/application_branch.hpp"

std::size_t std::hash<tessaron::message::ApplicationBranch>::operator()(
    const tessaron::message::ApplicationBranch& key) const noexcept {
  const std::hash<std::string> text_hash;
  std::size_t h = text_hash(key.application_id);
  // Mixing keeps ("ab", "c") and ("a", "bc"), and the two ids swapped, apart.
  h ^= text_hash(key.branch_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}
