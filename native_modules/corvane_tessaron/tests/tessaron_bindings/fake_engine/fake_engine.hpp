// A scripted engine behind the C entry points of tessaron.h, for the
// binding's tests. It keeps the header's promises (events from its own
// thread, possibly before tessaron_create returns; immediate answers on the
// calling thread; launch-setup answers from its thread, possibly after
// destroy; the gate) and aborts the process on a call the header forbids
// (a destroyed handle used again), so a binding fault fails loudly.
//
// Configuration (a JSON object; text that does not begin with "{" is an
// unreadable configuration and gives NULL):
//   "emit_every_ms": N         emit a state event every N ms while running
//   "events_after_destroy": N  try to emit N more events after destroy,
//                              every "event_interval_ms" (default 1)
// Commands, by their "command" value:
//   "QueryDirectory"           the directory answer, at once
//   "RunLaunchSetup"           "progress_count" progress answers (default 3),
//                              then the final answer "{}", from the engine's
//                              thread
//   "Emit"                     one state, one error and one analytics event
//   "Burst"                    "count" state events {"seq": i}, in order
//   "FakeStats"                the process-wide counters below, at once
//   "Pause", "Resume", "Cancel", "Uninstall", "SetCurrentTask",
//   "SetTargetManifest", "SetCredentials"  "{}" at once
//   anything else              an error answer with code 2047, at once
// Every event is a JSON object; the first state event is
// {"applications": [], "fake": "created"}.
#pragma once

#include <cstdint>

namespace fake_engine {

struct Stats {
  std::uint64_t created = 0;
  std::uint64_t destroyed = 0;
  std::uint64_t events_sent = 0;   // event functions called
  std::uint64_t events_gated = 0;  // events the closed gate held back
  std::uint64_t engines_ended = 0; // engine threads that have finished
};

Stats ReadStats();

}  // namespace fake_engine
