/*
 * Gives the install scripts' progress state its text form, as indented JSON.
 */
#include "corvane_tessaron/install_scripts_state.hpp"

#include "tessaron_json/json.hpp"

namespace corvane_tessaron::application_manager {

std::string InstallScriptsState::to_json() const { return tessaron_json::to_string_pretty(*this); }

}  // namespace corvane_tessaron::application_manager
