#include "native/node_api/value.hpp"

#include "native/core/scope_exit.hpp"
#include "native/node_api/handle_scope.hpp"

namespace corvane::node_api {
namespace {

bool TypeIs(const Environment& env, napi_value value, napi_valuetype expected) {
  napi_valuetype type = napi_undefined;
  return napi_typeof(env, value, &type) == napi_ok && type == expected;
}

}  // namespace

Optional<napi_valuetype> Value::type() const {
  if (!Usable()) return {};
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env_, value_, &type) != napi_ok) return {};
  return type;
}

Object::Object(napi_value value) : Value(value) {
  ScopeExit clear([this] { value_ = nullptr; });
  if (Usable() && TypeIs(env_, value_, napi_object)) clear.Dismiss();
}

bool Object::Has(const char* name) const {
  if (!Usable()) return false;
  bool has = false;
  return napi_has_named_property(env_, value_, name, &has) == napi_ok && has;
}

Array Object::propertyNames() const {
  napi_value names = nullptr;
  if (!Usable() || napi_get_property_names(env_, value_, &names) != napi_ok) return {};
  return Array(names);
}

Array Object::ownPropertyNames() const {
  napi_value names = nullptr;
  if (!Usable() || napi_get_all_property_names(env_, value_, napi_key_own_only,
                                               static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
                                               napi_key_numbers_to_strings, &names) != napi_ok) {
    return {};
  }
  return Array(names);
}

bool Object::Set(const char* name, const Value& value) const {
  return Usable() && value && napi_set_named_property(env_, value_, name, value) == napi_ok;
}

Array::Array(napi_value value) : Value(value) {
  ScopeExit clear([this] {
    value_ = nullptr;
    length_ = 0;
  });
  bool isArray = false;
  if (Usable() && TypeIs(env_, value_, napi_object) && napi_is_array(env_, value_, &isArray) == napi_ok &&
      isArray && napi_get_array_length(env_, value_, &length_) == napi_ok) {
    clear.Dismiss();
  }
}

Function::Function(napi_value value) : Value(value) {
  ScopeExit clear([this] { value_ = nullptr; });
  if (Usable() && TypeIs(env_, value_, napi_function)) clear.Dismiss();
}

Value Function::Call(std::size_t argc, const napi_value* argv) const {
  // Made outside the inner scope, which is closed before this returns.
  const Value undefined = Undefined();
  if (!Usable()) return undefined;
  EscapableHandleScope scope;
  napi_value resourceName = nullptr;
  napi_create_string_utf8(env_, "callback", NAPI_AUTO_LENGTH, &resourceName);
  napi_async_context context = nullptr;
  napi_async_init(env_, nullptr, resourceName, &context);
  napi_value global = nullptr;
  napi_get_global(env_, &global);
  napi_value result = nullptr;
  Value answer;
  if (napi_make_callback(env_, context, global, value_, argc, argv, &result) == napi_ok) {
    answer = scope.Escape(Value(env_, result));
  }
  napi_async_destroy(env_, context);
  return answer ? answer : undefined;
}

Value Null() {
  Environment env;
  napi_value value = nullptr;
  napi_get_null(env, &value);
  return Value(env, value);
}

Value Undefined() {
  Environment env;
  napi_value value = nullptr;
  napi_get_undefined(env, &value);
  return Value(env, value);
}

Value Global() {
  Environment env;
  napi_value value = nullptr;
  napi_get_global(env, &value);
  return Value(env, value);
}

Array MakeArray(std::uint32_t length) {
  Environment env;
  napi_value value = nullptr;
  if (napi_create_array_with_length(env, length, &value) != napi_ok) return {};
  return Array(value);
}

Object MakeObject() {
  Environment env;
  napi_value value = nullptr;
  if (napi_create_object(env, &value) != napi_ok) return {};
  return Object(value);
}

}  // namespace corvane::node_api
