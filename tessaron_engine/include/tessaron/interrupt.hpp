// `Interrupt`: the pause and cancel flag of one update or repair operation.
//
// The application manager makes one for each operation it starts, hands a
// copy to the operation and sets it to pause or cancel that operation. The
// operation, and every thread it starts, tests the flag at its check points
// and ends with the kind `Interrupted` once the flag is set. A pause and a
// cancel look the same from inside: the manager, which knows why it set the
// flag, decides what the ending means.
//
// The flag is only ever set, never cleared: an interrupted operation ends, and
// a later run of the same task gets a new `Interrupt`.
//
// Thread rule: copies share one flag and may live on any thread; `interrupt`
// is a plain atomic store and the tests are plain atomic loads, with no lock
// and no ordering with other data (a reader that sees the store late stops
// one step later). A copy lives as long as its holder; the flag as long as its
// longest-lived copy. Moving a handle copies it, so no handle is ever empty.
#pragma once

#include <atomic>
#include <memory>

namespace tessaron::interrupt {

class Interrupt {
 public:
  // A new handle to a flag that is not set.
  Interrupt() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  // Copies share the flag. (No move operations are declared, so a move copies
  // and the source keeps its flag.)
  Interrupt(const Interrupt&) = default;
  Interrupt& operator=(const Interrupt&) = default;

  // Sets the flag for every copy. Returns at once; setting it again changes
  // nothing.
  void interrupt() const noexcept { flag_->store(true, std::memory_order_relaxed); }

  bool is_interrupted() const noexcept { return flag_->load(std::memory_order_relaxed); }

  // The check point of an operation: returns when the flag is not set.
  // Throws `tessaron_error::Error` of kind `Interrupted` ("Interrupted.", a
  // backtrace captured here) when it is.
  void err_if_interrupted() const;

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace tessaron::interrupt
