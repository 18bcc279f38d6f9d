/*
 * Pairs a shared, immutable Failure with a side block of captured frames and cached texts. Raw
 * frames are taken at construction if capture is on; what() and backtrace() render into the block
 * on first use, and debug() joins the failure's own form with the backtrace. A failure may hold
 * another Error as its cause, so errors form a chain that ends at a null cause. The io_error
 * functions turn errno values and system exceptions into IoFailure, where a stored OS code decides
 * the printed form.
 */
#include "tessaron_error/failure.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "tessaron_error/debug_text.hpp"

namespace tessaron_error {
namespace {

// Relaxed order is enough: the flag publishes no other data, so a thread that sees a change late
// merely captures, or skips, a few more errors.
std::atomic<bool> g_capture{false};

// The frames of the capture itself (the Error constructor and what it
// inlined) say nothing about where the error was made: leave them out.
bool is_capture_frame(const std::string& name) {
  return name.find("boost::stacktrace::") != std::string::npos ||
         name.find("std::_Optional") != std::string::npos ||
         name.find("std::optional<boost::stacktrace") != std::string::npos ||
         name.find("tessaron_error::Error::Error") != std::string::npos;
}

// One line per frame, numbered from 0: " 0# function at file:line".
std::string render_frames(const boost::stacktrace::stacktrace& frames) {
  // Only the leading run is dropped; a matching name further down stays. Numbering restarts after
  // it: with first = 3, frame 3 prints as " 0#" and frame 13 as "10#".
  std::size_t first = 0;
  while (first < frames.size() && is_capture_frame(frames[first].name())) ++first;
  std::string out;
  for (std::size_t i = first; i < frames.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += fmt::format("{:2}# {}", i - first, boost::stacktrace::to_string(frames[i]));
  }
  return out;
}

}  // namespace

void set_backtrace_capture(bool enabled) noexcept { g_capture.store(enabled, std::memory_order_relaxed); }
bool backtrace_capture_enabled() noexcept { return g_capture.load(std::memory_order_relaxed); }

// Frames are captured when the error is made (cheap) and turned into text only
// when somebody reads them (expensive).
struct Error::Extra {
  // Empty when capture was off at construction; switching it on later adds nothing to existing
  // errors.
  std::optional<boost::stacktrace::stacktrace> frames;
  std::once_flag backtrace_once;
  std::string backtrace_text;
  std::once_flag what_once;
  std::string what_text;
};

Error::Error(std::shared_ptr<const Failure> failure)
    : failure_(std::move(failure)), extra_(std::make_shared<Extra>()) {
  // Skips one frame and sets no depth limit. Inlining changes how many capture frames remain, so
  // render_frames drops the rest by name.
  if (backtrace_capture_enabled()) extra_->frames.emplace(1, static_cast<std::size_t>(-1));
}

// A backtrace supplied by the failure wins over the captured frames. The returned reference points
// into shared state, so it must not outlive the Error that keeps that state alive.
const std::string& Error::backtrace() const noexcept {
  if (const std::string* own = failure_->own_backtrace()) return *own;
  std::call_once(extra_->backtrace_once, [this] {
    if (extra_->frames && !extra_->frames->empty()) {
      try {
        extra_->backtrace_text = render_frames(*extra_->frames);
      } catch (...) {
        // An exception must not leave this noexcept function. Swallowing it also completes the
        // once flag, so the empty text is final and debug() omits the section.
        extra_->backtrace_text.clear();
      }
    }
  });
  return extra_->backtrace_text;
}

std::string Error::debug() const {
  std::string text = failure_->debug();
  const std::string& bt = backtrace();
  if (!bt.empty()) {
    text += "\n\n";
    text += bt;
  }
  return text;
}

const char* Error::what() const noexcept {
  std::call_once(extra_->what_once, [this] {
    try {
      // display() returns a temporary, so its text is stored here to keep the returned pointer
      // valid after the call.
      extra_->what_text = failure_->display();
    } catch (...) {
      extra_->what_text = "<unprintable error>";
    }
  });
  return extra_->what_text.c_str();
}

ForeignFailure::ForeignFailure(std::string name, std::string display, std::string debug,
                               std::optional<Error> cause)
    : name_(std::move(name)), display_(std::move(display)), debug_(std::move(debug)) {
  if (cause) cause_ = std::make_shared<const Error>(std::move(*cause));
}

const Error* ForeignFailure::cause() const { return cause_.get(); }

// InvalidData, UnexpectedEof and WriteZero never come from here, only from the constructor that
// takes a kind. Codes such as ENOSPC become Other, but the raw number is kept for finer sorting.
// On Linux EAGAIN equals EWOULDBLOCK and so gives WouldBlock.
IoFailure::Kind IoFailure::kind_of(int os_error) noexcept {
  switch (os_error) {
    case ENOENT: return Kind::NotFound;
    case EACCES:
    case EPERM: return Kind::PermissionDenied;
    case EEXIST: return Kind::AlreadyExists;
    case EWOULDBLOCK: return Kind::WouldBlock;
    case EINVAL: return Kind::InvalidInput;
    case EINTR: return Kind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return Kind::Unsupported;
    default: return Kind::Other;
  }
}

namespace {

std::string_view kind_text(IoFailure::Kind kind) {
  switch (kind) {
    case IoFailure::Kind::NotFound: return "NotFound";
    case IoFailure::Kind::PermissionDenied: return "PermissionDenied";
    case IoFailure::Kind::AlreadyExists: return "AlreadyExists";
    case IoFailure::Kind::WouldBlock: return "WouldBlock";
    case IoFailure::Kind::InvalidInput: return "InvalidInput";
    case IoFailure::Kind::InvalidData: return "InvalidData";
    case IoFailure::Kind::UnexpectedEof: return "UnexpectedEof";
    case IoFailure::Kind::WriteZero: return "WriteZero";
    case IoFailure::Kind::Interrupted: return "Interrupted";
    case IoFailure::Kind::Unsupported: return "Unsupported";
    case IoFailure::Kind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators.
  return "Other";
}

std::string os_text(int os_error) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(os_error, buf, sizeof buf);
  return text ? std::string(text) : fmt::format("Unknown error {}", os_error);
}

}  // namespace

IoFailure::IoFailure(int os_error)
    : os_error_(os_error), kind_(kind_of(os_error)), message_(os_text(os_error)) {}

IoFailure::IoFailure(Kind kind, std::string message, std::optional<Error> cause)
    : kind_(kind), message_(std::move(message)) {
  if (cause) cause_ = std::make_shared<const Error>(std::move(*cause));
}

std::string IoFailure::display() const {
  // Tests whether a code is present, not its value. ENOENT (2) gives "No such file or directory
  // (os error 2)".
  if (os_error_) return fmt::format("{} (os error {})", message_, *os_error_);
  return message_;
}

std::string IoFailure::debug() const {
  if (os_error_) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os_error_, kind_text(kind_),
                       debug_text::quote(message_));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", kind_text(kind_), debug_text::quote(message_));
}

Error io_error(int os_error) { return Error(IoFailure(os_error)); }
// Call it straight after the failing call, since any library call in between may overwrite errno.
Error last_os_error() { return io_error(errno); }

Error io_error(const std::system_error& e) {
  const std::error_category& category = e.code().category();
  // Only these categories carry errno numbers. A std::ios_base::failure may hold code 1 of the
  // iostream category, which would otherwise read as EPERM; such errors keep their text and no OS
  // code.
  if (category == std::generic_category() || category == std::system_category()) {
    return io_error(e.code().value());
  }
  return Error(IoFailure(IoFailure::Kind::Other, e.what()));
}

}  // namespace tessaron_error
