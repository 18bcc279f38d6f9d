/*
 * Checks a cancellation flag whose copies share one state: a new flag is clear, setting it through
 * one handle shows through the others, and separately made flags stay independent. The helper is
 * the common probe for a flag already set, covering both the boolean query and the error that the
 * throwing check raises. The last test carries a copy into a second thread.
 */
#include "tessaron/interrupt.hpp"

#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"

namespace tessaron::interrupt {
namespace {

using tessaron_error::Error;
using tessaron_error::Kind;
using tessaron_error::TessaronError;

void expect_interrupted(const Interrupt& interrupt) {
  EXPECT_TRUE(interrupt.is_interrupted());
  const Error e = tessaron_error::testing::failure_of([&] { interrupt.err_if_interrupted(); });
  const auto* kind = e.as<TessaronError>();
  // A fatal assertion leaves only this helper, which is enough to keep the next line from
  // following a null pointer.
  ASSERT_NE(kind, nullptr) << e.debug();
  EXPECT_EQ(kind->kind(), Kind::Interrupted);
  EXPECT_EQ(e.display(), "Interrupted.");
  EXPECT_EQ(tessaron_error::code(e), 2055);
  EXPECT_TRUE(tessaron_error::is_interrupted(e));
}

TEST(InterruptTest, ANewFlagIsClear) {
  const Interrupt interrupt;
  EXPECT_FALSE(interrupt.is_interrupted());
  EXPECT_NO_THROW(interrupt.err_if_interrupted());
}

TEST(InterruptTest, EveryCopySeesTheFlagSetThroughAnyOther) {
  const Interrupt manager_side;
  Interrupt operation_side = manager_side;
  Interrupt assigned;
  assigned = operation_side;
  // A moved handle still shares the flag (a move is a copy).
  Interrupt moved_from = manager_side;
  const Interrupt moved_to = std::move(moved_from);

  operation_side.interrupt();
  // Pointers, so that the original handles are probed and not fresh copies of them.
  const Interrupt* copies[] = {&manager_side, &operation_side, &assigned, &moved_from, &moved_to};
  for (const Interrupt* copy : copies) expect_interrupted(*copy);
  // Setting it again changes nothing.
  manager_side.interrupt();
  expect_interrupted(operation_side);
}

TEST(InterruptTest, SeparateFlagsStayApart) {
  const Interrupt first;
  const Interrupt second;
  first.interrupt();
  EXPECT_TRUE(first.is_interrupted());
  EXPECT_FALSE(second.is_interrupted());
}

TEST(InterruptTest, AFlagSetOnOneThreadStopsAPollingThread) {
  const Interrupt interrupt;
  std::thread worker([copy = interrupt] {
    // The operation's check-point loop: polls until the manager sets the flag.
    while (!copy.is_interrupted()) std::this_thread::yield();
    expect_interrupted(copy);
  });
  // Must come before the join: the worker leaves its loop only once the flag is set, so joining
  // first would wait forever.
  interrupt.interrupt();
  worker.join();
}

}  // namespace
}  // namespace tessaron::interrupt
