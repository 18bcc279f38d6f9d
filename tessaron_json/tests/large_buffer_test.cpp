/*
 * Checks that reserve_large gives a string at least the requested room without changing its text,
 * does nothing when the room is already there, and throws when no string could be that long. The
 * sizes tried include both sides of kMappedBuffer.
 */
#include "tessaron_json/large_buffer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tessaron_json {
namespace {

TEST(ReserveLarge, GrowsToTheRoomAskedForAndKeepsTheContent) {
  // Longer than the short-string buffer, so the content lives on the heap.
  const std::string content = "{\"files\":{\"a\":1}}" + std::string(100, 'x');
  for (const std::size_t capacity : {std::size_t{1}, content.size() + 1, std::size_t{3} << 20, kMappedBuffer,
                                     kMappedBuffer + 1, (std::size_t{40} << 20) + 12345}) {
    std::string text = content;
    reserve_large(text, capacity);
    EXPECT_EQ(text, content) << capacity;
    // Only a lower bound is checked, so a larger capacity is fine. The resize below goes up to the
    // real capacity, which fills the room without another allocation.
    EXPECT_GE(text.capacity(), capacity) << capacity;
    // The room is writable to its end (a sanitizer build checks the bounds).
    text.resize(text.capacity(), 'y');
    EXPECT_EQ(text.find_first_not_of('y', content.size()), std::string::npos) << capacity;
    EXPECT_EQ(text.compare(0, content.size(), content), 0) << capacity;
  }
}

TEST(ReserveLarge, LeavesAStringWithEnoughRoomAsItIs) {
  std::string text(100, 'a');
  text.reserve(5000);
  const char* data = text.data();
  reserve_large(text, 4000);
  EXPECT_EQ(text.data(), data);
  EXPECT_EQ(text, std::string(100, 'a'));
}

TEST(ReserveLarge, RoomBeyondAnyStringIsRefusedAndTheTextKept) {
  std::string text = "kept";
  for (const std::size_t capacity : {text.max_size() + 1, static_cast<std::size_t>(-1)}) {
    EXPECT_THROW(reserve_large(text, capacity), std::length_error) << capacity;
    EXPECT_EQ(text, "kept");
  }
}

}  // namespace
}  // namespace tessaron_json
