// Where the engine's state, error and analytics events go: the user pointer
// of one engine's event functions.
//
// The block holds the three JavaScript callbacks behind a mutex and an alive
// flag, and is filled before the engine is created, since the engine may
// report from its own thread before tessaron_create returns. The wrapper
// closes it right after tessaron_destroy, whose gate guarantees that no
// event function runs any more; an event that still finds it closed is
// dropped. Each delivery copies the callback under the lock and queues the
// call on the host's loop outside it; the queued call looks at the flag
// again when it runs, so that a call queued before `Close` never runs after
// it (`destroy()` from inside a state callback included). The flag is shared
// with the queued calls, which may outlive the block.
//
// Thread rule: `Deliver` from any thread; construction and `Close` on the
// JavaScript thread (where the callbacks are released and the queued calls
// run).
#pragma once

#include <atomic>
#include <memory>

#include "native/node_api/callback.hpp"
#include "thread_utils/mutex.hpp"

namespace corvane::tessaron_bindings {

class EventTarget {
 public:
  enum class Kind { StateUpdate = 0, Error = 1, Analytics = 2 };

  EventTarget(node_api::Callback onStateUpdate, node_api::Callback onError, node_api::Callback onAnalytics);
  EventTarget(const EventTarget&) = delete;
  EventTarget& operator=(const EventTarget&) = delete;

  // Queues the callback of `kind` with a copy of `json`; nothing once closed,
  // or for a null text. The queued call does nothing once closed.
  void Deliver(Kind kind, const char* json);

  // Drops the callbacks; later deliveries and calls queued before do nothing.
  void Close();

 private:
  thread_utils::Mutex mutex_;
  // Set by Close on the JavaScript thread, read there by the queued calls
  // and under mutex_ by Deliver.
  const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  node_api::Callback callbacks_[3] GUARDED_BY(mutex_);  // indexed by Kind
};

}  // namespace corvane::tessaron_bindings
