// Where the engine's state, error and analytics events go: the user pointer
// of one engine's event functions.
//
// The block holds the three JavaScript callbacks behind a mutex and an alive
// flag, and is filled before the engine is created, since the engine may
// report from its own thread before tessaron_create returns. The wrapper
// closes it after tessaron_destroy, whose gate guarantees that no event
// function runs any more; an event that still finds it closed is dropped.
// Each delivery copies the callback under the lock and queues the call on
// the host's loop outside it.
//
// Thread rule: `Deliver` from any thread; construction and `Close` on the
// JavaScript thread (where the callbacks are released).
#pragma once

#include <mutex>

#include "native/node_api/callback.hpp"

namespace corvane::tessaron_bindings {

class EventTarget {
 public:
  enum class Kind { StateUpdate = 0, Error = 1, Analytics = 2 };

  EventTarget(node_api::Callback onStateUpdate, node_api::Callback onError, node_api::Callback onAnalytics);
  EventTarget(const EventTarget&) = delete;
  EventTarget& operator=(const EventTarget&) = delete;

  // Queues the callback of `kind` with a copy of `json`; nothing once closed,
  // or for a null text.
  void Deliver(Kind kind, const char* json);

  // Drops the callbacks; later deliveries do nothing.
  void Close();

 private:
  std::mutex mutex_;
  bool alive_ = true;                      // guarded by mutex_
  node_api::Callback callbacks_[3];        // guarded by mutex_; indexed by Kind
};

}  // namespace corvane::tessaron_bindings
