// The failure of the JSON reader (and of the writer, for a value that cannot be
// written as JSON).
//
// A reader failure names what went wrong and where reading stopped: the line
// (counted from 1) and the column (the number of bytes of that line read so
// far). A failure found while reading a value that had already been taken
// apart (the members of a tagged object, read after its tag was found) has no
// position: line and column are both 0, and the display text is the message
// alone.
//
// Thread rule: immutable after construction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessaron_error/failure.hpp"

namespace tessaron_json {

class JsonError final : public tessaron_error::Failure {
 public:
  JsonError(std::string message, std::uint64_t line, std::uint64_t column);

  // "MESSAGE at line L column C", or MESSAGE alone when the line is 0.
  std::string display() const override;
  // Error("MESSAGE", line: L, column: C), the message in its quoted debug form.
  std::string debug() const override;
  std::string_view name() const override { return "tessaron_json::JsonError"; }

  const std::string& message() const noexcept { return message_; }
  std::uint64_t line() const noexcept { return line_; }
  std::uint64_t column() const noexcept { return column_; }

 private:
  std::string message_;
  std::uint64_t line_;
  std::uint64_t column_;
};

}  // namespace tessaron_json
