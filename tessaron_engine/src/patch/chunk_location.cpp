/*
 * Compares chunk locations by value and renders them as text for debugging.
 */
#include "tessaron/patch/chunk_location.hpp"

#include <fmt/format.h>

#include "tessaron_error/debug_text.hpp"

namespace tessaron::patch {

bool operator==(const ChunkLocation& a, const ChunkLocation& b) noexcept {
  // Two null paths match, as do two pointers to one object; otherwise both must be set before the
  // paths themselves are compared, so a null is never dereferenced.
  const bool same_path = (a.path == b.path) || (a.path && b.path && *a.path == *b.path);
  return same_path && a.offset == b.offset && a.size == b.size;
}

std::string debug_string(const ChunkLocation& location) {
  namespace debug_text = tessaron_error::debug_text;
  const std::string path =
      location.path ? debug_text::quote(debug_text::lossy_utf8(location.path->native())) : "None";
  return fmt::format("ChunkLocation {{ path: {}, offset: {}, size: {} }}", path, location.offset,
                     location.size);
}

}  // namespace tessaron::patch
