/*
 * Compares the chunk read requests of a plan by value and renders them as one line of text, in
 * which a missing path reads None.
 */
#include "tessaron/patch/patch_chunk.hpp"

#include <fmt/format.h>

#include "tessaron_error/debug_text.hpp"
#include "tessaron_parcel/relative_path.hpp"
#include "tessaron_parcel/utils.hpp"

namespace tessaron::patch::plan {

static_assert(tessaron_parcel::utils::ParcelRequest<PatchChunk>,
              "parcel planning takes the plan's read requests as they are");
static_assert(tessaron_parcel::traits::GetChunkHash<PatchChunk>);

bool operator==(const PatchChunk& a, const PatchChunk& b) noexcept {
  // Chunks planned from one file carry the same path pointer, so the first test settles the common
  // case, and two nulls, without touching the text. Content is compared only when both are
  // non-null; null against a path is unequal.
  const bool same_path = a.relative_path == b.relative_path ||
                         (a.relative_path && b.relative_path &&
                          tessaron_parcel::relative_path::equal(*a.relative_path, *b.relative_path));
  return same_path && a.hash == b.hash && a.offset == b.offset && a.size == b.size &&
         a.compressed_size == b.compressed_size;
}

std::string debug_string(const tessaron_parcel::types::SharedPath& path) {
  return path ? tessaron_error::debug_text::quote(path->native()) : "None";
}

std::string debug_string(const PatchChunk& chunk) {
  return fmt::format("PatchChunk {{ hash: {}, relative_path: {}, offset: {}, size: {}, compressed_size: {} }}",
                     manifest::chunk_hash::to_decimal(chunk.hash), debug_string(chunk.relative_path), chunk.offset,
                     chunk.size, chunk.compressed_size);
}

}  // namespace tessaron::patch::plan
