/*
 * Reads JSON by moving one offset, pos_, over the text and throwing a ReadFailure at the first
 * problem. Typed reads skip whitespace, look at the next byte and either parse the value or call
 * fail_invalid_type(), which reads the unfitting value to describe it. Callers walk containers
 * themselves: begin, then next_element(), or next_key() and colon(), before each value, then end,
 * while remaining_depth_ limits nesting. Strings with escapes are decoded into the shared
 * scratch_, so such a view lasts only until another one is decoded. skip_value() and
 * skip_value_fully() pass over whole values with the same steps.
 */
#include "tessaron_json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "tessaron_error/debug_text.hpp"
#include "tessaron_json/utf8.hpp"
#include "number_text.hpp"
#include "plain_word.hpp"

namespace tessaron_json {
namespace {

// These four bytes are the whole of JSON's whitespace; a form feed or a no-break space is refused
// as a stray character.
constexpr bool is_ws(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
constexpr bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit, which parse_hex4() turns into a failure.
int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using detail::plain_word;

// The character an escape `\e` stands for, other than \u; 0 for none.
constexpr char unescaped(char e) noexcept {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::F64: break;
  }
  return "floating point `" + detail::display_double(n.f) + "`";
}

// Whether a number text whose value is out of the double range is too large
// (rather than too small): its decimal exponent is positive.
bool overflows(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  long long magnitude = 0;  // position of the first significant digit
  bool seen_nonzero = false;
  long long int_digits = 0;
  while (i < text.size() && is_digit(text[i])) {
    if (text[i] != '0' || seen_nonzero) {
      seen_nonzero = true;
      ++int_digits;
    }
    ++i;
  }
  // Writes the number as 0.DIGITS x 10^magnitude: "123" gives 3 and "0.001" gives -2, from its two
  // zeros after the point.
  if (seen_nonzero) {
    magnitude = int_digits;
  } else if (i < text.size() && text[i] == '.') {
    ++i;
    long long zeros = 0;
    while (i < text.size() && text[i] == '0') ++zeros, ++i;
    magnitude = -zeros;
  }
  while (i < text.size() && (is_digit(text[i]) || text[i] == '.')) ++i;
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    while (i < text.size() && is_digit(text[i])) {
      // Growth stops once the exponent reaches a thousand million, so a very long run of exponent
      // digits cannot overflow the long long, and the sign of the sum below stays decided by the
      // exponent.
      if (exponent < 1'000'000'000LL) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  // "1e400" gives 1 + 400 and is too large; "0.001e-400" gives -2 - 400 and is too small.
  return magnitude + exponent > 0;
}

}  // namespace

// ---- failures ----------------------------------------------------------------

void Reader::fail_at(std::string message, std::size_t offset) const {
  // In content mode the offset is dropped and the failure carries its message alone.
  if (content_mode()) throw ReadFailure(std::move(message), false, 0);
  throw ReadFailure(std::move(message), true, offset);
}

// For a byte that was looked at but not consumed: the offset is one past it, as it would be had it
// been read. A bad byte at index 4 is thus placed at 5 both here and by fail_here() after a
// pos_++. At the end of the text the offset is held to the text's size.
void Reader::fail_peek(std::string message) const {
  fail_at(std::move(message), std::min(pos_ + 1, text_.size()));
}

void Reader::fail_here(std::string message) const { fail_at(std::move(message), pos_); }

// Gives no position in either mode; place_failure() can supply one later, when the reader has
// moved on to a better known place.
void Reader::fail_custom(std::string message) const {
  throw ReadFailure(std::move(message), false, 0);
}

void Reader::fail_invalid_length(std::size_t length, std::string_view expected) const {
  fail_custom("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

// The wording follows the count: two names are joined as "`a` or `b`", three or more are listed as
// "one of `a`, `b`, `c`".
std::string Reader::unknown_variant_text(std::string_view found, const std::string_view* names,
                                         std::size_t count) {
  std::string out = "unknown variant `" + std::string(found) + "`, expected ";
  if (count == 0) {
    out += "there are no variants";
  } else if (count == 1) {
    out += "`" + std::string(names[0]) + "`";
  } else if (count == 2) {
    out += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ", ";
      out += "`" + std::string(names[i]) + "`";
    }
  }
  return out;
}

void Reader::fail_unknown_variant(std::string_view found, const std::string_view* names,
                                  std::size_t count) const {
  fail_here(unknown_variant_text(found, names, count));
}

void Reader::fail_number_invalid_type(const Number& n, std::string_view expected) {
  // Only integer reads get here. An integer literal too wide for 64 bits is
  // still an integer out of the field's range: calling it floating point, and
  // showing it rounded, would name a value the input does not hold.
  if (!n.wide_integer.empty()) {
    fail_here("invalid value: integer `" + std::string(n.wide_integer) + "`, expected " + std::string(expected));
  }
  fail_here("invalid type: " + describe_number(n) + ", expected " + std::string(expected));
}

// For integers that fit 64 bits but not the field, such as -1 read as unsigned; the type is right,
// so the message speaks of an invalid value.
void Reader::fail_int_out_of_range(const Number& n, std::string_view expected) {
  fail_here("invalid value: " + describe_number(n) + ", expected " + std::string(expected));
}

// Never returns: each path ends in a throw. Scalars are read to their end so that the message can
// show them, which means that a syntax failure inside one is reported instead of the type
// mismatch. Arrays and objects are named from their opening bracket alone and pos_ stays in front
// of it.
void Reader::fail_invalid_type(std::string_view expected) {
  std::string what;
  const int c = skip_ws();
  switch (c) {
    case -1:
      fail_peek("EOF while parsing a value");
    case 'n':
      ++pos_;
      parse_ident("ull");
      what = "null";
      break;
    case 't':
      ++pos_;
      parse_ident("rue");
      what = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      parse_ident("alse");
      what = "boolean `false`";
      break;
    case '-':
      ++pos_;
      what = describe_number(parse_number<true>(true));
      break;
    case '"': {
      ++pos_;
      bool borrowed = false;
      what = "string " + tessaron_error::debug_text::quote(parse_string(borrowed));
      break;
    }
    case '[':
      what = "sequence";
      break;
    case '{':
      what = "map";
      break;
    default:
      if (is_digit(static_cast<unsigned char>(c))) {
        what = describe_number(parse_number<true>(false));
        break;
      }
      fail_peek("expected value");
  }
  fail_here("invalid type: " + what + ", expected " + std::string(expected));
}

// Hands the failure the position the reader has reached after a value. A closer that comes next is
// stepped over first; in an array, a comma and the whitespace behind it are stepped over instead.
// With "]" at index 7 the position is 8.
void Reader::place_failure(ReadFailure& failure, char closer) {
  if (content_mode()) return;
  const int c = skip_ws();
  if (c == closer) {
    ++pos_;
  } else if (closer == ']' && c == ',') {
    ++pos_;
    skip_ws();
  }
  failure.place(pos_);
}

// ---- whitespace, literals ---------------------------------------------------------

int Reader::skip_ws() noexcept {
  // Returns the next byte without consuming it, as 0 to 255, or -1 at the end of the text, so that
  // a zero byte in the input is not taken for the end.
  const char* p = text_.data();
  const std::size_t n = text_.size();
  while (pos_ < n) {
    const auto c = static_cast<unsigned char>(p[pos_]);
    if (!is_ws(c)) return c;
    ++pos_;
  }
  return -1;
}

// Classifies by the first byte alone and consumes nothing but whitespace; "nope" is still reported
// as Null here and fails when the value is read.
Peek Reader::peek() {
  const int c = skip_ws();
  switch (c) {
    case -1: return Peek::End;
    case 'n': return Peek::Null;
    case 't': return Peek::True;
    case 'f': return Peek::False;
    case '"': return Peek::String;
    case '[': return Peek::Array;
    case '{': return Peek::Object;
    case '-': return Peek::Number;
    default: return is_digit(static_cast<unsigned char>(c)) ? Peek::Number : Peek::Other;
  }
}

// Called after the outermost value: whitespace may follow it, and another byte is a failure.
void Reader::finish() {
  if (skip_ws() >= 0) fail_peek("trailing characters");
}

// Matches what is left of a literal whose first letter the caller has consumed. It does not look
// past the last letter, so "nullx" passes here and leaves the "x" to the next call.
void Reader::parse_ident(const char* rest) {
  for (; *rest != '\0'; ++rest) {
    if (pos_ >= text_.size()) fail_here("EOF while parsing a value");
    if (text_[pos_++] != *rest) fail_here("expected ident");
  }
}

bool Reader::read_bool(std::string_view expected) {
  const int c = skip_ws();
  if (c == 't') {
    ++pos_;
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    ++pos_;
    parse_ident("alse");
    return false;
  }
  fail_invalid_type(expected);
}

// An "n" commits to null: a misspelt literal throws rather than returning false. When false is
// returned, the value is still unread and the caller can go on to read it.
bool Reader::read_null_if_present() {
  if (skip_ws() != 'n') return false;
  ++pos_;
  parse_ident("ull");
  return true;
}

// ---- numbers ---------------------------------------------------------------------

template <bool convert>
Number Reader::parse_number(bool negative) {
  const char* p = text_.data();
  const std::size_t n = text_.size();
  // The caller has stepped over the minus sign already, so the number's text begins one byte back.
  const std::size_t start = negative ? pos_ - 1 : pos_;
  if (pos_ >= n) fail_here("EOF while parsing a value");
  const auto first = static_cast<unsigned char>(p[pos_++]);
  std::uint64_t significand = 0;
  bool is_float = false;  // a fraction or an exponent
  bool wide = false;      // integer digits beyond 64 bits
  // A leading zero has to be the whole integer part: "0.5" and "0e1" go on below, "01" fails.
  if (first == '0') {
    if (pos_ < n && is_digit(p[pos_])) fail_peek("invalid number");
  } else if (is_digit(first)) {
    significand = first - '0';
    while (pos_ < n && is_digit(p[pos_])) {
      if constexpr (!convert) {
        ++pos_;
        continue;
      }
      const unsigned digit = static_cast<unsigned char>(p[pos_]) - '0';
      if (!wide) {
        // Tests before multiplying, so the product cannot wrap. With 1844674407370955161 so far, a
        // digit 5 still fits and gives the 64-bit maximum, while a digit 6 makes the number wide.
        // The loop then keeps consuming digits without adding them up.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          wide = true;  // beyond 64 bits: read as a double
        } else {
          significand = significand * 10 + digit;
        }
      }
      ++pos_;
    }
  } else {
    fail_here("invalid number");
  }
  if (pos_ < n && p[pos_] == '.') {
    ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < n && is_digit(p[pos_])) ++pos_;
    // The point needs at least one digit behind it: "1." fails, with a different message when the
    // text ends there.
    if (pos_ == digits) {
      if (pos_ < n) fail_peek("invalid number");
      fail_peek("EOF while parsing a value");
    }
    is_float = true;
  }
  if (pos_ < n && (p[pos_] == 'e' || p[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (p[pos_] == '+' || p[pos_] == '-')) ++pos_;
    if (pos_ >= n) fail_here("EOF while parsing a value");
    // Consumes the byte before judging it, so fail_here() places the failure just past the byte
    // that should have been an exponent digit.
    if (!is_digit(p[pos_++])) fail_here("invalid number");
    while (pos_ < n && is_digit(p[pos_])) ++pos_;
    is_float = true;
  }
  Number out;
  // A skipped number only has to follow the grammar: its magnitude does not
  // matter.
  if constexpr (!convert) return out;
  if (!is_float && !wide) {
    if (!negative) {
      out.kind = Number::Kind::U64;
      out.u = significand;
      return out;
    }
    if (significand == 0) {
      // "-0" has neither fraction nor exponent: it is the integer 0.
      out.kind = Number::Kind::U64;
      out.u = 0;
      return out;
    }
    constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
    if (significand <= min_magnitude) {
      out.kind = Number::Kind::I64;
      // The magnitude 2^63 has no positive int64_t counterpart to negate, so the minimum is given
      // directly.
      out.i = significand == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(significand);
      return out;
    }
    // Negative integers beyond 64 bits are doubles, like any other value no
    // integer type holds.
  }
  out.kind = Number::Kind::F64;
  const std::string_view number = text_.substr(start, pos_ - start);
  // Keeps the literal, sign included, as a view into the input for read failures. It is set for
  // integers past the 64-bit types on both sides, so -9223372036854775809 gets it although its
  // digits alone did not make it wide.
  if (!is_float) out.wide_integer = number;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out.f);
  (void)end;
  // std::from_chars leaves out.f unchanged when the value is out of range and does not tell which
  // way, so overflows() decides: "1e400" fails, while "-1e-400" is taken as -0.0.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(number)) fail_here("number out of range");
    out.f = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    fail_here("invalid number");
  }
  return out;
}

Number Reader::read_number(std::string_view expected) {
  const int c = skip_ws();
  if (c == '-') {
    ++pos_;
    return parse_number<true>(true);
  }
  if (c >= 0 && is_digit(static_cast<unsigned char>(c))) return parse_number<true>(false);
  fail_invalid_type(expected);
}

// Accepts integer notation only: 5.0 is refused as a floating point number, even though its value
// is whole. A negative integer is reported as out of range rather than as a wrong type.
std::uint64_t Reader::read_u64(std::string_view expected) {
  const Number n = read_number(expected);
  if (n.kind == Number::Kind::U64) return n.u;
  if (n.kind == Number::Kind::I64) fail_int_out_of_range(n, expected);
  fail_number_invalid_type(n, expected);
}

std::int64_t Reader::read_i64(std::string_view expected) {
  const Number n = read_number(expected);
  if (n.kind == Number::Kind::I64) return n.i;
  if (n.kind == Number::Kind::U64) {
    // parse_number() gives non-negative integers as U64, so the upper half of that range has to be
    // turned away before the cast.
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail_int_out_of_range(n, expected);
    }
    return static_cast<std::int64_t>(n.u);
  }
  fail_number_invalid_type(n, expected);
}

