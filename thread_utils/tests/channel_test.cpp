/*
 * Exercises the channel only through its sending and receiving ends: what arrives, in which order,
 * and which `RecvError` comes back when nothing does. Moving an end into the block-local `gone`
 * destroys it at the closing brace, so a test can drop a sender or receiver at a chosen point and
 * then look at the other end.
 */
#include "thread_utils/channel.hpp"

#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace thread_utils {
namespace {

using namespace std::chrono_literals;

// Long enough never to expire in a passing test, short enough that a broken
// wake-up fails the test instead of hanging it.
constexpr auto kLongWait = 60s;

TEST(ChannelTest, DeliversInOrderAndStillAfterTheSendersAreGone) {
  auto [tx, rx] = channel<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  EXPECT_TRUE(tx.send(3));
  { auto gone = std::move(tx); }
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(*rx.recv_timeout(kLongWait), 3);
  // The braces run all three receives, left to right, before the loop starts, so Disconnected must
  // repeat on each call and not just be reported once.
  for (auto result : {rx.recv(), rx.try_recv(), rx.recv_timeout(kLongWait)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), RecvError::Disconnected);
  }
}

TEST(ChannelTest, EmptyAndTimeoutWhileASenderRemains) {
  auto [tx, rx] = channel<int>();
  const auto empty = rx.try_recv();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), RecvError::Empty);
  const auto timeout = rx.recv_timeout(1ms);
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error(), RecvError::Timeout);
  const auto zero = rx.recv_timeout(0ms);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), RecvError::Timeout);
  // A deadline already in the past gives Timeout, not Empty: only `try_recv` reports Empty here.
  const auto past = rx.recv_deadline(std::chrono::steady_clock::now() - 1s);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), RecvError::Timeout);
}

TEST(ChannelTest, EverySenderCopyCounts) {
  auto [tx, rx] = channel<int>();
  {
    // Three senders exist after the next line; moving `tx` away leaves two. Both go at the end of
    // this block, yet the 5 sent before that is still delivered ahead of Disconnected.
    Sender<int> copy = tx;
    Sender<int> assigned = copy;
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);  // two copies remain
    EXPECT_TRUE(assigned.send(5));
  }
  EXPECT_EQ(*rx.recv(), 5);
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

TEST(ChannelTest, WaitingReceiverWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = channel<int>();
  std::latch waiting(1);
  std::thread dropper([&waiting, tx = std::move(tx)]() mutable {
    waiting.wait();
    Sender<int> last = std::move(tx);
  });
  // Released just before the receive, so the last sender may go before the wait begins or during
  // it; the result must be the same.
  waiting.count_down();
  EXPECT_EQ(rx.recv_timeout(kLongWait).error(), RecvError::Disconnected);
  dropper.join();
}

TEST(ChannelTest, WaitingReceiverWakesOnSend) {
  auto [tx, rx] = channel<std::string>();
  std::thread producer([tx = std::move(tx)] { tx.send("hello"); });
  // A timeout too large to add to the clock must still work.
  EXPECT_EQ(*rx.recv_timeout(std::chrono::hours::max()), "hello");
  producer.join();
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGoneAndReleasesTheValue) {
  auto [tx, rx] = channel<std::shared_ptr<int>>();
  auto queued = std::make_shared<int>(1);
  std::weak_ptr<int> queued_watch = queued;
  EXPECT_TRUE(tx.send(std::move(queued)));
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(queued_watch.expired()) << "items still queued are released with the receiver";
  EXPECT_TRUE(tx.is_closed());

  auto late = std::make_shared<int>(2);
  std::weak_ptr<int> late_watch = late;
  EXPECT_FALSE(tx.send(std::move(late)));
  EXPECT_TRUE(late_watch.expired());

  Sender<std::shared_ptr<int>> moved_from = std::move(tx);
  EXPECT_FALSE(tx.send(std::make_shared<int>(3)));  // NOLINT(bugprone-use-after-move): documented
}

TEST(ChannelTest, ManyProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 4;
  constexpr int kItems = 2000;
  auto [tx, rx] = channel<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread captures its own copy of `tx`, which is released when the thread finishes.
    producers.emplace_back([p, tx] {
      for (int i = 0; i < kItems; ++i) tx.send({p, i});
    });
  }
  { auto gone = std::move(tx); }
  // `next[p]` is the item number expected from producer p: after {2, 0} it is 1, so that
  // producer's next item must be {2, 1}, whatever the others interleave.
  std::vector<int> next(kProducers, 0);
  int total = 0;
  // Ends only on an error from `recv`, once the queue is drained and every sender is gone; a `tx`
  // still alive in this scope would keep it waiting forever.
  while (auto item = rx.recv()) {
    EXPECT_EQ(item->second, next[item->first]++);
    ++total;
  }
  EXPECT_EQ(total, kProducers * kItems);
  for (std::thread& t : producers) t.join();
}

TEST(ChannelTest, ReceiverCopiesShareTheItems) {
  auto [tx, rx] = channel<int>();
  Receiver<int> other = rx;
  for (int i = 0; i < 4; ++i) tx.send(i);
  EXPECT_EQ(*rx.recv(), 0);
  // Each item goes to one receiver only: `rx` took 0, so the copy gets 1. Items 2 and 3 stay
  // queued when `rx` goes.
  EXPECT_EQ(*other.recv(), 1);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.is_closed());  // one receiver remains
  EXPECT_TRUE(tx.send(4));
  EXPECT_EQ(*other.recv(), 2);
  { auto gone = std::move(other); }
  EXPECT_TRUE(tx.is_closed());
}

}  // namespace
}  // namespace thread_utils
