// The fake engine keeps the promises of tessaron.h that the binding's
// JavaScript tests rely on; above all the gate of tessaron_destroy.
#include "fake_engine/fake_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane_tessaron/tessaron.h"

extern "C" int tessaron_h_c_entry_points_count(void);

namespace {

using namespace std::chrono_literals;

// What the host saw, recorded from any thread.
struct Host {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;     // guarded by mutex
  std::vector<std::string> answers;    // guarded by mutex
  std::atomic<bool> destroyed{false};  // set when tessaron_destroy returned
  std::atomic<int> eventsAfterDestroy{0};
  std::atomic<int> blockFirstEventMs{0};
  void* engine = nullptr;           // guarded by mutex
  bool destroyInsideEvent = false;  // guarded by mutex

  // The condition runs with the mutex held, so it reads the guarded fields directly and must not
  // lock again. Gives false after ten seconds.
  bool WaitFor(const std::function<bool()>& ready) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, ready);
  }
};

// The engine calls this with its gate held, and it then takes the host's mutex. A test must
// therefore not hold that mutex while it calls tessaron_destroy, or each could wait for the other.
void OnEvent(const char* json, void* user) {
  auto* host = static_cast<Host*>(user);
  if (host->destroyed) ++host->eventsAfterDestroy;
  // The exchange takes the delay away as it reads it, so one event alone sleeps.
  if (const int ms = host->blockFirstEventMs.exchange(0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  void* destroying = nullptr;
  {
    std::lock_guard lock(host->mutex);
    if (host->destroyInsideEvent) {
      host->destroyInsideEvent = false;
      destroying = host->engine;
    }
  }
  if (destroying != nullptr) tessaron_destroy(destroying);
  // The last touch of `host`: the test may end as soon as the lock is free.
  std::lock_guard lock(host->mutex);
  // Cleared after tessaron_destroy has returned, so a waiting test that sees null knows the
  // destroy is over.
  if (destroying != nullptr) host->engine = nullptr;
  host->events.push_back(json);
  host->changed.notify_all();
}

// Joins the three texts as result|error|progress and keeps null apart from an empty text.
// Immediate answers arrive on the test's own thread, so a test must not hold the mutex when it
// sends a command.
void OnAnswer(const char* result, const char* error, const char* progress, void* user) {
  auto* host = static_cast<Host*>(user);
  std::lock_guard lock(host->mutex);
  host->answers.push_back(std::string(result ? result : "<null>") + "|" + (error ? error : "<null>") + "|" +
                          (progress ? progress : "<null>"));
  host->changed.notify_all();
}

TEST(TessaronHeader, IsUsableFromC) { EXPECT_EQ(tessaron_h_c_entry_points_count(), 5); }

TEST(FakeEngine, SendsItsFirstEventBeforeCreateReturns) {
  Host host;
  void* engine = tessaron_create("{}", "", OnEvent, OnEvent, OnEvent, &host);
  ASSERT_NE(engine, nullptr);
  {
    std::lock_guard lock(host.mutex);
    // Exactly one: without emit_every_ms the engine sends no ticks.
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0], R"({"applications": [], "fake": "created"})");
  }
  tessaron_destroy(engine);
}

TEST(FakeEngine, AnswersAtOnceWithNullForUnusedTextsAndLaterWithEmptyTexts) {
  Host host;
  void* engine = tessaron_create("{}", "", OnEvent, OnEvent, OnEvent, &host);
  tessaron_command(engine, R"({"command": "Pause"})", OnAnswer, &host);
  tessaron_command(engine, "", OnAnswer, &host);
  {
    std::lock_guard lock(host.mutex);
    ASSERT_EQ(host.answers.size(), 2u);
    EXPECT_EQ(host.answers[0], "{}|<null>|<null>");
    EXPECT_EQ(host.answers[1], "<null>|{\n  \"code\": 2047,\n  \"context\": {}\n}|<null>");
  }
  tessaron_command(engine, R"({"command": "RunLaunchSetup", "progress_count": 1})", OnAnswer, &host);
  // Two immediate answers, one progress answer and the final one make four.
  ASSERT_TRUE(host.WaitFor([&] { return host.answers.size() == 4; }));
  EXPECT_EQ(host.answers[2], R"(||{"name": "script 1", "progress": "1", "total": "1"})");
  EXPECT_EQ(host.answers[3], "{}||");
  tessaron_destroy(engine);
}

TEST(FakeEngine, NoEventAfterDestroyReturnsWhileTheEngineGoesOnEmitting) {
  Host host;
  // The counters cover the whole process, so the test compares differences.
  const fake_engine::Stats before = fake_engine::ReadStats();
  void* engine = tessaron_create(R"({"emit_every_ms": 1, "events_after_destroy": 30})", "", OnEvent, OnEvent,
                                 OnEvent, &host);
  ASSERT_TRUE(host.WaitFor([&] { return host.events.size() >= 3; }));
  // The next event blocks inside the host; destroy waits for it.
  host.blockFirstEventMs = 100;
  // Ticks come about every millisecond, so 10 ms is time for one to enter the 100 ms sleep;
  // destroy then has some 90 ms left to wait.
  std::this_thread::sleep_for(10ms);
  tessaron_destroy(engine);
  host.destroyed = true;
  for (int i = 0; i < 1000 && fake_engine::ReadStats().events_gated - before.events_gated < 30; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  // At least 30, since a tick may also meet the gate between its closing and the stop signal.
  EXPECT_GE(fake_engine::ReadStats().events_gated - before.events_gated, 30u);
  EXPECT_EQ(host.eventsAfterDestroy, 0);
}

TEST(FakeEngine, DestroyFromInsideAnEventFunctionDoesNotWaitForItself) {
  Host host;
  void* engine = tessaron_create(R"({"emit_every_ms": 1})", "", OnEvent, OnEvent, OnEvent, &host);
  ASSERT_NE(engine, nullptr);
  {
    // Pointer and flag are set under one lock, so an event sees both or neither. The ticks are
    // needed to bring that event, and the test does not destroy the engine itself, because a
    // second destroy would abort.
    std::lock_guard lock(host.mutex);
    host.engine = engine;
    host.destroyInsideEvent = true;
  }
  // The engine pointer is cleared by the event function that destroyed it.
  ASSERT_TRUE(host.WaitFor([&] { return host.engine == nullptr; }));
}

}  // namespace