uint128 Reader::read_u128(std::string_view expected) {
  const int c = skip_ws();
  // Whitespace is skipped beforehand so that start marks the number's first byte; the digits are
  // read again from there, because the double from read_number() has lost the low ones.
  const std::size_t start = pos_;
  const Number n = read_number(expected);
  (void)c;
  if (n.kind == Number::Kind::U64) return n.u;
  if (n.kind == Number::Kind::I64) fail_int_out_of_range(n, expected);
  // A double: either a fraction/exponent, or an integer beyond 64 bits.
  const std::string_view number = text_.substr(start, pos_ - start);
  // Only a bare run of digits is an integer for this type; a sign, point or exponent sends the
  // number to the type failure.
  if (number.empty() || number[0] == '-' ||
      number.find_first_not_of("0123456789") != std::string_view::npos) {
    fail_number_invalid_type(n, expected);
  }
  uint128 value = 0;
  constexpr uint128 max = ~static_cast<uint128>(0);
  for (const char ch : number) {
    const unsigned digit = static_cast<unsigned>(ch - '0');
    // The same check ahead of the multiplication as in parse_number(), here against the 128-bit
    // maximum.
    if (value > (max - digit) / 10) fail_here("number out of range");
    value = value * 10 + digit;
  }
  return value;
}

