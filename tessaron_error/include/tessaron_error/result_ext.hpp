// Path-annotated failures.
//
// Every file operation whose failure should name its file runs through
// `with_path`: the failure then reads "[" op "] " path ": " cause, and keeps
// the failure it wraps as its cause. `op` is the label of the calling place,
// its module path and a line ("tessaron::util::json_utils:27").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "tessaron_error/failure.hpp"

namespace tessaron_error {

// The failure made by `with_path`. Display: the context text alone. Debug: the
// cause's debug text, a blank line, then the context text. It reports the
// cause's backtrace as its own.
class TextContext final : public Failure {
 public:
  TextContext(std::string context, Error cause);
  std::string display() const override { return context_; }
  std::string debug() const override;
  std::string_view name() const override { return "tessaron_error::result_ext::TextContext"; }
  const Error* cause() const override { return &cause_; }
  const std::string* own_backtrace() const override { return &cause_.backtrace(); }

  const std::string& context() const noexcept { return context_; }

 private:
  std::string context_;
  Error cause_;
};

// The annotated error for a failure `cause` of operation `op` on `path`.
// Invalid UTF-8 in the path shows as U+FFFD.
Error annotate(Error cause, std::string_view op, const std::filesystem::path& path);

// Runs `fn`; a success passes through unchanged (nothing is formatted), an
// `Error` is rethrown annotated. Any other exception passes untouched.
template <class Fn>
decltype(auto) with_path(std::string_view op, const std::filesystem::path& path, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (const Error& e) {
    throw annotate(e, op, path);
  }
}

// The one helper for an OS failure with the path it failed on: throws
// "[" op "] " path ": " and the OS text, around the `IoFailure` of
// `os_error` (typically errno). Code that calls the OS itself uses this;
// code that calls a function throwing the plain failure (the file-system
// seam, fs/file_system.hpp) wraps the call in `with_path` instead.
[[noreturn]] void throw_io_with_path(int os_error, std::string_view op,
                                     const std::filesystem::path& path);

}  // namespace tessaron_error
