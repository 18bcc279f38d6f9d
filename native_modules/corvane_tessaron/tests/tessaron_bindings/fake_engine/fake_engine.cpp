/*
 * Stands in for a real engine: it picks settings and command names out of JSON by plain text
 * search, and each engine runs one detached thread that sends events and works through queued
 * jobs. Commands are answered on the calling thread, except launch setup, whose answers come from
 * the engine's thread. Events pass through a gate, which destroy closes before it tells the thread
 * to stop. The thread shares ownership of its engine, so it can finish after the handle is gone.
 */
#include "fake_engine/fake_engine.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "corvane_tessaron/tessaron.h"

namespace fake_engine {
namespace {

struct Counters {
  std::atomic<std::uint64_t> created{0}, destroyed{0}, events_sent{0}, events_gated{0}, engines_ended{0};
};

// Process-wide and never destroyed: engine threads may outlive main().
Counters& GlobalCounters() {
  static auto* counters = new Counters;
  return *counters;
}

// The live handles, so that a use after destroy is caught, not undefined.
struct Registry {
  std::mutex mutex;
  std::set<void*> live;
};
Registry& LiveHandles() {
  static auto* registry = new Registry;
  return *registry;
}

[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "fake engine: %s\n", what);
  std::abort();
}

// The text after `"key"` and its colon, or an empty view.
std::string_view ValueOf(std::string_view json, std::string_view key) {
  // A text search, not a parser: the first quoted match counts at whatever depth, and the view
  // runs on to the end of the text. In {"command": "Pause"} the key command gives "Pause"} with
  // its brace.
  const std::string quoted = "\"" + std::string(key) + "\"";
  std::size_t at = json.find(quoted);
  if (at == std::string_view::npos) return {};
  at = json.find(':', at + quoted.size());
  if (at == std::string_view::npos) return {};
  at = json.find_first_not_of(" \t\r\n", at + 1);
  return at == std::string_view::npos ? std::string_view{} : json.substr(at);
}

// Empty when the value is missing, is not a string or has no closing quote. Escapes are not read:
// the value ends at the next quote.
std::string StringOf(std::string_view json, std::string_view key) {
  std::string_view value = ValueOf(json, key);
  if (value.empty() || value.front() != '"') return "";
  const std::size_t end = value.find('"', 1);
  return end == std::string_view::npos ? "" : std::string(value.substr(1, end - 1));
}

long IntOf(std::string_view json, std::string_view key, long fallback) {
  // strtol needs a terminated text, which a view does not promise, so a short piece is copied. It
  // stops at the first non-digit: 25} reads as 25. A minus sign or a quoted number gives the
  // fallback.
  const std::string value(ValueOf(json, key).substr(0, 20));
  if (value.empty() || value.front() < '0' || value.front() > '9') return fallback;
  return std::strtol(value.c_str(), nullptr, 10);
}

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(std::string_view config, tessaron_event_fn onState, tessaron_event_fn onError,
         tessaron_event_fn onAnalytics, void* userData)
      : emitEveryMs_(IntOf(config, "emit_every_ms", 0)),
        eventsAfterDestroy_(IntOf(config, "events_after_destroy", 0)),
        eventIntervalMs_(IntOf(config, "event_interval_ms", 1)),
        onState_(onState),
        onError_(onError),
        onAnalytics_(onAnalytics),
        userData_(userData) {}

  // Starts the engine thread and returns once it has sent its first event.
  void Start() {
    std::promise<void> firstEvent;
    std::future<void> sent = firstEvent.get_future();
    // The thread keeps its own shared pointer, so a shared pointer must already own the engine
    // when Start is called. The promise lives in the thread's function and stays valid if the wait
    // below gives up first.
    std::thread([self = shared_from_this(), firstEvent = std::move(firstEvent)]() mutable {
      self->Run(firstEvent);
    }).detach();
    sent.wait_for(std::chrono::seconds(10));
  }

  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  // The gate: waits for an event call in progress (a recursive lock, so a
  // destroy from inside an event function does not wait for itself).
  void Stop() {
    {
      // The gate closes before stopping_ is set, so whatever the thread emits on its way out is
      // already held back.
      std::lock_guard gate(gateMutex_);
      gateOpen_ = false;
    }
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
  }

