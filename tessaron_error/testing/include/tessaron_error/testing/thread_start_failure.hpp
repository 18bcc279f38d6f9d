// Test support: checking, inside a child process whose address space was
// starved (tessaron_testing::starve_thread_stacks), that code which starts
// threads fails cleanly when the system has no room for another stack.
//
//   void scenario() {  // run by EXPECT_EXIT(..., ExitedWithCode(0), "")
//     starve_thread_stacks(...);
//     tessaron_error::testing::exit_unless_thread_start_fails("the worker", [&] { start_worker(); });
//     ... check that nothing was left behind, _exit(1) on a fault ...
//     _exit(0);
//   }
//
// Returns when `start` throws an IoFailure carrying EAGAIN. Otherwise ends the
// process with exit code 1 after saying why on stderr: "<what> started" when
// `start` returned, or the unexpected failure's display form. Exceptions that
// are not Errors pass through (and so end the child as a crash).
// Thread rule: the child's main thread.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "tessaron_error/error.hpp"
#include "tessaron_error/failure.hpp"

namespace tessaron_error::testing {

template <class Fn>
void exit_unless_thread_start_fails(const std::string& what, Fn&& start) {
  try {
    std::forward<Fn>(start)();
  } catch (const Error& e) {
    const auto* io = e.as<IoFailure>();
    if (io != nullptr && io->raw_os_error() == EAGAIN) return;
    std::fprintf(stderr, "unexpected failure: %s\n", e.display().c_str());
    _exit(1);
  }
  std::fprintf(stderr, "%s started\n", what.c_str());
  _exit(1);
}

}  // namespace tessaron_error::testing
