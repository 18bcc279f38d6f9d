// Handle scopes on the calling thread's environment: opened when made,
// closed when they end. A scope that cannot be opened or closed throws
// "Failed to open handle scope" / "Failed to close handle scope" into
// JavaScript (unless an exception is pending) and the work goes on.
//
// Thread rule: the environment's JavaScript thread; not movable.
#pragma once

#include <node_api.h>

#include "native/node_api/environment.hpp"
#include "native/node_api/value.hpp"

namespace corvane::node_api {

class HandleScope {
 public:
  HandleScope();
  ~HandleScope();
  HandleScope(const HandleScope&) = delete;
  HandleScope& operator=(const HandleScope&) = delete;

 private:
  Environment env_;
  napi_handle_scope scope_ = nullptr;
};

class EscapableHandleScope {
 public:
  EscapableHandleScope();
  ~EscapableHandleScope();
  EscapableHandleScope(const EscapableHandleScope&) = delete;
  EscapableHandleScope& operator=(const EscapableHandleScope&) = delete;

  // `value` made valid in the enclosing scope; empty when it cannot be.
  Value Escape(const Value& value);

 private:
  Environment env_;
  napi_escapable_handle_scope scope_ = nullptr;
};

}  // namespace corvane::node_api