  void Emit(tessaron_event_fn fn, const std::string& json) {
    // Held through the host's function, which is what makes Stop wait for a call in progress. That
    // function may still send commands, because Post takes only mutex_.
    std::lock_guard gate(gateMutex_);
    if (!gateOpen_) {
      ++GlobalCounters().events_gated;
      return;
    }
    ++GlobalCounters().events_sent;
    fn(json.c_str(), userData_);
  }
  void EmitState(const std::string& json) { Emit(onState_, json); }
  void EmitError(const std::string& json) { Emit(onError_, json); }
  void EmitAnalytics(const std::string& json) { Emit(onAnalytics_, json); }

 private:
  void Run(std::promise<void>& firstEvent) {
    EmitState("{\"applications\": [], \"fake\": \"created\"}");
    firstEvent.set_value();
    long tick = 0;
    for (;;) {
      std::function<void()> job;
      {
        // Released before the job or event runs, since those may call back into Post or Stop,
        // which take this non-recursive mutex.
        std::unique_lock lock(mutex_);
        const auto ready = [&] { return stopping_ || !jobs_.empty(); };
        if (emitEveryMs_ > 0) {
          wake_.wait_for(lock, std::chrono::milliseconds(emitEveryMs_), ready);
        } else {
          wake_.wait(lock, ready);
        }
        // Jobs come before stopping, so a launch setup queued before destroy still gives its
        // answers afterwards. With neither a job nor a stop the timed wait ran out, and a tick is
        // due.
        if (!jobs_.empty()) {
          job = std::move(jobs_.front());
          jobs_.pop_front();
        } else if (stopping_) {
          break;
        }
      }
      if (job) {
        job();
      } else {
        EmitState("{\"tick\": " + std::to_string(++tick) + "}");
      }
    }
    // A stopping engine goes on reporting for a while; the gate holds it.
    for (long i = 0; i < eventsAfterDestroy_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(eventIntervalMs_));
      EmitState("{\"after_destroy\": " + std::to_string(i) + "}");
    }
    ++GlobalCounters().engines_ended;
  }

  const long emitEveryMs_, eventsAfterDestroy_, eventIntervalMs_;
  const tessaron_event_fn onState_, onError_, onAnalytics_;
  void* const userData_;

  std::recursive_mutex gateMutex_;
  bool gateOpen_ = true;  // guarded by gateMutex_

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
};

// What the host holds as a void pointer. Deleting it drops one owner of the engine; the running
// thread is another.
struct Handle {
  std::shared_ptr<Engine> engine;
};

// Looks the pointer up without following it, so even a destroyed handle can be tested; aborts when
// it is not in the set.
Handle* CheckedHandle(void* handle, const char* what) {
  std::lock_guard lock(LiveHandles().mutex);
  if (LiveHandles().live.count(handle) == 0) Misuse(what);
  return static_cast<Handle*>(handle);
}

std::string StatsJson() {
  const Stats s = ReadStats();
  return "{\"created\": " + std::to_string(s.created) + ", \"destroyed\": " + std::to_string(s.destroyed) +
         ", \"events_sent\": " + std::to_string(s.events_sent) +
         ", \"events_gated\": " + std::to_string(s.events_gated) +
         ", \"engines_ended\": " + std::to_string(s.engines_ended) + "}";
}

// Unused texts are empty here, not null as in the immediate answers. These calls do not pass the
// gate, so the user data must live until the final answer, even past destroy. Two steps give 1 of
// 2, 2 of 2, then {}; zero steps give just {}.
void LaunchSetup(tessaron_command_fn answer, void* userData, long steps) {
  for (long i = 1; i <= steps; ++i) {
    const std::string progress = "{\"name\": \"script " + std::to_string(i) + "\", \"progress\": \"" +
                                 std::to_string(i) + "\", \"total\": \"" + std::to_string(steps) + "\"}";
    answer("", "", progress.c_str(), userData);
  }
  answer("{}", "", "", userData);
}

