// `OperationResult<T>`: how an operation ended, as its exit event carries it:
// success holding a T, or the failure.
//
// `UpdateExitEvent` carries an `OperationResult<Manifest>` (the build now
// installed), `UninstallExitEvent` and `CancelExitEvent` an `ExitResult`
// (success without a value). A failure of kind `Interrupted` means the
// operation was paused or cancelled.
//
// Text form: Ok(<T's text form>), Ok(()) for an `ExitResult`, or Err(<the
// error's debug text>).
//
// Thread rule: a plain value; it owns its T, and the error it holds may be
// read from any thread.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

#include "tessaron_error/failure.hpp"
#include "tessaron_json/codec.hpp"

namespace tessaron::message {

template <class T>
class OperationResult {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): an operation returns its value
  OperationResult(T value) : outcome_(std::in_place_index<0>, std::move(value)) {}
  // NOLINTNEXTLINE(google-explicit-constructor): or its failure
  OperationResult(tessaron_error::Error error) : outcome_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return outcome_.index() == 0; }

  // Requires: ok().
  const T& value() const& {
    assert(ok());
    return *std::get_if<0>(&outcome_);
  }
  T& value() & {
    assert(ok());
    return *std::get_if<0>(&outcome_);
  }
  T&& value() && {
    assert(ok());
    return std::move(*std::get_if<0>(&outcome_));
  }

  // Requires: !ok().
  const tessaron_error::Error& error() const {
    assert(!ok());
    return *std::get_if<1>(&outcome_);
  }

 private:
  std::variant<T, tessaron_error::Error> outcome_;
};

// The result of an operation that ends without a value.
using ExitResult = OperationResult<std::monostate>;

// The successful `ExitResult`.
inline ExitResult exit_success() { return ExitResult(std::monostate{}); }

}  // namespace tessaron::message

template <class T>
struct tessaron_json::Codec<tessaron::message::OperationResult<T>> {
  static std::string debug(const tessaron::message::OperationResult<T>& result) {
    if (!result.ok()) return "Err(" + result.error().debug() + ")";
    if constexpr (std::is_same_v<T, std::monostate>) {
      return "Ok(())";
    } else {
      return "Ok(" + tessaron_json::Codec<T>::debug(result.value()) + ")";
    }
  }
};
