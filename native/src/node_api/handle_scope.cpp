#include "native/node_api/handle_scope.hpp"

namespace corvane::node_api {

HandleScope::HandleScope() {
  if (!env_.IsOnThread()) return;
  if (napi_open_handle_scope(env_, &scope_) != napi_ok) {
    scope_ = nullptr;
    env_.Throw("Failed to open handle scope");
  }
}

HandleScope::~HandleScope() {
  if (scope_ == nullptr || !env_.IsOnThread()) return;
  if (napi_close_handle_scope(env_, scope_) != napi_ok) env_.Throw("Failed to close handle scope");
}

EscapableHandleScope::EscapableHandleScope() {
  if (!env_.IsOnThread()) return;
  if (napi_open_escapable_handle_scope(env_, &scope_) != napi_ok) {
    scope_ = nullptr;
    env_.Throw("Failed to open handle scope");
  }
}

EscapableHandleScope::~EscapableHandleScope() {
  if (scope_ == nullptr || !env_.IsOnThread()) return;
  if (napi_close_escapable_handle_scope(env_, scope_) != napi_ok) env_.Throw("Failed to close handle scope");
}

Value EscapableHandleScope::Escape(const Value& value) {
  napi_value escaped = nullptr;
  if (scope_ == nullptr || !value || napi_escape_handle(env_, scope_, value, &escaped) != napi_ok) return {};
  return Value(env_, escaped);
}

}  // namespace corvane::node_api
