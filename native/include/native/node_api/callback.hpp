// A JavaScript function that other threads may hold, and the queued call
// that runs it on the host's event loop.
//
// A `Callback` keeps the Environment of the thread that made it and one
// shared strong host reference to the function. Copies share the reference
// (the count of owners is atomic), so copies may be made, moved and dropped
// on any thread; the host reference itself is touched only on the
// environment's thread. Whoever hands a callback to another thread should
// move its last copy into the queued call, so that the last owner goes away
// on the environment's thread and the host reference is deleted there.
//
// `InvokeCallback` copies the texts once on the calling thread and queues
// the call on the executor of the callback's own environment: the function
// never runs inside the host call that caused it. On the loop the call opens
// a handle scope, turns the texts into strings and calls the function. An
// exception the function throws is handed to the host as an uncaught
// exception (its "uncaughtException" listeners see it) and the drain goes
// on; nothing stays pending for a later, unrelated call into the module.
//
// Calls queued after the environment's teardown are dropped.
#pragma once

#include <node_api.h>

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "native/node_api/environment.hpp"
#include "native/node_api/handle_scope.hpp"
#include "native/node_api/reference.hpp"
#include "native/node_api/value.hpp"

namespace corvane::node_api {

class Callback {
 public:
  // Holds no function and no environment.
  Callback() noexcept : env_(nullptr) {}
  // Holds `function` when it is a function of the calling thread's
  // initialized environment; otherwise holds nothing.
  explicit Callback(const Function& function);

  // The held function; an empty Function off the thread or when none is held.
  Function function() const;
  const Environment& environment() const noexcept { return env_; }
  explicit operator bool() const noexcept { return function_ != nullptr; }

 private:
  Environment env_;
  std::shared_ptr<Reference<Function>> function_;
};

namespace internal {

// Hands an exception left pending by a call made from the event loop to the
// host's uncaught-exception handling. Loop thread only.
void ReportPendingException(const Environment& env);

template <std::size_t N>
auto WrapInvoke(Callback callback, std::array<std::string, N> texts) {
  return [callback = std::move(callback), texts = std::move(texts)] {
    const Environment& env = callback.environment();
    if (!env.IsOnThread()) return;
    HandleScope scope;
    const Function function = callback.function();
    if (!function) return;
    std::array<napi_value, N> argv{};
    for (std::size_t i = 0; i < N; ++i) {
      if (napi_create_string_utf8(env, texts[i].c_str(), NAPI_AUTO_LENGTH, &argv[i]) != napi_ok) argv[i] = nullptr;
    }
    function.Call(N, argv.data());
    ReportPendingException(env);
  };
}

}  // namespace internal

// Queues a call of `callback` with the texts as string arguments; does
// nothing for an empty callback. Any thread.
template <class... Texts>
void InvokeCallback(Callback callback, Texts&&... texts) {
  if (!callback) return;
  Environment env = callback.environment();
  env.ExecuteOnThread(internal::WrapInvoke<sizeof...(Texts)>(
      std::move(callback), std::array<std::string, sizeof...(Texts)>{std::string(std::forward<Texts>(texts))...}));
}

}  // namespace corvane::node_api
