// The result of reading a JSON text into a record, as one text a table of
// cases can hold: the read value or the reader's exact failure.
//
// Thread rule: test code, any thread.
#pragma once

#include <string>
#include <string_view>

#include "tessaron_error/failure.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron::test_support {

// "OK <compact JSON written back>" or "ERR <display text of the failure>".
template <class T>
std::string outcome(std::string_view text) {
  try {
    return "OK " + tessaron_json::to_string(tessaron_json::from_str<T>(text));
  } catch (const tessaron_error::Error& e) {
    return "ERR " + e.display();
  }
}

// "read <debug text of the value>" or the display text of the failure. The
// record's own debug_string is found through its namespace where it has one.
template <class T>
std::string debug_outcome(std::string_view text) {
  using tessaron_json::debug_string;
  try {
    return "read " + debug_string(tessaron_json::from_str<T>(text));
  } catch (const tessaron_error::Error& e) {
    return e.display();
  }
}

}  // namespace tessaron::test_support
