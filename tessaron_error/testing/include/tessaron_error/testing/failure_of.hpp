// Test support: the Error that a piece of code throws.
//
//   const tessaron_error::Error e = tessaron_error::testing::failure_of([&] { open(missing); });
//   EXPECT_NE(e.as<tessaron_error::IoFailure>(), nullptr);
//
// When `fn` throws no Error, the calling test fails (reported at the caller's
// line) and the result is an UnknownError, so that the test's own checks go on
// and fail on it instead of crashing. Any other exception passes through.
// Thread rule: as the calling test.
#pragma once

#include <source_location>
#include <utility>

#include <gtest/gtest.h>

#include "tessaron_error/error.hpp"

namespace tessaron_error::testing {

template <class Fn>
Error failure_of(Fn&& fn, std::source_location where = std::source_location::current()) {
  try {
    std::forward<Fn>(fn)();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "no error thrown";
  return Error(TessaronError::UnknownError());
}

}  // namespace tessaron_error::testing
