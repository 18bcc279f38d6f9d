// The decimal form of the store's numeric identifiers (manifest ids and the
// like), parsed by hand: the C library's parsers take leading spaces and "-".
//
// Thread rule: pure function.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessaron::util {

// One or more decimal digits, optionally after one "+", with a value that fits
// in 64 unsigned bits; leading zeros allowed; nothing else ("0", "+7", "007",
// "18446744073709551615").
// Throws: tessaron_error::Error whose failure displays
// "Failed to parse id. id=" + the text in its quoted debug form.
std::uint64_t parse_id(std::string_view text);

}  // namespace tessaron::util
