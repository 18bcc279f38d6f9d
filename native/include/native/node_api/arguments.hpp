// The argument reader of a native method: checks the count and the types of
// the arguments against the expected types, and throws the fixed texts into
// JavaScript (unless an exception is already pending):
//   "Invalid argument count: expected N; received M"
//   "Invalid argument at index I: type mismatch"
// A string slot must hold a string; a Callback slot takes any value (one
// that is not a function makes an empty Callback); any other type must
// convert with NativeValue.
//
// Thread rule: the environment's JavaScript thread, inside the host's call.
#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "native/node_api/callback.hpp"
#include "native/node_api/environment.hpp"
#include "native/node_api/value.hpp"
#include "native/node_api/value_converters.hpp"

namespace corvane::node_api {

template <class... Types>
class Arguments {
  static constexpr std::size_t N = sizeof...(Types);

 public:
  Arguments(napi_env /*host*/, napi_callback_info info) : info_(info) {
    std::size_t count = 0;
    if (napi_get_cb_info(env_, info_, &count, nullptr, nullptr, nullptr) != napi_ok) {
      env_.ThrowLastError();
      return;
    }
    if (count > N) {
      ThrowCount(count);
      return;
    }
    std::size_t capacity = count;  // slots past the count given stay null
    if (napi_get_cb_info(env_, info_, &capacity, arguments_.data(), &invoker_, &data_) != napi_ok) {
      env_.ThrowLastError();
      return;
    }
    valid_ = Validate(std::index_sequence_for<Types...>{});
  }

  explicit operator bool() const noexcept { return valid_; }

  // Every argument converted, in index order. Requires: valid.
  std::tuple<Types...> GetAll() const { return GetAll(std::index_sequence_for<Types...>{}); }

  template <std::size_t I>
  std::tuple_element_t<I, std::tuple<Types...>> Get() const {
    using T = std::tuple_element_t<I, std::tuple<Types...>>;
    return NativeValue<T>(arguments_[I]).value_or(T());
  }

  napi_value invoker() const noexcept { return invoker_; }
  void* data() const noexcept { return data_; }

 private:
  template <std::size_t... I>
  bool Validate(std::index_sequence<I...>) {
    return (ValidateArgument<I>() && ...);
  }

  template <std::size_t I>
  bool ValidateArgument() {
    using T = std::tuple_element_t<I, std::tuple<Types...>>;
    // Slots fill from the front: the first empty one is the count given.
    if (arguments_[I] == nullptr) {
      ThrowCount(I);
      return false;
    }
    if constexpr (std::is_same_v<T, Callback>) {
      return true;
    } else {
      if (NativeValue<T>(arguments_[I])) return true;
      env_.Throw("Invalid argument at index ", I, ": type mismatch");
      return false;
    }
  }

  template <std::size_t... I>
  std::tuple<Types...> GetAll(std::index_sequence<I...>) const {
    return std::tuple<Types...>(Get<I>()...);
  }

  void ThrowCount(std::size_t received) const {
    env_.Throw("Invalid argument count: expected ", N, "; received ", received);
  }

  Environment env_;
  napi_callback_info info_ = nullptr;
  bool valid_ = false;
  std::array<napi_value, N> arguments_{};
  napi_value invoker_ = nullptr;
  void* data_ = nullptr;
};

}  // namespace corvane::node_api
