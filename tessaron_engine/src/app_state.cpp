/*
 * Gives an application state its debug text by delegating to `tessaron_json`.
 */
#include "tessaron/app_state.hpp"

#include "tessaron_json/json.hpp"

namespace tessaron::application_info {

std::string debug_string(const AppState& state) { return tessaron_json::debug_string(state); }

}  // namespace tessaron::application_info
