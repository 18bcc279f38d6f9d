// Runs a clean-up when a scope ends, unless dismissed: the guard that leaves
// a half-checked value empty on every early return.
//
// Movable (the moved-from guard runs nothing), not copyable.
#pragma once

#include <utility>

namespace corvane {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F cleanup) : cleanup_(std::move(cleanup)) {}
  ScopeExit(ScopeExit&& other) noexcept : cleanup_(std::move(other.cleanup_)), armed_(other.armed_) {
    other.armed_ = false;
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;
  ~ScopeExit() {
    if (armed_) cleanup_();
  }

  // The clean-up will not run.
  void Dismiss() noexcept { armed_ = false; }

 private:
  F cleanup_;
  bool armed_ = true;
};

}  // namespace corvane