// Integers are accepted too and rounded to a double where they have more than 53 significant bits.
double Reader::read_f64(std::string_view expected) {
  const Number n = read_number(expected);
  switch (n.kind) {
    case Number::Kind::U64: return static_cast<double>(n.u);
    case Number::Kind::I64: return static_cast<double>(n.i);
    case Number::Kind::F64: break;
  }
  return n.f;
}

// ---- strings -----------------------------------------------------------------------

std::uint32_t Reader::parse_hex4() {
  // pos_ does not pass the end of the text, so the subtraction cannot wrap, and the four reads
  // below stay inside it.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    fail_here("EOF while parsing a string");
  }
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(static_cast<unsigned char>(text_[pos_ + i]));
    if (digit < 0) {
      // Placed at the first byte that is not a hex digit, like every other
      // syntax failure.
      pos_ += static_cast<std::size_t>(i) + 1;
      fail_here("invalid escape");
    }
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  pos_ += 4;
  return value;
}

// Starts just behind the opening quote and ends just behind the closing one. Without escapes the
// result is a view into the input and borrowed becomes true; with escapes it is a view of
// scratch_, which the next decoded string with escapes overwrites. When decode is false the
// grammar is still checked, but the result is empty and borrowed is left alone.
template <bool decode>
[[gnu::always_inline]] inline std::string_view Reader::scan_string(bool& borrowed) {
  const char* p = text_.data();
  const std::size_t n = text_.size();
  std::size_t start = pos_;
  bool high = false;
  bool escaped = false;
  for (;;) {
    while (pos_ + 8 <= n && plain_word(p + pos_, high)) pos_ += 8;
    // Takes over for the last few bytes and for a word that holds a special byte. plain_word()
    // does not set high for such a word, so the bytes ahead of the special one are tested for it
    // here.
    while (pos_ < n) {
      const auto c = static_cast<unsigned char>(p[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c >= 0x80) high = true;
      ++pos_;
    }
    if (pos_ >= n) {
      pos_ = n;
      fail_here("EOF while parsing a string");
    }
    const auto c = static_cast<unsigned char>(p[pos_]);
    if (c == '"') {
      ++pos_;
      if constexpr (!decode) return {};
      std::string_view result;
      if (!escaped) {
        result = text_.substr(start, pos_ - 1 - start);
      } else {
        scratch_.append(p + start, pos_ - 1 - start);
        result = scratch_;
      }
      // Checks the assembled text once, and only if a raw byte had its top bit set. Escapes need
      // no check: they add ASCII characters or code points whose surrogates were already dealt
      // with.
      if (high && check_utf8(result)) fail_here("invalid unicode code point");
      borrowed = !escaped;
      return result;
    }
    if (c != '\\') {
      ++pos_;
      fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if constexpr (decode) {
      // The first escape moves the string to scratch_. For a\nb the run "a" is copied here, the
      // line feed is added below, start moves behind the escape, and "b" is copied at the closing
      // quote.
      if (!escaped) {
        scratch_.clear();
        escaped = true;
      }
      scratch_.append(p + start, pos_ - start);
    }
    ++pos_;
    if (pos_ >= n) fail_here("EOF while parsing a string");
    const char e = p[pos_++];
    if (e == 'u') {
      std::uint32_t cp = parse_hex4();
      // Skipped text is not decoded: its \u escapes need only be well-formed.
      if constexpr (decode) {
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ >= n) fail_here("EOF while parsing a string");
          if (p[pos_++] != '\\') fail_here("unexpected end of hex escape");
          if (pos_ >= n) fail_here("EOF while parsing a string");
          if (p[pos_++] != 'u') fail_here("unexpected end of hex escape");
          const std::uint32_t low = parse_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
          // Each half supplies ten bits: D83D and DE00 leave 3D and 200, which join to F600 and
          // give 1F600 after the addition.
          cp = (((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
        }
        tessaron_error::debug_text::append_utf8(scratch_, cp);
      }
    } else {
      const char plain = unescaped(e);
      if (plain == 0) fail_here("invalid escape");
      if constexpr (decode) scratch_ += plain;
    }
    start = pos_;
  }
}

std::string_view Reader::parse_string(bool& borrowed) { return scan_string<true>(borrowed); }

void Reader::skip_string(bool check) {
  // Skipped text is not decoded unless it is checked: its bytes are then not
  // checked as UTF-8 either.
  bool borrowed = false;
  // The checked path decodes through scratch_, so it can overwrite a key or string that was read
  // earlier and had escapes.
  if (check) {
    scan_string<true>(borrowed);
  } else {
    scan_string<false>(borrowed);
  }
}

// The view may lie in scratch_, so a caller that needs the text beyond the next string read has to
// copy it.
std::string_view Reader::read_str(std::string_view expected) {
  if (skip_ws() == '"') {
    ++pos_;
    bool borrowed = false;
    return parse_string(borrowed);
  }
  fail_invalid_type(expected);
}

std::string_view Reader::read_borrowed_str(std::string_view expected) {
  if (skip_ws() == '"') {
    ++pos_;
    bool borrowed = false;
    const std::string_view text = parse_string(borrowed);
    // The caller wants text that lies in the input itself. A string with escapes exists in decoded
    // form only in scratch_, so it is refused even though it is valid JSON.
    if (!borrowed) {
      fail_here("invalid type: string " + tessaron_error::debug_text::quote(text) + ", expected " +
                std::string(expected));
    }
    return text;
  }
  fail_invalid_type(expected);
}

// ---- arrays and objects ---------------------------------------------------------------

void Reader::enter_nesting() {
  // With 2 left one more level opens; with 1 left this fails. The count is put back before the
  // throw, so it still matches the containers that are open. Callers come here before consuming
  // the bracket, which lets fail_peek() point at it.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    fail_peek("recursion limit exceeded");
  }
}

// Must be followed by next_element() before each element and by end_array() at the close, which
// gives the nesting level back.
void Reader::begin_array(std::string_view expected) {
  if (skip_ws() != '[') fail_invalid_type(expected);
  enter_nesting();
  ++pos_;
}

// Forced inline here and below: these sit in the reader's innermost loops,
// where a call costs measurably (skipping a large document).
[[gnu::always_inline]] inline bool Reader::follows(char open) const noexcept {
  // Finds out from the text whether a container has just been opened, so no flag per level is
  // needed. This works because no complete value ends in an opening bracket: even the string "["
  // ends in its quote.
  std::size_t back = pos_;
  while (back > 0 && is_ws(static_cast<unsigned char>(text_[back - 1]))) --back;
  return back > 0 && text_[back - 1] == open;
}

// True leaves pos_ on the element's first byte, which the caller must then read. False leaves the
// closing bracket for end_array() to consume.
bool Reader::next_element() {
  // The first element follows the opening bracket directly; any later one
  // follows a comma.
  const bool first = follows('[');
  int c = skip_ws();
  if (c == ']') return false;
  if (c == ',' && !first) {
    ++pos_;
    c = skip_ws();
    if (c == ']') fail_peek("trailing comma");
    if (c < 0) fail_peek("EOF while parsing a value");
    return true;
  }
  if (c < 0) fail_peek("EOF while parsing a list");
  // A comma directly after the opening bracket gets past this test and counts as the first
  // element; reading the value then fails on it, as in "[,1]".
  if (!first) fail_peek("expected `,` or `]`");
  return true;
}

void Reader::end_array() {
  const int c = skip_ws();
  if (c == ']') {
    ++pos_;
    leave_nesting();
    return;
  }
  // Reached when a caller stops before the array does, for instance after two elements of three:
  // further elements are refused, and a comma with nothing behind it gets its own message.
  if (c == ',') {
    ++pos_;
    if (skip_ws() == ']') fail_peek("trailing comma");
    fail_peek("trailing characters");
  }
  if (c < 0) fail_peek("EOF while parsing a list");
  fail_peek("trailing characters");
}

void Reader::begin_object(std::string_view expected) {
  if (skip_ws() != '{') fail_invalid_type(expected);
  enter_nesting();
  ++pos_;
}

// True leaves pos_ just behind the key's opening quote, so the caller can either decode the key or
// skip it.
[[gnu::always_inline]] inline bool Reader::next_member() {
  const bool first = follows('{');
  int c = skip_ws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    ++pos_;
    c = skip_ws();
  } else if (c < 0) {
    fail_peek("EOF while parsing an object");
  } else if (!first) {
    fail_peek("expected `,` or `}`");
  }
  if (c == '"') {
    ++pos_;
    return true;
  }
  // A closing brace gets here only after a comma, as in {"a":1,}; an empty or finished object
  // returned false above.
  if (c == '}') fail_peek("trailing comma");
  if (c < 0) fail_peek("EOF while parsing a value");
  fail_peek("key must be a string");
}

// A key with escapes lies in scratch_, so it has to be compared or copied before the member's
// value is read.
bool Reader::next_key(std::string_view& key) {
  if (!next_member()) return false;
  bool borrowed = false;
  key = parse_string(borrowed);
  return true;
}

void Reader::colon() {
  const int c = skip_ws();
  if (c == ':') {
    ++pos_;
    return;
  }
  if (c < 0) fail_peek("EOF while parsing an object");
  fail_peek("expected `:`");
}

// Consumes the brace that next_member() left in place and gives back the level taken by
// begin_object() or the skip.
void Reader::end_object() {
  const int c = skip_ws();
  if (c == '}') {
    ++pos_;
    leave_nesting();
    return;
  }
  if (c == ',') fail_peek("trailing comma");
  if (c < 0) fail_peek("EOF while parsing an object");
  fail_peek("trailing characters");
}

void Reader::skip_value() { skip_value_impl(false); }
void Reader::skip_value_fully() { skip_value_impl(true); }

// Both modes check the grammar and the nesting limit, which also bounds this recursion. The full
// mode converts numbers and decodes strings as well, so 1e400, a lone surrogate or malformed UTF-8
// fails there and passes in the other mode.
void Reader::skip_value_impl(bool fully) {
  const int c = skip_ws();
  switch (c) {
    case -1:
      fail_peek("EOF while parsing a value");
    case 'n':
      ++pos_;
      parse_ident("ull");
      return;
    case 't':
      ++pos_;
      parse_ident("rue");
      return;
    case 'f':
      ++pos_;
      parse_ident("alse");
      return;
    case '-':
      ++pos_;
      if (fully) {
        // The number is thrown away; converting it serves to raise the range failure.
        parse_number<true>(true);
      } else {
        parse_number<false>(true);
      }
      return;
    case '"':
      ++pos_;
      skip_string(fully);
      return;
    case '[':
      enter_nesting();
      ++pos_;
      while (next_element()) skip_value_impl(fully);
      end_array();
      return;
    case '{': {
      enter_nesting();
      ++pos_;
      // The keys of a skipped object are checked like skipped strings.
      while (next_member()) {
        skip_string(fully);
        colon();
        skip_value_impl(fully);
      }
      end_object();
      return;
    }
    default:
      if (is_digit(static_cast<unsigned char>(c))) {
        if (fully) {
          parse_number<true>(false);
        } else {
          parse_number<false>(false);
        }
        return;
      }
      fail_peek("expected value");
  }
}

}  // namespace tessaron_json
