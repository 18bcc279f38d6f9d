// Typed wrappers of JavaScript values. Each remembers the Environment of the
// thread that made it; every check or host call happens only on that
// environment's initialized thread. Off that thread a wrapper is empty and
// an operation answers with an empty result, never with a host call.
//
// The checking constructors of Object, Array and Function leave the wrapper
// empty when the value is not of their type.
//
// Thread rule: made, read and dropped on the environment's JavaScript thread
// (nothing here may cross threads; see Callback for that).
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "native/core/optional.hpp"
#include "native/node_api/environment.hpp"

namespace corvane::node_api {

template <class T>
Optional<T> NativeValue(napi_value value);

class Value {
 public:
  Value() = default;
  Value(napi_value value) : value_(value) {}  // NOLINT: implicit by design
  Value(Environment env, napi_value value) : env_(std::move(env)), value_(value) {}

  explicit operator bool() const noexcept { return value_ != nullptr; }
  operator napi_value() const noexcept { return value_; }  // NOLINT: implicit by design
  const Environment& env() const noexcept { return env_; }
  napi_value value() const noexcept { return value_; }
  // The JavaScript type; empty off the thread or for an empty wrapper.
  Optional<napi_valuetype> type() const;

  template <class T>
  Optional<T> ToNative() const {
    return NativeValue<T>(value_);
  }

 protected:
  // Whether host calls on this value may be made from the calling thread.
  bool Usable() const noexcept { return value_ != nullptr && env_.IsOnThread(); }

  Environment env_;
  napi_value value_ = nullptr;
};

class Array;

class Object : public Value {
 public:
  Object() = default;
  // Holds `value` only when its type is object (not a function, not null).
  Object(napi_value value);  // NOLINT: implicit by design

  bool Has(const char* name) const;
  Array propertyNames() const;
  Array ownPropertyNames() const;
  bool Set(const char* name, const Value& value) const;
};

class Array : public Value {
 public:
  Array() = default;
  // Holds `value` only when it is an array whose length can be read.
  Array(napi_value value);  // NOLINT: implicit by design

  std::uint32_t length() const noexcept { return length_; }

 private:
  std::uint32_t length_ = 0;
};

class Function : public Value {
 public:
  Function() = default;
  // Holds `value` only when its type is function.
  Function(napi_value value);  // NOLINT: implicit by design

  // Calls the function with the global object as receiver inside an async
  // context named "callback". The result, or `undefined` when the function
  // is empty or the call failed (an exception it threw stays pending).
  Value Call(std::size_t argc, const napi_value* argv) const;
};

// Values on the calling thread's environment (which must be initialized).
Value Null();
Value Undefined();
Value Global();
Array MakeArray(std::uint32_t length);
Object MakeObject();

}  // namespace corvane::node_api
