// The display text of the failure an action throws, for tables of cases that
// expect either an exact failure or none.
//
// Thread rule: test code, any thread.
#pragma once

#include <functional>
#include <string>

#include "tessaron_error/failure.hpp"

namespace tessaron::test_support {

// The display text of the tessaron_error::Error `fn` throws, or
// "<no failure>" when it returns. Other exceptions pass through.
inline std::string display_of_failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const tessaron_error::Error& e) {
    return e.display();
  }
  return "<no failure>";
}

}  // namespace tessaron::test_support
