// A value that may be absent: what the native helpers return where a
// conversion or lookup can fail, since they raise no exceptions of their own.
//
// Thread rule: a plain value; no synchronisation.
#pragma once

#include <utility>

namespace corvane {

template <class T>
class Optional {
 public:
  Optional() = default;
  Optional(T value) : val_(std::move(value)), has_(true) {}  // NOLINT: implicit by design

  bool has_value() const noexcept { return has_; }
  explicit operator bool() const noexcept { return has_; }

  // Requires: has_value().
  T& value() & { return val_; }
  const T& value() const& { return val_; }
  T&& value() && { return std::move(val_); }
  T& operator*() & { return val_; }
  const T& operator*() const& { return val_; }
  T* operator->() { return &val_; }
  const T* operator->() const { return &val_; }

  // The value, or `fallback` when there is none.
  T value_or(T fallback) const& { return has_ ? val_ : std::move(fallback); }

  // Two optionals are equal when both are empty, or both hold equal values.
  bool operator==(const Optional& other) const {
    return has_ == other.has_ && (!has_ || val_ == other.val_);
  }

  // Replaces whatever is held by `value`.
  void Override(T value) {
    val_ = std::move(value);
    has_ = true;
  }

  void clear() {
    val_ = T();
    has_ = false;
  }

  Optional& operator=(T value) {
    Override(std::move(value));
    return *this;
  }

 private:
  T val_{};
  bool has_ = false;
};

}  // namespace corvane
