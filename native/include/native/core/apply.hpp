// Calls a member function on an object with the elements of a tuple as its
// arguments: how a method trampoline hands checked arguments to the method.
#pragma once

#include <tuple>
#include <utility>

namespace corvane::internal {

template <class Object, class Method, class Tuple>
decltype(auto) Apply(Object* object, Method method, Tuple&& arguments) {
  return std::apply(
      [&](auto&&... args) -> decltype(auto) { return (object->*method)(std::forward<decltype(args)>(args)...); },
      std::forward<Tuple>(arguments));
}

}  // namespace corvane::internal
