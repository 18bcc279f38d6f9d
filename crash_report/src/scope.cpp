#include "crash_report/scope.hpp"

namespace crash_report {
namespace {

// Each thread's own scope: written and read by that thread only.
thread_local Scope t_scope;

}  // namespace

Scope Scope::merged(const Scope& base, const Scope& over) {
  Scope out = base;
  for (const auto& [key, value] : over.tags_) out.tags_[key] = value;
  if (over.user_) out.user_ = over.user_;
  if (over.fingerprint_) out.fingerprint_ = over.fingerprint_;
  return out;
}

void configure_scope(const std::function<void(Scope&)>& fn) { fn(t_scope); }

Scope thread_scope() { return t_scope; }

}  // namespace crash_report
