// The install directory of a newly targeted application branch: a directory
// named after the application, one level below the install path the host
// chose, where the start-up scan finds its record again.
//
// Directory name:
//   1. the application name, cleaned: every byte other than an ASCII letter,
//      an ASCII digit, "_", " " or "-" is removed (so every non-ASCII
//      character, every path separator and every dot goes);
//   2. when the application and branch identifiers differ, " - " and the
//      cleaned branch identifier are appended;
//   3. a name still empty (a name made only of removed characters, with equal
//      identifiers) falls back to the cleaned application identifier; when
//      that is empty too there is no name, and no directory.
//   "My Game: Deluxe!", ids 100/100 -> "My Game Deluxe"
//   "My Game: Deluxe!", ids 100/200 -> "My Game Deluxe - 200"
//   "???", ids 100/100              -> "100"
// The install directory is the install path joined with that name as one
// component, as text; the path is not checked here (a relative one fails
// later, when the record is saved).
//
// Thread rule: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace corvane_tessaron::application_manager {

// Step 1: `text` without the bytes the filter removes.
std::string clean_name(std::string_view text);

// Steps 1 to 3. Empty when no name can be made.
std::string install_directory_name(std::string_view application_name, std::string_view application_id,
                                   std::string_view branch_id);

// `install_path` joined with the directory name.
// Throws: tessaron_error::Error of kind ApplicationInfoSaveFailed naming the
// application name and identifier when no name can be made; nothing else.
std::string install_directory(std::string_view install_path, std::string_view application_name,
                              std::string_view application_id, std::string_view branch_id);

}  // namespace corvane_tessaron::application_manager
