#include "tessaron_parcel/relative_path.hpp"

#include <algorithm>

namespace tessaron_parcel::relative_path {
namespace {

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x <=> y;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering compare(std::string_view a, std::string_view b) noexcept {
  // Most comparisons in planning are of a path with itself or with one that
  // shares a long prefix; equal texts are equal paths.
  if (a == b) return std::strong_ordering::equal;
  Components left(a), right(b);
  while (true) {
    const std::optional<Component> x = left.next();
    const std::optional<Component> y = right.next();
    if (!x || !y) return x.has_value() <=> y.has_value();
    if (x->kind != y->kind) return x->kind <=> y->kind;
    if (const auto order = compare_bytes(x->text, y->text); order != 0) return order;
  }
}

}  // namespace tessaron_parcel::relative_path
