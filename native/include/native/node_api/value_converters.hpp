// Conversions between native values and JavaScript values.
//
// `MakeValue` makes a JavaScript value on the calling thread's environment
// (which must be initialized); a failed host call gives an empty Value.
// `NativeValue<T>` reads a JavaScript value as T: empty when the thread has
// no initialized environment, the value is null, the call is off the
// environment's thread, the JavaScript type differs, or the host call fails.
// The wrapper types and Callback always convert (to a wrapper that may hold
// nothing).
//
// Thread rule: the environment's JavaScript thread.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <string>

#include "native/core/optional.hpp"
#include "native/node_api/callback.hpp"
#include "native/node_api/value.hpp"

namespace corvane::node_api {

Value MakeValue(napi_value value);
Value MakeValue(const Value& value);
Value MakeValue(double value);
Value MakeValue(std::int32_t value);
Value MakeValue(std::uint32_t value);
Value MakeValue(bool value);
// The text ends at its first NUL byte.
Value MakeValue(const std::string& value);
Value MakeValue(const char* value);
Value MakeValue(napi_callback function);

template <>
Optional<Value> NativeValue<Value>(napi_value value);
template <>
Optional<Object> NativeValue<Object>(napi_value value);
template <>
Optional<Array> NativeValue<Array>(napi_value value);
template <>
Optional<Function> NativeValue<Function>(napi_value value);
template <>
Optional<Callback> NativeValue<Callback>(napi_value value);
template <>
Optional<double> NativeValue<double>(napi_value value);
template <>
Optional<std::int32_t> NativeValue<std::int32_t>(napi_value value);
template <>
Optional<std::uint32_t> NativeValue<std::uint32_t>(napi_value value);
template <>
Optional<bool> NativeValue<bool>(napi_value value);
// Every byte of the string's UTF-8 form, NUL bytes included.
template <>
Optional<std::string> NativeValue<std::string>(napi_value value);

}  // namespace corvane::node_api
