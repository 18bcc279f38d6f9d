// `ReplyFunction`: how a command is answered after `tessaron_command` has
// returned (the "RunLaunchSetup" command's progress and final replies).
//
// It wraps the host's command function with its user pointer (the wrapper is
// made by the C entry point) and takes the three texts in the engine's order:
// error, result, progress. A reply with a non-empty error or result is the
// final one; one with only a progress text is a progress reply. Texts not used
// are passed as "" (the wrapper hands them on as empty C strings, never NULL).
//
// Ownership: move-only. It travels inside a `RunLaunchSetupRequest` from the
// host's thread to the manager, and from there to the launch setup run. A
// reply function released without having been called never calls the host:
// a request still queued when the manager ends, or one whose sending failed,
// is simply dropped.
//
// Thread rule: may be called from any thread, including one other than the one
// that made it, and several times; calls must not overlap (its one holder at a
// time calls it). The wrapped function must not throw.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

namespace tessaron::message {

class ReplyFunction {
 public:
  using Function =
      std::function<void(std::string_view error, std::string_view result, std::string_view progress)>;

  // An empty reply function: calling it does nothing.
  ReplyFunction() = default;
  explicit ReplyFunction(Function function) : function_(std::move(function)) {}

  ReplyFunction(const ReplyFunction&) = delete;
  ReplyFunction& operator=(const ReplyFunction&) = delete;
  // The source is left empty.
  ReplyFunction(ReplyFunction&& other) noexcept : function_(std::exchange(other.function_, nullptr)) {}
  ReplyFunction& operator=(ReplyFunction&& other) noexcept {
    function_ = std::exchange(other.function_, nullptr);
    return *this;
  }

  // Hands the texts on; nothing when empty.
  void operator()(std::string_view error, std::string_view result, std::string_view progress) const {
    if (function_) function_(error, result, progress);
  }

  // True unless empty (made empty, or moved from).
  explicit operator bool() const noexcept { return static_cast<bool>(function_); }

 private:
  Function function_;
};

}  // namespace tessaron::message
