/*
 * Joins a relative path onto a directory only once the manifest's path rules find nothing against
 * it; otherwise it throws an `InvalidInput` failure naming both paths and the reason.
 */
#include "tessaron/patch/checked_join.hpp"

#include <string>

#include "tessaron/manifest/manifest.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/failure.hpp"

namespace tessaron::patch {

absolute_path::AbsolutePath checked_join(const absolute_path::AbsolutePath& directory,
                                         std::string_view relative_path) {
  // A returned reason means refusal; an empty optional lets the path through to the join
  // unchanged.
  if (const auto reason = manifest::unsafe_file_path_reason(relative_path)) {
    using tessaron_error::debug_text::quote;
    throw tessaron_error::Error(tessaron_error::IoFailure(
        tessaron_error::IoFailure::Kind::InvalidInput,
        "refusing to join " + quote(relative_path) + " onto " + quote(directory.path().native()) + ": " +
            std::string(*reason)));
  }
  return directory.join(std::filesystem::path(relative_path));
}

}  // namespace tessaron::patch
