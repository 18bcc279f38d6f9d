// The strict pull reader: one JSON text in one in-memory buffer, read front to
// back by the codecs (codec.hpp). Strings without escapes are handed out as
// views into the buffer; strings with escapes are decoded into a scratch
// buffer of the reader.
//
// Strictness: only space, tab, line feed and carriage return count as
// whitespace; numbers follow the JSON grammar exactly; strings must be valid
// UTF-8 and hold no raw control characters; arrays and objects may nest at
// most 127 levels deep ("recursion limit exceeded" at the 128th).
//
// Failures: every failure is thrown as a `ReadFailure` (below) that carries its
// message and, usually, the offset where reading stopped. `from_str` (json.hpp)
// turns it into a tessaron_error::Error holding a `JsonError` with line and
// column. A codec fails only through the `fail_*` members, so that the message
// and its position follow the same rules everywhere:
//   - `fail_here`: the failure belongs to what was just read (a value of the
//     wrong kind, an unknown name) and is placed at the current offset;
//   - `fail_custom`: a failure of the value as a whole found after reading it
//     (a malformed hash text); it gets the position where the enclosing record,
//     list or map ends (after its closing bracket when only whitespace stands
//     before it).
//
// Content mode: a tagged object is first scanned for its tag, then its other
// members are read again as the alternative's fields. Failures of that second
// reading carry no position (line 0, column 0), and a record given as an array
// with more elements than fields fails with an "invalid length" message
// instead of "trailing characters"; `content_mode()` tells codecs which
// reading they are in.
//
// Thread rule: a Reader belongs to one thread; the buffer must outlive it and
// every view it handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tessaron_json/uint128.hpp"

namespace tessaron_json {

// What a reader throws. Only `from_str` and the test support catch it.
class ReadFailure {
 public:
  ReadFailure(std::string message, bool positioned, std::size_t offset)
      : message_(std::move(message)), positioned_(positioned), offset_(offset) {}
  const std::string& message() const noexcept { return message_; }
  bool positioned() const noexcept { return positioned_; }
  std::size_t offset() const noexcept { return offset_; }
  void place(std::size_t offset) noexcept {
    positioned_ = true;
    offset_ = offset;
  }

 private:
  std::string message_;
  bool positioned_;
  std::size_t offset_;
};

// A number as read: the first of u64 (non-negative integer, and -0), i64
// (negative integer) and f64 (fraction, exponent, or an integer beyond 64
// bits) that holds it.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  // For an F64 written as an integer (no fraction, no exponent) that no
  // 64-bit type holds: its digits as written, so that an integer field can
  // report it as the out-of-range integer it is. Empty otherwise.
  std::string_view wide_integer;
};

// The kind of the next value, by its first byte.
enum class Peek : std::uint8_t { End, Null, True, False, Number, String, Array, Object, Other };

class Reader {
 public:
  explicit Reader(std::string_view text) noexcept : text_(text) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- position -------------------------------------------------------------
  std::string_view text() const noexcept { return text_; }
  std::size_t offset() const noexcept { return pos_; }
  // Skips whitespace and tells what comes next (nothing is consumed but the
  // whitespace).
  Peek peek();
  // After the top-level value: only whitespace may remain ("trailing characters").
  void finish();

  // ---- scalars --------------------------------------------------------------
  // Each reader skips whitespace first. A value of another kind fails with
  // "invalid type: <what was found>, expected <expected>" placed after that
  // value (strings, numbers, literals) or before it (arrays, objects).
  bool read_bool(std::string_view expected = "a boolean");
  // Consumes a null and returns true, or returns false when the next value is
  // not null (nothing consumed).
  bool read_null_if_present();
  // Integers of every width: a fraction or exponent fails as "invalid type:
  // floating point `x`", a value outside the type's range (also one beyond 64
  // bits, shown with its digits as written) as "invalid value: integer `n`,
  // expected <expected>". `expected` defaults to "u8".."i64".
  std::uint64_t read_u64(std::string_view expected = "u64");
  std::int64_t read_i64(std::string_view expected = "i64");
  template <class Int>
    requires std::is_integral_v<Int> && (!std::is_same_v<Int, bool>)
  Int read_integer(std::string_view expected = integer_name<Int>());
  uint128 read_u128(std::string_view expected = "u128");
  double read_f64(std::string_view expected = "f64");
  // Any number (as `Number`); other values fail with the expectation given.
  Number read_number(std::string_view expected);
  // A string with its escapes resolved. The view stays valid until the next
  // string is read.
  std::string_view read_str(std::string_view expected = "a string");
  // A string that must stand in the buffer as it is: one with escapes fails
  // with "invalid type: string \"...\", expected <expected>".
  std::string_view read_borrowed_str(std::string_view expected = "a borrowed string");

