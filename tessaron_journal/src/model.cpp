/*
 * Builds readable text for the journal's records, type name first and then the named fields in
 * braces, with debug_text formatting each value.
 */
#include "tessaron_journal/model.hpp"

#include "tessaron_error/debug_text.hpp"

namespace tessaron_journal::model {

namespace dt = tessaron_error::debug_text;

std::string debug_string(const JournalVersion& version) {
  return "JournalVersion { version: " + dt::quote(version.version) + " }";
}

std::string debug_string(const FileIntent& intent) {
  return "FileIntent { relative_path: " + dt::quote(intent.relative_path) +
         ", committed: " + dt::of(intent.committed) + ", position: " + dt::of(intent.position) + " }";
}

std::string debug_string(const PatchIntent& intent) {
  // The three single ids go through `quote`, but manifest_ids is handed whole to `of`, so that
  // helper alone decides how the ids are laid out.
  return "PatchIntent { application_id: " + dt::quote(intent.application_id) +
         ", branch_id: " + dt::quote(intent.branch_id) + ", build_id: " + dt::quote(intent.build_id) +
         ", manifest_ids: " + dt::of(intent.manifest_ids) + " }";
}

}  // namespace tessaron_journal::model
