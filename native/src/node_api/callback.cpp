#include "native/node_api/callback.hpp"

namespace corvane::node_api {

Callback::Callback(const Function& function) : env_() {
  if (function && function.env().IsOnThread()) {
    auto reference = std::make_shared<Reference<Function>>(function);
    if (*reference) function_ = std::move(reference);
  }
}

Function Callback::function() const {
  if (function_ == nullptr) return {};
  return function_->get();
}

namespace internal {

void ReportPendingException(const Environment& env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return;
  napi_value exception = nullptr;
  if (napi_get_and_clear_last_exception(env, &exception) == napi_ok && exception != nullptr) {
    napi_fatal_exception(env, exception);
  }
}

}  // namespace internal
}  // namespace corvane::node_api
