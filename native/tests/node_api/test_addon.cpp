// A test-only module over the Node-API layer: it exposes the value checks,
// the conversions and cross-thread callbacks to JavaScript, where
// node_api.test.mjs drives them in child node processes.
#include <node_api.h>

#include <string>
#include <thread>
#include <utility>

#include "native/node_api/arguments.hpp"
#include "native/node_api/callback.hpp"
#include "native/node_api/environment.hpp"
#include "native/node_api/value.hpp"
#include "native/node_api/value_converters.hpp"

namespace corvane::node_api {
namespace {

napi_value FirstArgument(napi_env env, napi_callback_info info) {
  std::size_t count = 1;
  napi_value argument = nullptr;
  napi_get_cb_info(env, info, &count, &argument, nullptr, nullptr);
  return count >= 1 ? argument : nullptr;
}

template <class T>
Value OrNull(const Optional<T>& value) {
  return value ? MakeValue(*value) : Null();
}

// What each wrapper and conversion makes of the argument.
napi_value Check(napi_env env, napi_callback_info info) {
  const napi_value value = FirstArgument(env, info);
  const Object result = MakeObject();
  const Array array(value);
  result.Set("object", MakeValue(static_cast<bool>(Object(value))));
  result.Set("array", MakeValue(static_cast<bool>(array)));
  result.Set("arrayLength", MakeValue(array.length()));
  result.Set("function", MakeValue(static_cast<bool>(Function(value))));
  result.Set("callback", MakeValue(static_cast<bool>(NativeValue<Callback>(value).value())));
  result.Set("int32", OrNull(NativeValue<std::int32_t>(value)));
  result.Set("double", OrNull(NativeValue<double>(value)));
  result.Set("bool", OrNull(NativeValue<bool>(value)));
  result.Set("string", OrNull(NativeValue<std::string>(value)));
  return result;
}

// Arguments for (string, Callback): whether they passed, and whether the
// callback holds a function.
napi_value ReadArguments(napi_env env, napi_callback_info info) {
  Arguments<std::string, Callback> args(env, info);
  if (!args) return nullptr;
  auto [text, callback] = args.GetAll();
  const Object result = MakeObject();
  result.Set("text", MakeValue(text));
  result.Set("callback", MakeValue(static_cast<bool>(callback)));
  return result;
}

// Copies of the callback are made and dropped on another thread; then the
// original is invoked: the host reference must still be valid.
napi_value DropCopiesOnAnotherThread(napi_env env, napi_callback_info info) {
  Callback callback(Function(FirstArgument(env, info)));
  std::thread([copy = callback]() mutable {
    Callback second = copy;
    copy = Callback();
  }).join();
  InvokeCallback(std::move(callback), std::string("still alive"));
  return nullptr;
}

// Another thread queues `count` calls, numbered in order.
napi_value QueueFromAnotherThread(napi_env env, napi_callback_info info) {
  std::size_t count = 2;
  napi_value argv[2] = {nullptr, nullptr};
  napi_get_cb_info(env, info, &count, argv, nullptr, nullptr);
  Callback callback{Function(argv[0])};
  const int calls = NativeValue<std::int32_t>(argv[1]).value_or(0);
  std::thread([callback, calls] {
    for (int i = 0; i < calls; ++i) InvokeCallback(callback, std::to_string(i));
  }).join();
  return nullptr;
}

napi_value Initialize(napi_env env, napi_value exports) {
  Environment::Initialize(env);
  const Object object(exports);
  object.Set("check", MakeValue(&Check));
  object.Set("readArguments", MakeValue(&ReadArguments));
  object.Set("dropCopiesOnAnotherThread", MakeValue(&DropCopiesOnAnotherThread));
  object.Set("queueFromAnotherThread", MakeValue(&QueueFromAnotherThread));
  return exports;
}

}  // namespace
}  // namespace corvane::node_api

NAPI_MODULE(corvane_native_test_addon, corvane::node_api::Initialize)
