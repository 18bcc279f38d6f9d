// Test support: records the crashes that the process-wide crash hook hears of
// while the recorder lives.
//
// Constructing a recorder takes the current hook aside and installs one that
// keeps each crash's message ("<none>" for a crash without one); destroying it
// puts the saved hook back. Make it a member of a test fixture so that each
// test sees only its own crashes:
//
//   class WorkerTest : public ::testing::Test {
//    protected:
//     tessaron_error::testing::CrashRecorder crashes_;
//   };
//   ...
//   EXPECT_EQ(crashes_.messages(), std::vector<std::string>{"boom"});
//
// Thread rule: the hook may run on any thread; `messages` may be called from
// any thread. Recorders must not overlap in time (the hook is process-wide):
// the later one would hide the earlier one's crashes. Nothing throws but
// allocation.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tessaron_error/crash.hpp"

namespace tessaron_error::testing {

class CrashRecorder {
 public:
  CrashRecorder();
  ~CrashRecorder();
  CrashRecorder(const CrashRecorder&) = delete;
  CrashRecorder& operator=(const CrashRecorder&) = delete;

  // The messages of the crashes recorded so far, in the order reported.
  std::vector<std::string> messages() const;

 private:
  CrashHook saved_;
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

}  // namespace tessaron_error::testing
