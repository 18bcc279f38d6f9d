// The engine behind the C entry points (tessaron.h): the handle, the gate of
// the host's event functions, and engine creation with chosen operations.
//
// Engine handle: a heap object holding a sending end of the application
// manager's channel and the gate. It does not own the manager, which owns
// itself on its own thread and ends after `Stop`; `tessaron_destroy` closes
// the gate, sends `Stop` and frees the handle without waiting for the
// manager. A `tessaron_command` in progress owns the handle too: when
// `tessaron_destroy` runs meanwhile on the engine's thread (from inside an
// event function), the command finishes on the handle (its message is
// handled or dropped by the ending manager, and it is answered as usual)
// and frees it.
//
// The gate: every call of the state, error and analytics functions passes
// through it. `tessaron_destroy` closes it, so that no event function runs
// after it has returned, although the manager may go on (a running patch
// must exit first) and the host may already free what the user pointer
// points to. Closing waits for an event call in progress on another thread;
// a `tessaron_destroy` called from inside an event function (on the
// engine's thread) does not wait for itself: the gate's lock is recursive.
// So the gate is the one lock the engine holds while it calls the host; the
// host's event functions must not wait for its own thread (the binding only
// queues the text). Command answers do not pass the gate: a launch setup
// still answers its command after destroy.
//
// Thread rule: the gate is shared by the handle and the manager's three
// event callbacks and may be used from any thread.
#pragma once

#include <utility>

#include "corvane_tessaron/application_manager.hpp"
#include "corvane_tessaron/tessaron.h"
#include "thread_utils/mutex.hpp"

namespace corvane_tessaron {

class EventGate {
 public:
  // Runs `call` unless the gate is closed, holding the gate meanwhile.
  template <class Call>
  void pass(Call&& call) {
    thread_utils::RecursiveMutexLock lock(mutex_);
    if (open_) std::forward<Call>(call)();
  }

  // Closes the gate once no other thread is inside it.
  void close() {
    thread_utils::RecursiveMutexLock lock(mutex_);
    open_ = false;
  }

 private:
  thread_utils::RecursiveMutex mutex_;
  bool open_ GUARDED_BY(mutex_) = true;
};

// `tessaron_create` with the operations (and other manager options) given:
// the engine handle, or null when the configuration cannot be read ("Failed
// to parse Config" and the reader's failure on standard error). Never throws.
void* create_engine(const char* config_json, const char* module_base_path, tessaron_event_fn on_state,
                    tessaron_event_fn on_error, tessaron_event_fn on_analytics, void* user_data,
                    application_manager::ManagerOptions options) noexcept;

}  // namespace corvane_tessaron
