#include "corvane_tessaron/install_directory.hpp"

#include <filesystem>

#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"

namespace corvane_tessaron::application_manager {
namespace {

// The ASCII word class, the space and the hyphen. A byte filter gives the
// same result on UTF-8 text as a character filter: every byte of a non-ASCII
// character is at least 0x80 and goes.
bool kept(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ' ' ||
         c == '-';
}

}  // namespace

std::string clean_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (kept(c)) out += c;
  }
  return out;
}

std::string install_directory_name(std::string_view application_name, std::string_view application_id,
                                   std::string_view branch_id) {
  std::string name = clean_name(application_name);
  if (application_id != branch_id) {
    name += " - ";
    name += clean_name(branch_id);
  }
  // An empty name would make the install path itself the install directory,
  // where the start-up scan (one level down) never finds the record again.
  if (name.empty()) name = clean_name(application_id);
  return name;
}

std::string install_directory(std::string_view install_path, std::string_view application_name,
                              std::string_view application_id, std::string_view branch_id) {
  const std::string name = install_directory_name(application_name, application_id, branch_id);
  if (name.empty()) {
    namespace debug_text = tessaron_error::debug_text;
    throw tessaron_error::Error(tessaron_error::TessaronError::ApplicationInfoSaveFailed(
        "no install directory name can be made from application_name=" + debug_text::quote(application_name) +
        " application_id=" + debug_text::quote(application_id)));
  }
  return (std::filesystem::path(install_path) / name).string();
}

}  // namespace corvane_tessaron::application_manager
