// Texts of double values: the shortest digits that read back to the value,
// laid out three ways.
#pragma once

#include <string>

namespace tessaron_json::detail {

// Plain decimal, never an exponent, no ".0" for whole values: "1", "1.5",
// "18446744073709552000", "0.0000001", "-0". Used where a failure message
// describes a number that was read.
std::string display_double(double value);

// The writer's form: fixed notation with at least one fractional digit while
// the decimal exponent lies in [-4, 16), otherwise "d.ddde+XX":
// "100000.0", "1e+16", "1.5e-05".
std::string json_double(double value);

// The debug form: fixed with at least one fractional digit for magnitudes in
// [1e-4, 1e16) and zero, otherwise "1e16", "1.5e-7".
std::string debug_double(double value);

}  // namespace tessaron_json::detail
