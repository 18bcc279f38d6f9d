/*
 * Wraps an error in a context line such as "[open] /a: No such file or directory (os error 2)" and
 * keeps the original as cause.
 */
#include "tessaron_error/result_ext.hpp"

#include "tessaron_error/debug_text.hpp"

namespace tessaron_error {

TextContext::TextContext(std::string context, Error cause)
    : context_(std::move(context)), cause_(std::move(cause)) {}

std::string TextContext::debug() const { return cause_.debug() + "\n\n" + context_; }

Error annotate(Error cause, std::string_view op, const std::filesystem::path& path) {
  std::string text;
  text.reserve(op.size() + path.native().size() + 64);
  text += '[';
  text += op;
  text += "] ";
  text += debug_text::lossy_utf8(path.native());
  text += ": ";
  // Read the cause's text before the move below empties it.
  text += cause.display();
  return Error(TextContext(std::move(text), std::move(cause)));
}

void throw_io_with_path(int os_error, std::string_view op, const std::filesystem::path& path) {
  throw annotate(io_error(os_error), op, path);
}

}  // namespace tessaron_error
