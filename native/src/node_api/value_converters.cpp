#include "native/node_api/value_converters.hpp"

namespace corvane::node_api {
namespace {

// Makes a value with `make(env, &result)` on the calling thread's environment.
template <class Make>
Value Made(Make make) {
  Environment env;
  napi_value result = nullptr;
  if (!env.IsInitialized() || make(static_cast<napi_env>(env), &result) != napi_ok) result = nullptr;
  return Value(env, result);
}

// The environment to read `value` on, when reading may happen at all and
// its type is `expected`.
bool Readable(const Environment& env, napi_value value, napi_valuetype expected) {
  if (value == nullptr || !env.IsOnThread()) return false;
  napi_valuetype type = napi_undefined;
  return napi_typeof(env, value, &type) == napi_ok && type == expected;
}

template <class T, class Get>
Optional<T> Read(napi_value value, napi_valuetype expected, Get get) {
  Environment env;
  T result{};
  if (!Readable(env, value, expected) || get(static_cast<napi_env>(env), value, &result) != napi_ok) return {};
  return result;
}

}  // namespace

Value MakeValue(napi_value value) { return Value(value); }
Value MakeValue(const Value& value) { return value; }
Value MakeValue(double value) {
  return Made([value](napi_env env, napi_value* out) { return napi_create_double(env, value, out); });
}
Value MakeValue(std::int32_t value) {
  return Made([value](napi_env env, napi_value* out) { return napi_create_int32(env, value, out); });
}
Value MakeValue(std::uint32_t value) {
  return Made([value](napi_env env, napi_value* out) { return napi_create_uint32(env, value, out); });
}
Value MakeValue(bool value) {
  return Made([value](napi_env env, napi_value* out) { return napi_get_boolean(env, value, out); });
}
Value MakeValue(const std::string& value) { return MakeValue(value.c_str()); }
Value MakeValue(const char* value) {
  return Made([value](napi_env env, napi_value* out) { return napi_create_string_utf8(env, value, NAPI_AUTO_LENGTH, out); });
}
Value MakeValue(napi_callback function) {
  return Made([function](napi_env env, napi_value* out) {
    return napi_create_function(env, nullptr, 0, function, nullptr, out);
  });
}

template <>
Optional<Value> NativeValue<Value>(napi_value value) {
  return Value(value);
}
template <>
Optional<Object> NativeValue<Object>(napi_value value) {
  return Object(value);
}
template <>
Optional<Array> NativeValue<Array>(napi_value value) {
  return Array(value);
}
template <>
Optional<Function> NativeValue<Function>(napi_value value) {
  return Function(value);
}
template <>
Optional<Callback> NativeValue<Callback>(napi_value value) {
  return Callback(Function(value));
}
template <>
Optional<double> NativeValue<double>(napi_value value) {
  return Read<double>(value, napi_number, napi_get_value_double);
}
template <>
Optional<std::int32_t> NativeValue<std::int32_t>(napi_value value) {
  return Read<std::int32_t>(value, napi_number, napi_get_value_int32);
}
template <>
Optional<std::uint32_t> NativeValue<std::uint32_t>(napi_value value) {
  return Read<std::uint32_t>(value, napi_number, napi_get_value_uint32);
}
template <>
Optional<bool> NativeValue<bool>(napi_value value) {
  return Read<bool>(value, napi_boolean, napi_get_value_bool);
}
template <>
Optional<std::string> NativeValue<std::string>(napi_value value) {
  Environment env;
  if (!Readable(env, value, napi_string)) return {};
  std::size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return {};
  std::string text(length + 1, '\0');
  std::size_t copied = 0;
  if (napi_get_value_string_utf8(env, value, text.data(), text.size(), &copied) != napi_ok) return {};
  text.resize(copied);
  return text;
}

}  // namespace corvane::node_api
