// `Overloaded`: matches the alternatives of a variant with one lambda each.
//
//   std::visit(Overloaded{[](const Pause&) {...}, [](const auto&) {...}}, request);
#pragma once

namespace tessaron::message {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace tessaron::message
