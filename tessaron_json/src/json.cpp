#include "tessaron_json/json.hpp"

namespace tessaron_json {

tessaron_error::Error to_error(const ReadFailure& failure, std::string_view text) {
  if (!failure.positioned()) return tessaron_error::Error(JsonError(failure.message(), 0, 0));
  // Line counted from 1; column: bytes of that line before the offset.
  const std::size_t offset = std::min(failure.offset(), text.size());
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return tessaron_error::Error(JsonError(failure.message(), line, offset - line_start));
}

}  // namespace tessaron_json
