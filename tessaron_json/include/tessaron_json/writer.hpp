// The JSON writer: builds one text in memory, compact or pretty.
//
// Compact: no whitespace at all ("," and ":" as separators).
// Pretty: each object member and array element on a line of its own, indented
// by two spaces per level of nesting, ": " between key and value, "{}" and "[]"
// for empty containers, no line break after the last closing bracket. A pretty
// writer may start at a nesting depth, for a value that is placed inside a
// larger pretty text: its first line is not indented, its inner lines are
// indented as if it stood that many levels deep.
//
// Strings: `"` and `\` escaped, \b \f \n \r \t by their short escapes, other
// control characters as \u00XX (lower-case hex), everything else as it is
// (non-ASCII stays UTF-8). Numbers: integers in decimal, floating-point values
// in the shortest form that reads back to the same value (100000.0, 1e+16,
// 1.5e-05); a value that is not finite is written as null.
//
// Failures: a string that is not valid UTF-8 cannot be written as JSON; the
// writer throws tessaron_error::Error holding a JsonError (line 0) saying so.
// The text written so far is kept: finish() or take() still deliver it.
//
// Memory: the text is formatted into a block of at most 256 KiB that stays in
// the processor's cache, and each full block is appended to the output string
// (the sink). A sink that must hold more than 1 MiB is given room for at least
// 64 MiB at once (doubled when full), from a mapping of its own with a hint
// for huge pages: touching fresh memory page by page costs more than
// formatting the text on a virtual machine with costly page faults, growing a
// contiguous text copies it, and room never touched costs address space only.
// So a large text comes back in a string whose capacity may far exceed its
// size. A sink that already has the room (a string reused for repeated
// writes) is written without any allocation.
//
// Thread rule: one thread per Writer; a sink given to the constructor belongs
// to the writer until finish().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "tessaron_json/uint128.hpp"

namespace tessaron_json {

class Writer {
 public:
  // Writes into a string of its own, handed out by take().
  explicit Writer(bool pretty = false, int initial_depth = 0);
  // Writes into `sink`, whose content is replaced (its capacity is reused).
  // The text reaches `sink` completely once finish() has run.
  explicit Writer(std::string& sink, bool pretty = false, int initial_depth = 0);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void null() {
    before_value();
    put("null");
  }
  void boolean(bool value) {
    before_value();
    put(value ? std::string_view("true") : std::string_view("false"));
  }
  template <class Int>
    requires std::is_integral_v<Int> && (!std::is_same_v<Int, bool>)
  void integer(Int value) {
    if constexpr (std::is_signed_v<Int>) {
      signed_integer(static_cast<std::int64_t>(value));
    } else {
      unsigned_integer(static_cast<std::uint64_t>(value));
    }
  }
  void unsigned_integer(std::uint64_t value) {
    before_value();
    ensure(kMaxDigits);
    cur_ = write_decimal(cur_, value);
  }
  void signed_integer(std::int64_t value) {
    before_value();
    ensure(kMaxDigits + 1);
    std::uint64_t magnitude = static_cast<std::uint64_t>(value);
    if (value < 0) {
      *cur_++ = '-';
      magnitude = ~magnitude + 1;
    }
    cur_ = write_decimal(cur_, magnitude);
  }
  void u128(uint128 value);
  void number(double value);
  void string(std::string_view value) {
    before_value();
    write_escaped(value);
  }
  // Writes a string of `size` bytes that `fill(char* dest)` stores in place,
  // for texts a codec makes itself (a hash in hexadecimal). Requires: the
  // bytes need no escaping (printable ASCII other than `"` and `\`); they are
  // not checked.
  template <class Fill>
  void unescaped_string(std::size_t size, Fill&& fill) {
    before_value();
    ensure(size + 2);
    *cur_++ = '"';
    fill(cur_);
    cur_ += size;
    *cur_++ = '"';
  }
  // Writes `json` as one value, unchecked (it must be a complete JSON value in
  // the writer's layout).
  void raw_value(std::string_view json) {
    before_value();
    put(json);
  }

  void begin_object() {
    before_value();
    put('{');
    open();
  }
  void key(std::string_view key);
  // A key that needs no escaping (a record's field name).
  void field_key(std::string_view name);
  // A record's field key prepared once per record type: `prepared` is
  // `,"name":` (comma, quoted name, colon); the comma is left out before the
  // first member. Requires: the name needs no escaping.
  void prepared_key(std::string_view prepared) {
    if (pretty_) {
      pretty_prepared_key(prepared);
      return;
    }
    const std::size_t skip = slot_ == Slot::More ? 0 : 1;
    slot_ = Slot::AfterKey;
    put(prepared.substr(skip));
  }
  void end_object() { close('}'); }
  void begin_array() {
    before_value();
    put('[');
    open();
  }
  void end_array() { close(']'); }

  bool pretty() const noexcept { return pretty_; }
  // Moves what is still in the block to the sink. The writer may go on
  // writing afterwards.
  void finish();
  // finish(), then the whole text; the writer is empty afterwards. Meant for a
  // writer with a string of its own (with a sink given, the sink is emptied).
  std::string take();

  // The digits of `value` in decimal at `dest` (at most 20); returns the end.
  static char* write_decimal(char* dest, std::uint64_t value) noexcept;

 private:
  static constexpr std::size_t kMaxDigits = 20;
  // Where the next item goes: the first in its container, a later one (after
  // a comma), or a value right after its key (also the top-level value).
  enum class Slot : std::uint8_t { First, More, AfterKey };

  void before_value() {
    const Slot slot = slot_;
    slot_ = Slot::More;
    if (slot == Slot::AfterKey) return;
    if (slot == Slot::More) put(',');
    if (pretty_) newline_indent(depth_);
  }
  void open() {
    ++depth_;
    slot_ = Slot::First;
  }
  void close(char bracket) {
    const bool empty = slot_ == Slot::First;
    --depth_;
    slot_ = Slot::More;
    if (pretty_ && !empty) newline_indent(depth_);
    put(bracket);
  }
  void pretty_prepared_key(std::string_view prepared);
  void newline_indent(std::size_t level);
  void write_escaped(std::string_view value);
  void write_escaped_from(std::string_view value, std::size_t done, bool high);
  static void check_text(std::string_view value);
  // Makes room for `bytes` more bytes at `cur_`.
  void ensure(std::size_t bytes) {
    if (static_cast<std::size_t>(end_ - cur_) < bytes) make_room(bytes);
  }
  void make_room(std::size_t bytes);
  void append_to_sink(const char* data, std::size_t size);
  void put(char c) {
    ensure(1);
    *cur_++ = c;
  }
  void put(std::string_view text) {
    ensure(text.size());
    std::memcpy(cur_, text.data(), text.size());
    cur_ += text.size();
  }

  std::string own_;
  std::string* sink_;
  // The block being formatted: [block_, cur_) is written, [cur_, end_) free.
  std::unique_ptr<char[]> block_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  bool pretty_;
  Slot slot_ = Slot::AfterKey;
  int initial_depth_;
  // Containers open.
  std::size_t depth_ = 0;
};

// The shortest text of a finite double that reads back to it, in the layout of
// the writer (100000.0, 1e+16, 1.5e-05, -0.0).
std::string format_double(double value);

}  // namespace tessaron_json
