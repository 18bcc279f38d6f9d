#include "native/node_api/environment.hpp"

#include <uv.h>

namespace corvane::node_api {
namespace {

// Weak: the slot never keeps a State alive, and holds nothing that needs the
// loop when the thread's storage is released at exit.
thread_local std::weak_ptr<Environment::State> tThreadState;

}  // namespace

Environment::Environment() : state_(tThreadState.lock()) {}

void Environment::Initialize(napi_env env) {
  uv_loop_t* loop = nullptr;
  napi_get_uv_event_loop(env, &loop);
  auto state = std::make_shared<State>(env, std::make_shared<uv::Executor>(loop));
  // A State already in the slot is left to its own clean-up hook.
  tThreadState = state;
  napi_add_env_cleanup_hook(env, &Environment::Teardown, new std::shared_ptr<State>(std::move(state)));
}

void Environment::Teardown(void* data) {
  if (data == nullptr) return;
  auto* owner = static_cast<std::shared_ptr<State>*>(data);
  // Queued tasks still see a live environment while they are destroyed, so
  // the host references they hold are released properly.
  (*owner)->executor->Shutdown();
  (*owner)->env.store(nullptr);
  delete owner;
}

void Environment::ThrowLastError() const {
  if (!IsOnThread()) return;
  const napi_extended_error_info* info = nullptr;
  if (napi_get_last_error_info(*this, &info) == napi_ok && info != nullptr && info->error_message != nullptr) {
    napi_throw_error(*this, nullptr, info->error_message);
  }
}

void Environment::ThrowText(const std::string& text) const {
  if (!IsOnThread()) return;
  bool pending = false;
  if (napi_is_exception_pending(*this, &pending) != napi_ok || pending) return;
  napi_throw_error(*this, nullptr, text.c_str());
}

}  // namespace corvane::node_api
