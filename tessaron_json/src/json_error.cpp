#include "tessaron_json/json_error.hpp"

#include <fmt/format.h>

#include "tessaron_error/debug_text.hpp"

namespace tessaron_json {

JsonError::JsonError(std::string message, std::uint64_t line, std::uint64_t column)
    : message_(std::move(message)), line_(line), column_(column) {}

std::string JsonError::display() const {
  if (line_ == 0) return message_;
  return fmt::format("{} at line {} column {}", message_, line_, column_);
}

std::string JsonError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", tessaron_error::debug_text::quote(message_),
                     line_, column_);
}

}  // namespace tessaron_json
