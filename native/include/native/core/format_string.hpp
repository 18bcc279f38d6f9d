// Joins values into one text, each written as a text stream writes it (texts
// as they are, numbers in decimal): the texts thrown into JavaScript.
#pragma once

#include <sstream>
#include <string>

namespace corvane {

template <class... Args>
std::string FormatString(const Args&... args) {
  std::ostringstream out;
  (out << ... << args);
  return out.str();
}

}  // namespace corvane
