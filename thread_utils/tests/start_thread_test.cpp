/*
 * Runs real threads through `start_thread` and checks how they end, what name the OS reports, and
 * where an escaped exception goes. Bodies and crash handlers write to variables of the test, which
 * reads them after a join or a future has ordered the accesses.
 */
#include "thread_utils/start_thread.hpp"

#include <pthread.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace thread_utils {
namespace {

using namespace std::chrono_literals;

std::string current_thread_name() {
  char buffer[64] = {};
  // The buffer is zeroed, so a failed read gives an empty string; 64 bytes is more than the 16 a
  // Linux thread name needs with its NUL.
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  return buffer;
}

TEST(StartThreadTest, JoinedAndDetachedThreadsRunTheirBody) {
  for (const ThreadEnd end : {ThreadEnd::Joined, ThreadEnd::Detached}) {
    std::promise<void> ran;
    std::future<void> done = ran.get_future();
    std::thread thread = start_thread(end, {}, [&ran] { ran.set_value(); }, [](std::exception_ptr) noexcept {});
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(thread.joinable(), end == ThreadEnd::Joined);
    if (thread.joinable()) thread.join();
  }
}

TEST(StartThreadTest, NamesTheThreadOnlyWhenAsked) {
  const std::string unnamed_is_called = current_thread_name();  // a new thread inherits the process's name
  struct Case {
    std::string name;
    std::string os;
  };
  // The third name has 18 bytes and is cut to 15. The last is 14 letters plus a 3-byte character:
  // byte 15 is a continuation byte, so the cut backs up to 14 and drops the character whole.
  const std::vector<Case> cases = {
      {"", unnamed_is_called},
      {"crash-report", "crash-report"},
      {"parcel-disk-reader", "parcel-disk-rea"},
      {"aaaaaaaaaaaaaa\xe2\x82\xac", "aaaaaaaaaaaaaa"},  // never half a character
  };
  for (const Case& c : cases) {
    std::string seen;
    start_thread(ThreadEnd::Joined, c.name, [&seen] { seen = current_thread_name(); },
                 [](std::exception_ptr) noexcept {})
        .join();
    EXPECT_EQ(seen, c.os) << c.name;
  }
}

// The crash handler hears of what escaped the body, on the thread, before
// the body (and what it holds) is released there.
TEST(StartThreadTest, TheCrashHandlerGetsTheEscapedExceptionBeforeTheBodyIsReleased) {
  struct Events {
    std::vector<std::string> seen;
  };
  auto events = std::make_shared<Events>();
  struct Held {
    std::shared_ptr<Events> events;
    ~Held() {
      if (events) events->seen.push_back("body released");
    }
  };
  // Held through a unique_ptr, so moving the lambda into the thread moves only the pointer and the
  // destructor records its event once.
  auto held = std::make_unique<Held>();
  held->events = events;
  std::thread thread = start_thread(
      ThreadEnd::Joined, {},
      [held = std::move(held)] {
        throw std::runtime_error("boom");
      },
      [events](std::exception_ptr crash) noexcept {
        // The handler is noexcept, so an exception of another type than the one caught here would
        // end the process.
        try {
          std::rethrow_exception(crash);
        } catch (const std::runtime_error& e) {
          events->seen.push_back(std::string("crash: ") + e.what());
        }
      });
  // `seen` has no lock: the join makes the thread's writes, including the one from releasing the
  // body, visible to the check below.
  thread.join();
  EXPECT_EQ(events->seen, (std::vector<std::string>{"crash: boom", "body released"}));
}

// The returned 7 is dropped; only an exception leads to the handler.
TEST(StartThreadTest, ABodyThatReturnsNeverReachesTheCrashHandler) {
  bool crashed = false;
  start_thread(ThreadEnd::Joined, "worker", [] { return 7; },
               [&crashed](std::exception_ptr) noexcept { crashed = true; })
      .join();
  EXPECT_FALSE(crashed);
}

}  // namespace
}  // namespace thread_utils
