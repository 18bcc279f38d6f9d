// The outcome of reading a text, as the table-driven tests compare it:
// "OK <compact JSON of what was read>" or "ERR <display of the failure>".
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tessaron_json/json.hpp"

namespace tessaron_json::test {

template <class T>
std::string outcome(std::string_view text) {
  try {
    return "OK " + to_string(from_str<T>(text));
  } catch (const tessaron_error::Error& e) {
    return "ERR " + e.display();
  }
}

struct Case {
  const char* input;
  const char* expected;
};

inline void expect_cases(const std::vector<Case>& cases, std::string (*run)(std::string_view)) {
  for (const auto& c : cases) EXPECT_EQ(run(c.input), c.expected) << "input: " << c.input;
}

}  // namespace tessaron_json::test
