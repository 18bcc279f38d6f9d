/*
 * Lays out doubles as text in three forms that share one source of digits. shortest() takes the
 * shortest round-trip text from std::to_chars and splits it into sign, digits and point position,
 * then fixed() or mantissa() puts the point back. Zero is answered before that split, because its
 * sign has to come from std::signbit.
 */
#include "number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace tessaron_json::detail {
namespace {

// The shortest round-trip digits of a finite, non-zero |value| and the position
// of the decimal point: value = 0.DIGITS x 10^point.
struct Digits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

Digits shortest(double value) {
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
  Digits out;
  if (!text.empty() && text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  for (const char c : text.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  // Scientific text has one digit before the point while Digits has none, hence the added 1:
  // "1.5e-05" becomes digits "15" with point -4.
  out.point = std::atoi(std::string(text.substr(e + 1)).c_str()) + 1;
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

// Digits "15" give "0.00015" at point -3 and "1.5" at point 1; digit "1" at point 6 is padded to
// "100000", plus ".0" if a fraction is forced.
std::string fixed(const Digits& d, bool force_fraction) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    if (force_fraction) out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

std::string mantissa(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  return out;
}

}  // namespace

std::string display_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  return fixed(shortest(value), false);
}

std::string json_double(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const Digits d = shortest(value);
  // The decimal exponent is point - 1, so these bounds admit exponents -4 to 15; 1e16 has point 17
  // and goes on to "1e+16".
  if (d.point > -4 && d.point <= 16) return fixed(d, true);
  const int exponent = d.point - 1;
  std::string out = mantissa(d);
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = std::abs(exponent);
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

std::string debug_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const double magnitude = std::fabs(value);
  const Digits d = shortest(value);
  if (magnitude >= 1e-4 && magnitude < 1e16) return fixed(d, true);
  return mantissa(d) + "e" + std::to_string(d.point - 1);
}

}  // namespace tessaron_json::detail