  // ---- arrays and objects ---------------------------------------------------
  // Opens an array; anything else fails as invalid type. Then call
  // `next_element` before each element; it returns false at the closing
  // bracket (not yet consumed), after which `end_array` consumes it.
  void begin_array(std::string_view expected = "a sequence");
  bool next_element();
  void end_array();
  // Opens an object; then `next_key` gives each key (decoded; valid until the
  // next string is read), or returns false at the closing brace, which
  // `end_object` consumes. After a key, `colon` comes before the value.
  void begin_object(std::string_view expected = "a map");
  bool next_key(std::string_view& key);
  // After next_key: consumes the colon before the member's value.
  void colon();
  void end_object();
  // The nesting checks of begin_array/begin_object for codecs that open the
  // bracket themselves after peek().
  void enter_nesting();
  void leave_nesting() noexcept { ++remaining_depth_; }
  // Reads the next value and drops it, checking its syntax.
  void skip_value();

  // ---- failures -------------------------------------------------------------
  [[noreturn]] void fail_here(std::string message) const;
  [[noreturn]] void fail_custom(std::string message) const;
  // A failure placed just after the next byte (a syntax fault found by
  // looking at it, such as "expected value").
  [[noreturn]] void fail_peek(std::string message) const;
  // "invalid type: <description of the next value>, expected <expected>",
  // consuming a scalar value first; see above for the position.
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  // "unknown variant `x`, expected one of `a`, `b`, ..." (or "`a` or `b`" for
  // two names, "`a`" for one), placed at the current offset.
  [[noreturn]] void fail_unknown_variant(std::string_view found, const std::string_view* names,
                                         std::size_t count) const;
  static std::string unknown_variant_text(std::string_view found, const std::string_view* names,
                                          std::size_t count);
  // "invalid length N, expected <expected>" without position.
  [[noreturn]] void fail_invalid_length(std::size_t length, std::string_view expected) const;

  // ---- positions of failures without one --------------------------------------
  // Places a failure that has no position yet as a record, list or map does
  // when a failure leaves it: whitespace is skipped, a following `closer` is
  // consumed, and the failure gets the offset reached. In content mode the
  // failure is left without position.
  void place_failure(ReadFailure& failure, char closer);

  // ---- content mode ---------------------------------------------------------
  bool content_mode() const noexcept { return content_depth_ > 0; }
  void set_offset(std::size_t offset) noexcept { pos_ = offset; }
  void enter_content_mode() noexcept { ++content_depth_; }
  void leave_content_mode() noexcept { --content_depth_; }
  // Skips a value the way a tagged object's members are kept for the second
  // reading: every string is checked as UTF-8 and every number must be in
  // range, as if the value were read.
  void skip_value_fully();

  // The default expectation text of an integer type ("u8", "i32", ...).
  template <class Int>
  static constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<Int>;
    switch (sizeof(Int)) {
      case 1: return s ? "i8" : "u8";
      case 2: return s ? "i16" : "u16";
      case 4: return s ? "i32" : "u32";
      default: return s ? "i64" : "u64";
    }
  }

  // Maximum nesting of arrays and objects.
  static constexpr int kMaxDepth = 128;

 private:
  [[noreturn]] void fail_at(std::string message, std::size_t offset) const;
  int skip_ws() noexcept;
  void parse_ident(const char* rest);
  // `convert`: false for a skipped number, which only has to follow the grammar.
  template <bool convert>
  Number parse_number(bool negative);
  // The string after its opening quote. `decode`: resolve escapes (into
  // scratch_ when there are any) and check the text as UTF-8; otherwise only
  // check the syntax. (Both defined and used in reader.cpp only.)
  template <bool decode>
  std::string_view scan_string(bool& borrowed);
  std::string_view parse_string(bool& borrowed);
  // Whether only whitespace stands between the offset and a preceding `open`.
  bool follows(char open) const noexcept;
  // Before an object member: false at the closing brace (not consumed),
  // otherwise true with the key's opening quote consumed.
  bool next_member();
  void skip_string(bool check_utf8);
  void skip_value_impl(bool fully);
  std::uint32_t parse_hex4();
  void fail_value_kind_invalid_type(std::string_view expected);
  [[noreturn]] void fail_number_invalid_type(const Number& n, std::string_view expected);
  [[noreturn]] void fail_int_out_of_range(const Number& n, std::string_view expected);

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kMaxDepth;
  int content_depth_ = 0;
  std::string scratch_;
};

template <class Int>
  requires std::is_integral_v<Int> && (!std::is_same_v<Int, bool>)
Int Reader::read_integer(std::string_view expected) {
  if constexpr (std::is_signed_v<Int>) {
    if constexpr (sizeof(Int) == 8) {
      return read_i64(expected);
    } else {
      const Number n = read_number(expected);
      if (n.kind == Number::Kind::F64) fail_number_invalid_type(n, expected);
      if (n.kind == Number::Kind::U64) {
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) fail_int_out_of_range(n, expected);
        return static_cast<Int>(n.u);
      }
      if (n.i < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) fail_int_out_of_range(n, expected);
      return static_cast<Int>(n.i);
    }
  } else {
    if constexpr (sizeof(Int) == 8) {
      return static_cast<Int>(read_u64(expected));
    } else {
      const Number n = read_number(expected);
      if (n.kind == Number::Kind::F64) fail_number_invalid_type(n, expected);
      if (n.kind == Number::Kind::I64 || n.u > std::numeric_limits<Int>::max()) fail_int_out_of_range(n, expected);
      return static_cast<Int>(n.u);
    }
  }
}

}  // namespace tessaron_json
