#include "thread_utils/mutex.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace thread_utils {
namespace {

using namespace std::chrono_literals;

// Whether another thread can take `mu` right now (a thread may not try a
// mutex it holds itself).
bool free_for_others(Mutex& mu) {
  bool taken = false;
  std::thread([&] {
    taken = mu.try_lock();
    if (taken) mu.unlock();
  }).join();
  return taken;
}

struct Flag {
  Mutex mu;
  CondVar changed;
  bool set GUARDED_BY(mu) = false;
};

TEST(MutexTest, AWaitReturnsWithTheLockHeldWhenSignalledOrTimedOut) {
  Flag flag;
  {
    MutexLock lock(flag.mu);
    // Nobody signals: the wait ends at its deadline, with the lock held again.
    EXPECT_FALSE(flag.changed.wait_for(lock, 1ms));
    EXPECT_FALSE(free_for_others(flag.mu));
  }
  std::thread setter([&flag] {
    MutexLock lock(flag.mu);
    flag.set = true;
    flag.changed.notify_all();
  });
  {
    MutexLock lock(flag.mu);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!flag.set && flag.changed.wait_until(lock, deadline)) {
    }
    EXPECT_TRUE(flag.set);
  }
  setter.join();
}

TEST(MutexTest, AScopedLockLetsGoAndTakesTheMutexAgain) {
  Mutex mu;
  {
    MutexLock lock(mu);
    lock.unlock();
    EXPECT_TRUE(free_for_others(mu));
    lock.lock();
    EXPECT_FALSE(free_for_others(mu));
  }
  EXPECT_TRUE(free_for_others(mu));  // released at the end of the scope
}

}  // namespace
}  // namespace thread_utils
