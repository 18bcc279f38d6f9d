// The binding's record of one host environment: its napi_env, the executor
// on its event loop and the JavaScript thread that owns both.
//
// `Environment::Initialize` runs once per host environment on its JavaScript
// thread; it makes the State, keeps a weak link to it in that thread's slot
// and registers `Teardown` as the environment's clean-up hook. Every value
// wrapper and every `Callback` keeps the `Environment` of the thread that
// made it, so code on other threads reaches the right executor without
// reading any slot.
//
// The State is shared: the clean-up hook holds one owner, every Environment
// value another. Node runs clean-up hooks before the finalizers of wrapped
// objects, so objects finalized later (and engine threads still holding
// callbacks) may outlive the teardown: `Teardown` shuts the executor down
// (queued tasks are destroyed unrun, later ones dropped) and clears `env`,
// after which every check below says "not initialized" and no Node-API call
// is made through this State again.
//
// Thread rule: `ExecuteOnThread` and the queries from any thread; `Throw`,
// `ThrowLastError`, `Initialize` and `Teardown` on the JavaScript thread.
#pragma once

#include <node_api.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "native/core/format_string.hpp"
#include "native/uv/executor.hpp"

namespace corvane::node_api {

class Environment {
 public:
  struct State {
    State(napi_env hostEnv, std::shared_ptr<uv::Executor> loopExecutor)
        : env(hostEnv), executor(std::move(loopExecutor)), threadId(pthread_self()) {}

    std::atomic<napi_env> env;                     // null once torn down
    const std::shared_ptr<uv::Executor> executor;  // shut down at teardown, never replaced
    const pthread_t threadId;
  };

  // The calling thread's State (none when the thread never initialized one).
  Environment();
  // No State at all: what a value made off any JavaScript thread holds.
  explicit Environment(std::nullptr_t) noexcept {}

  static void Initialize(napi_env env);
  static void Teardown(void* data);

  bool IsInitialized() const noexcept { return state_ != nullptr && state_->env.load() != nullptr; }
  bool IsOnThread() const noexcept {
    return IsInitialized() && pthread_equal(pthread_self(), state_->threadId) != 0;
  }
  explicit operator bool() const noexcept { return IsInitialized(); }
  operator napi_env() const noexcept { return state_ ? state_->env.load() : nullptr; }  // NOLINT: implicit by design

  // Runs `callable` on the environment's thread through its executor.
  // Returns false (and drops the callable here) when there is no executor or
  // it has shut down.
  template <class F>
  bool ExecuteOnThread(F&& callable) const {
    if (state_ == nullptr) return false;
    return state_->executor->Execute(std::forward<F>(callable));
  }

  // Throws the host's last error message into JavaScript, when it has one.
  void ThrowLastError() const;
  // Throws the joined arguments as a plain Error, unless one is pending.
  template <class... Args>
  void Throw(const Args&... args) const {
    ThrowText(FormatString(args...));
  }

 private:
  void ThrowText(const std::string& text) const;

  std::shared_ptr<State> state_;
};

}  // namespace corvane::node_api
