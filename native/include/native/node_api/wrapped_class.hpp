// A native class behind a JavaScript class, and the trampolines that turn
// its member functions into JavaScript methods.
//
// `T` derives from `WrappedClass<T>`, is constructible from the checked
// `Arguments` of its constructor, and declares `static constexpr
// napi_type_tag kTypeTag`: every object that `Make` wraps is tagged with it,
// and a method runs only on an object carrying the tag, so that an object
// wrapped by any other class or module never reaches `T`'s methods.
//
// Ownership: the JavaScript object owns the native instance (napi_wrap and
// `Finalizer`); `wrapper_` refers back to the object without keeping it
// alive.
//
// Thread rule: the environment's JavaScript thread.
#pragma once

#include <node_api.h>

#include <cstdio>
#include <exception>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "native/core/apply.hpp"
#include "native/node_api/arguments.hpp"
#include "native/node_api/reference.hpp"
#include "native/node_api/value.hpp"

namespace corvane::node_api {

namespace internal {

// The single edge of every host call into native code: a C++ failure turns
// into a JavaScript error instead of unwinding into the host.
template <class Body>
napi_value Guarded(napi_env env, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    Environment().Throw("Native failure: ", e.what());
  } catch (...) {
    Environment().Throw("Native failure");
  }
  (void)env;
  return nullptr;
}

template <class T>
bool HasTag(napi_env env, napi_value object) {
  bool tagged = false;
  return napi_check_object_type_tag(env, object, &T::kTypeTag, &tagged) == napi_ok && tagged;
}

// The native instance behind `self`, or null when `self` is not an object
// of `T` on this thread.
template <class T>
T* UnwrapChecked(napi_value self) {
  const Object object(self);
  if (!object || !HasTag<T>(object.env(), object)) return nullptr;
  void* native = nullptr;
  if (napi_unwrap(object.env(), object, &native) != napi_ok) return nullptr;
  return static_cast<T*>(native);
}

template <class Method>
struct MethodTraits;
template <class T, class R, class... Params>
struct MethodTraits<R (T::*)(Params...)> {
  using Class = T;
  using Args = Arguments<std::decay_t<Params>...>;
};

// Applies `Method` to the object behind the call's this value; the methods
// return nothing to JavaScript.
template <auto Method, class Args>
napi_value CallbackTrampoline(const Args& args) {
  using T = typename MethodTraits<decltype(Method)>::Class;
  if (T* native = UnwrapChecked<T>(args.invoker())) corvane::internal::Apply(native, Method, args.GetAll());
  return nullptr;
}

// The host's callback of one method.
template <auto Method>
napi_value InvokeTrampoline(napi_env env, napi_callback_info info) noexcept {
  return Guarded(env, [&]() -> napi_value {
    typename MethodTraits<decltype(Method)>::Args args(env, info);
    if (!args) return nullptr;
    return CallbackTrampoline<Method>(args);
  });
}

}  // namespace internal

template <class T>
class WrappedClass {
 public:
  WrappedClass() = default;
  virtual ~WrappedClass() = default;
  WrappedClass(const WrappedClass&) = delete;
  WrappedClass& operator=(const WrappedClass&) = delete;

  // The JavaScript constructor: checks the arguments as `Types...`, makes
  // the native instance and wraps it into the new object. Called without
  // new it returns undefined and makes nothing.
  template <class... Types>
  static napi_value Make(napi_env env, napi_callback_info info) noexcept {
    return internal::Guarded(env, [&]() -> napi_value {
      napi_value newTarget = nullptr;
      if (napi_get_new_target(env, info, &newTarget) != napi_ok || newTarget == nullptr) return nullptr;
      Arguments<Types...> args(env, info);
      if (!args) return nullptr;
      T* native = new T(args);
      napi_ref ref = nullptr;
      if (napi_wrap(env, args.invoker(), native, &WrappedClass::Finalizer, nullptr, &ref) != napi_ok) {
        delete native;
        return nullptr;
      }
      napi_type_tag_object(env, args.invoker(), &T::kTypeTag);
      static_cast<WrappedClass*>(native)->wrapper_ = Reference<Object>(Environment(), ref);
      return args.invoker();
    });
  }

  static void Finalizer(napi_env /*env*/, void* data, void* /*hint*/) noexcept {
    delete static_cast<T*>(data);
  }

  // The native instance behind `value`, or null.
  static T* Unwrap(napi_value value) { return internal::UnwrapChecked<T>(value); }

 protected:
  Reference<Object> wrapper_;
};

}  // namespace corvane::node_api
