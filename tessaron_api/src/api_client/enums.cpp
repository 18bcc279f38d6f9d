/*
 * Gives a status its text by indexing the JSON value table, which must follow enumerator order;
 * past its end, "Unknown".
 */
#include "tessaron/api_client/enums.hpp"

#include <cstddef>
#include <iterator>

namespace tessaron::api_client::enums {

std::string_view text_form(BuildStatus status) noexcept {
  const auto& values = tessaron_json::StringEnum<BuildStatus>::values;
  const auto i = static_cast<std::size_t>(status);
  return i < std::size(values) ? values[i].debug : std::string_view("Unknown");
}

}  // namespace tessaron::api_client::enums
