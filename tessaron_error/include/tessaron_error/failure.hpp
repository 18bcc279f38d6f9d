// The error value of the engine.
//
// Every failure travels as a C++ exception of the one type `Error`. An `Error`
// holds one failure (a `Failure`: a kind of `TessaronError`, a path annotation,
// an I/O failure of the OS, or another foreign failure such as SQLite or JSON),
// and a backtrace captured when the `Error` was made, if capture is switched on
// for the process. Failures may carry a cause, which is itself an `Error`, so an
// error forms a chain: outermost failure first.
//
// Any other exception that escapes code is a crash (see crash.hpp).
//
// Thread rule: an `Error` is immutable after construction; copies share the
// failure and the backtrace, and may be sent to and read from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace tessaron_error {

class Error;

// One link of an error chain.
class Failure {
 public:
  virtual ~Failure() = default;
  // The text shown to users and the host.
  virtual std::string display() const = 0;
  // The text shown in log lines and crash reports.
  virtual std::string debug() const = 0;
  // The failure's type name, as crash reports show it.
  virtual std::string_view name() const = 0;
  // The failure this one wraps, if any.
  virtual const Error* cause() const { return nullptr; }
  // A failure that reports a backtrace of its own (a path annotation reports
  // the one captured for its cause) overrides this.
  virtual const std::string* own_backtrace() const { return nullptr; }
};

// Switches backtrace capture on or off for the whole process. Off by default;
// the crash-report client switches it on. Never touches the environment.
void set_backtrace_capture(bool enabled) noexcept;
bool backtrace_capture_enabled() noexcept;

class Error : public std::exception {
 public:
  // Wraps a failure, capturing a backtrace now (when capture is on).
  template <class F>
    requires std::is_base_of_v<Failure, std::decay_t<F>>
  Error(F&& failure)  // NOLINT(google-explicit-constructor): raising a kind reads naturally
      : Error(std::shared_ptr<const Failure>(
            std::make_shared<std::decay_t<F>>(std::forward<F>(failure)))) {}
  explicit Error(std::shared_ptr<const Failure> failure);

  const Failure& failure() const noexcept { return *failure_; }
  // The failure as type T when the outermost failure is one, otherwise null.
  template <class T>
  const T* as() const noexcept {
    return dynamic_cast<const T*>(failure_.get());
  }
  const Error* cause() const { return failure_->cause(); }

  std::string display() const { return failure_->display(); }
  // The failure's debug text, then "\n\n" and the backtrace when one was captured.
  std::string debug() const;
  // The backtrace text captured with this error (empty when capture was off).
  const std::string& backtrace() const noexcept;

  // The display text; computed once.
  const char* what() const noexcept override;

 private:
  std::shared_ptr<const Failure> failure_;
  struct Extra;
  std::shared_ptr<Extra> extra_;  // backtrace and the cached `what` text
};

// Throws `e` as it stands (no new backtrace). A tiny helper that keeps the
// "throw an Error" idiom greppable.
[[noreturn]] inline void raise(Error e) { throw e; }

// A foreign failure with fixed texts: SQLite, JSON, HTTP and the like, where
// the message is all we have. `name` is the foreign type's name.
class ForeignFailure final : public Failure {
 public:
  ForeignFailure(std::string name, std::string display, std::string debug,
                 std::optional<Error> cause = std::nullopt);
  std::string display() const override { return display_; }
  std::string debug() const override { return debug_; }
  std::string_view name() const override { return name_; }
  const Error* cause() const override;

 private:
  std::string name_;
  std::string display_;
  std::string debug_;
  std::shared_ptr<const Error> cause_;
};

// An I/O failure of the operating system: an errno value and the text that says
// what failed. Display: the OS text with its number, as "No such file or
// directory (os error 2)"; debug: Os { code: 2, kind: NotFound, message: "..." }.
// A custom I/O failure (no OS number) has the kind it is given, a message, and
// optionally the failure it wraps as its cause.
class IoFailure final : public Failure {
 public:
  enum class Kind { NotFound, PermissionDenied, AlreadyExists, WouldBlock, InvalidInput,
                    InvalidData, UnexpectedEof, WriteZero, Interrupted, Unsupported, Other };

  explicit IoFailure(int os_error);
  IoFailure(Kind kind, std::string message, std::optional<Error> cause = std::nullopt);

  std::string display() const override;
  std::string debug() const override;
  std::string_view name() const override { return "tessaron_error::IoFailure"; }

  const Error* cause() const override { return cause_.get(); }

  Kind kind() const noexcept { return kind_; }
  std::optional<int> raw_os_error() const noexcept { return os_error_; }

  static Kind kind_of(int os_error) noexcept;

 private:
  std::optional<int> os_error_;
  Kind kind_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Convenience: an Error for the errno value, or for the current `errno`.
Error io_error(int os_error);
Error last_os_error();
// The I/O failure that a standard-library call reported as a system_error
// (a thread that could not start, say): its errno when it carries one,
// otherwise a custom failure with its text.
Error io_error(const std::system_error& e);

}  // namespace tessaron_error
