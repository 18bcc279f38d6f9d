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
// The text written so far is left as it is.
//
// Memory: a text is built in blocks and joined by take(). to_string (json.hpp)
// goes through text_of(): a text beyond 1 MiB is measured by a first run and
// written by a second run straight into a string of its exact size, so that
// its memory is touched once; a string of 32 MiB or more asks the kernel for
// huge pages (its own mapping; only a hint).
//
// Thread rule: one thread per Writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tessaron_json/uint128.hpp"

namespace tessaron_json {

class Writer {
 public:
  explicit Writer(bool pretty = false, int initial_depth = 0);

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
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void u128(uint128 value);
  void number(double value);
  void string(std::string_view value) {
    before_value();
    write_escaped(value);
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
    stack_.push_back('o');
  }
  void key(std::string_view key);
  // A key that needs no escaping (a record's field name).
  void field_key(std::string_view name) {
    char& top = stack_.back();
    const bool more = top == 'O';
    top = 'O';
    if (pretty_) {
      if (more) put(',');
      newline_indent(stack_.size());
    } else if (more) {
      put(',');
    }
    ensure(name.size() + 4);
    *cur_++ = '"';
    std::memcpy(cur_, name.data(), name.size());
    cur_ += name.size();
    *cur_++ = '"';
    *cur_++ = ':';
    if (pretty_) *cur_++ = ' ';
    after_key_ = true;
  }
  void end_object() { close('o', '}'); }
  void begin_array() {
    before_value();
    put('[');
    stack_.push_back('a');
  }
  void end_array() { close('a', ']'); }

  bool pretty() const noexcept { return pretty_; }
  // The whole text; the writer is empty afterwards.
  std::string take();

  // Writes a whole text with `write(Writer&)`. A text beyond 1 MiB is only
  // measured by the first run, then written by a second run straight into a
  // string of its exact size, so that the memory of a large text is touched
  // once. `write` must write the same text every time it is called.
  // The length of the text `write(Writer&)` writes, without building it.
  template <class Fn>
  static std::size_t measure(bool pretty, int initial_depth, Fn&& write) {
    Writer w(pretty, initial_depth);
    w.measuring_ = true;
    write(w);
    return w.measured_size();
  }

  template <class Fn>
  static std::string text_of(bool pretty, int initial_depth, Fn&& write) {
    Writer first(pretty, initial_depth);
    first.measure_past_block_ = true;
    write(first);
    if (!first.measuring_) return first.take();
    // Slack for the writer's up-front reservations (a number asks for 20
    // bytes before it knows its length); finish_fixed trims it.
    std::string out;
    prepare_exact(out, first.measured_size() + kFixedSlack);
    Writer second(pretty, initial_depth);
    second.use_fixed(out);
    write(second);
    second.finish_fixed(out);
    return out;
  }

 private:
  static constexpr std::size_t kFixedSlack = 32;
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!stack_.empty()) next_element();
  }
  void next_element();
  void close(char empty_mark, char bracket);
  void newline_indent(std::size_t level);
  void write_escaped(std::string_view value);
  static void check_text(std::string_view value);
  // Makes room for `bytes` more bytes at `cur_`.
  void ensure(std::size_t bytes) {
    if (static_cast<std::size_t>(end_ - cur_) < bytes) grow(bytes);
  }
  void grow(std::size_t bytes);
  void put(char c) {
    ensure(1);
    *cur_++ = c;
  }
  void put(std::string_view text) {
    ensure(text.size());
    std::memcpy(cur_, text.data(), text.size());
    cur_ += text.size();
  }

  // The text is built in blocks of uninitialized memory; a large text is kept
  // as a list of blocks and joined once by take(), so that it is not copied
  // again at every doubling of one buffer.
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size;
  };
  std::vector<Block> done_;
  std::size_t done_bytes_ = 0;
  std::unique_ptr<char[]> block_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  // Two-run writing (text_of): the first run switches to measuring past one
  // block, and then only counts; the second run writes into `fixed_`.
  bool measure_past_block_ = false;
  bool measuring_ = false;
  std::size_t measured_ = 0;
  char* fixed_ = nullptr;
  std::size_t measured_size() const noexcept {
    return measured_ + static_cast<std::size_t>(cur_ - block_.get());
  }
  // Sizes `out` to `bytes` (zero-filled), asking for huge pages when it is
  // large enough to be a mapping of its own.
  static void prepare_exact(std::string& out, std::size_t bytes);
  void use_fixed(std::string& out) noexcept;
  void finish_fixed(std::string& out);
  bool pretty_;
  int initial_depth_;
  // One entry per open container: 'a'/'o', upper case once it holds an item.
  std::vector<char> stack_;
  bool after_key_ = false;
};

// The shortest text of a finite double that reads back to it, in the layout of
// the writer (100000.0, 1e+16, 1.5e-05, -0.0).
std::string format_double(double value);

}  // namespace tessaron_json
