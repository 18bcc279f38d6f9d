/*
 * Carries engine events to the JavaScript callbacks in two steps, a copy taken under the lock and
 * a call queued on the host's loop, both stopped by one shared flag.
 */
#include "event_target.hpp"

#include <array>
#include <string>
#include <utility>

namespace corvane::tessaron_bindings {

// The order must match the values of Kind, which Deliver uses as index: Error is 1 and picks
// onError.
EventTarget::EventTarget(node_api::Callback onStateUpdate, node_api::Callback onError,
                         node_api::Callback onAnalytics)
    : callbacks_{std::move(onStateUpdate), std::move(onError), std::move(onAnalytics)} {}

void EventTarget::Deliver(Kind kind, const char* json) {
  if (json == nullptr) return;
  node_api::Callback callback;
  {
    thread_utils::MutexLock lock(mutex_);
    if (!alive_->load()) return;
    callback = callbacks_[static_cast<int>(kind)];
  }
  if (!callback) return;
  // Taken before the callback is moved into the queued call below.
  const node_api::Environment env = callback.environment();
  env.ExecuteOnThread(
      [alive = alive_, call = node_api::internal::WrapInvoke<1>(std::move(callback), {std::string(json)})] {
        if (alive->load()) call();
      });
}

void EventTarget::Close() {
  node_api::Callback released[3];
  {
    thread_utils::MutexLock lock(mutex_);
    alive_->store(false);
    for (int i = 0; i < 3; ++i) released[i] = std::move(callbacks_[i]);
  }
  // `released` goes away here, outside the lock, on the calling thread.
}

}  // namespace corvane::tessaron_bindings