// Emit and Burst belong here too: their answer is given on the calling thread, while their events
// come from the engine's thread, before or after it.
bool AnsweredAtOnce(const std::string& name) {
  for (const char* known : {"Pause", "Resume", "Cancel", "Uninstall", "SetCurrentTask", "SetTargetManifest",
                            "SetCredentials", "Emit", "Burst"}) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace

// Each counter is loaded on its own, so the figures need not belong to one moment while engines
// run.
Stats ReadStats() {
  const Counters& c = GlobalCounters();
  return Stats{c.created.load(), c.destroyed.load(), c.events_sent.load(), c.events_gated.load(),
               c.engines_ended.load()};
}

}  // namespace fake_engine

using fake_engine::Handle;

// A text whose first non-blank character is not { gives null before anything is created, counted
// or sent. The configuration text is read only during this call.
extern "C" void* tessaron_create(const char* config_json, const char* /*module_base_path*/,
                                 tessaron_event_fn on_state, tessaron_event_fn on_error,
                                 tessaron_event_fn on_analytics, void* user_data) TESSARON_NOEXCEPT {
  const std::string_view config(config_json);
  const std::size_t first = config.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || config[first] != '{') {
    std::fprintf(stderr, "Failed to parse Config: expected an object\n");
    return nullptr;
  }
  auto engine = std::make_shared<fake_engine::Engine>(config, on_state, on_error, on_analytics, user_data);
  auto* handle = new Handle{engine};
  {
    std::lock_guard lock(fake_engine::LiveHandles().mutex);
    fake_engine::LiveHandles().live.insert(handle);
  }
  ++fake_engine::GlobalCounters().created;
  engine->Start();
  return handle;
}

extern "C" void tessaron_command(void* engine_handle, const char* command_json, tessaron_command_fn on_answer,
                                 void* user_data) TESSARON_NOEXCEPT {
  Handle* handle = fake_engine::CheckedHandle(engine_handle, "tessaron_command with a destroyed handle");
  const std::string command(command_json);
  const std::string name = fake_engine::StringOf(command, "command");
  const std::shared_ptr<fake_engine::Engine>& engine = handle->engine;
  if (name == "QueryDirectory") {
    on_answer("{\n  \"available_kb\": \"976562500\",\n  \"total_kb\": \"976562500\"\n}", nullptr, nullptr,
              user_data);
  } else if (name == "FakeStats") {
    on_answer(fake_engine::StatsJson().c_str(), nullptr, nullptr, user_data);
  } else if (name == "RunLaunchSetup") {
    const long steps = fake_engine::IntOf(command, "progress_count", 3);
    engine->Post([on_answer, user_data, steps] { fake_engine::LaunchSetup(on_answer, user_data, steps); });
  } else if (fake_engine::AnsweredAtOnce(name)) {
    if (name == "Emit") {
      // A raw pointer is enough: jobs run only on the engine's thread, which owns the engine. A
      // shared pointer in the queue would make the engine own itself.
      engine->Post([e = engine.get()] {
        e->EmitState("{\"fake\": \"state\"}");
        e->EmitError("{\"code\": 2016}");
        e->EmitAnalytics("{\"event\": \"gl_patch_started\"}");
      });
    } else if (name == "Burst") {
      const long count = fake_engine::IntOf(command, "count", 10);
      engine->Post([e = engine.get(), count] {
        for (long i = 0; i < count; ++i) e->EmitState("{\"seq\": " + std::to_string(i) + "}");
      });
    }
    on_answer("{}", nullptr, nullptr, user_data);
  } else {
    on_answer(nullptr, "{\n  \"code\": 2047,\n  \"context\": {}\n}", nullptr, user_data);
  }
}

extern "C" void tessaron_destroy(void* engine_handle) TESSARON_NOEXCEPT {
  Handle* handle = fake_engine::CheckedHandle(engine_handle, "tessaron_destroy with a destroyed handle");
  {
    // The handle leaves the set first, so a later use aborts. The lock is freed before Stop, which
    // can wait for an event function that needs this same lock to send a command.
    std::lock_guard lock(fake_engine::LiveHandles().mutex);
    fake_engine::LiveHandles().live.erase(handle);
  }
  handle->engine->Stop();
  ++fake_engine::GlobalCounters().destroyed;
  delete handle;
}
