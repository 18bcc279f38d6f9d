/*
 * Reads the configuration from JSON text and gives secret text a debug form that ignores the value
 * and shows a quoted redaction marker.
 */
#include "corvane_tessaron/config.hpp"

#include "crash_report/redact.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_json/json.hpp"

namespace corvane_tessaron::application_manager {

Config Config::read(std::string_view text) { return tessaron_json::from_str<Config>(text); }

std::string SecretText::debug(const std::string&) {
  return tessaron_error::debug_text::quote(crash_report::kRedacted);
}

}  // namespace corvane_tessaron::application_manager
