#include "thread_utils/work_queue.hpp"

#include <deque>
#include <stdexcept>

#include <gtest/gtest.h>

namespace thread_utils {
namespace {

TEST(WorkQueueTest, HandsOutItemsInOrderThenNothing) {
  WorkQueue<int> queue(std::deque<int>{1, 2, 3});
  EXPECT_EQ(queue.next(), 1);
  EXPECT_EQ(queue.take_all(), (std::deque<int>{2, 3}));
  EXPECT_EQ(queue.next(), std::nullopt);
  EXPECT_TRUE(queue.take_all().empty());
}

// An item whose move throws when told to, as an item type with a throwing
// move constructor would.
struct Fragile {
  int id;
  bool* explode;
  Fragile(int i, bool* e) : id(i), explode(e) {}
  Fragile(Fragile&& other) : id(other.id), explode(other.explode) {
    if (*explode) throw std::runtime_error("move failed");
  }
  Fragile(const Fragile&) = delete;
};

TEST(WorkQueueTest, AFailedTakePoisonsTheQueueForGood) {
  bool explode = false;
  std::deque<Fragile> items;
  items.emplace_back(1, &explode);
  items.emplace_back(2, &explode);
  items.emplace_back(3, &explode);
  WorkQueue<Fragile> queue(std::move(items));
  EXPECT_EQ(queue.next()->id, 1);
  EXPECT_FALSE(queue.is_poisoned());

  explode = true;
  EXPECT_THROW(queue.next(), std::runtime_error);
  EXPECT_TRUE(queue.is_poisoned());

  explode = false;
  EXPECT_EQ(queue.next(), std::nullopt);  // nothing more, although items remain
  EXPECT_TRUE(queue.take_all().empty());  // and they are not handed out either
}

}  // namespace
}  // namespace thread_utils
