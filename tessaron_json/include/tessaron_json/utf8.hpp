// Strict UTF-8 checking of whole buffers (JSON files are taken as text only
// when they are valid UTF-8, without repair).
//
// Thread rule: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tessaron_error/failure.hpp"

namespace tessaron_json {

// Where and how a buffer stops being valid UTF-8.
struct Utf8ErrorInfo {
  // Bytes before the first invalid sequence.
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence (1 to 3), or nullopt when the buffer ends
  // inside a sequence that was valid so far.
  std::optional<std::size_t> error_len;
};

// The first fault of `bytes`, or nullopt when it is valid UTF-8 (surrogates
// and overlong forms are faults).
std::optional<Utf8ErrorInfo> check_utf8(std::string_view bytes) noexcept;

// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::string utf8_error_text(const Utf8ErrorInfo& info);

// The failure thrown by `require_utf8`. Display: the text above.
class Utf8Failure final : public tessaron_error::Failure {
 public:
  explicit Utf8Failure(Utf8ErrorInfo info) : info_(info) {}
  std::string display() const override { return utf8_error_text(info_); }
  std::string debug() const override;
  std::string_view name() const override { return "tessaron_json::Utf8Failure"; }
  const Utf8ErrorInfo& info() const noexcept { return info_; }

 private:
  Utf8ErrorInfo info_;
};

// Returns `bytes` unchanged as text.
// Throws: tessaron_error::Error holding a `Utf8Failure` when it is not valid UTF-8.
std::string_view require_utf8(std::string_view bytes);

// `bytes` with every invalid sequence replaced by U+FFFD (text that arrives
// from outside through C strings).
std::string lossy_utf8(std::string_view bytes);

}  // namespace tessaron_json
