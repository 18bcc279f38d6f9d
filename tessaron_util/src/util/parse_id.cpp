/*
 * Builds the value digit by digit; a wrong character and an overflow end in the same throw, which
 * quotes the whole input, sign included.
 */
#include "tessaron/util/parse_id.hpp"

#include <string>

#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/failure.hpp"

namespace tessaron::util {

std::uint64_t parse_id(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Refuses empty text and a lone "+", which the loop would let through as 0.
  bool ok = !digits.empty();
  std::uint64_t value = 0;
  for (char c : digits) {
    // "18446744073709551616" passes the last multiplication and overflows on adding the 6.
    if (c < '0' || c > '9' || __builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    const std::string message = "Failed to parse id. id=" + tessaron_error::debug_text::quote(text);
    throw tessaron_error::Error(tessaron_error::ForeignFailure("tessaron::util::ParseIdError", message, message));
  }
  return value;
}

}  // namespace tessaron::util
