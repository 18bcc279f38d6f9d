/*
 * Checks three renderings of one double against each other. In these cases the display form writes
 * out its zeros and has no exponent, while the other two switch to one for very large or small
 * values: 1e-5 gives 0.00001, 1e-05 and 1e-5.
 */
#include "number_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tessaron_json::detail {
namespace {

TEST(NumberText, ThreeLayoutsOfTheShortestDigits) {
  struct Case {
    double value;
    const char* display;  // failure messages
    const char* json;     // the writer
    const char* debug;    // log lines
  };
  const Case cases[] = {
      {0.0, "0", "0.0", "0.0"},
      {-0.0, "-0", "-0.0", "-0.0"},
      {1.0, "1", "1.0", "1.0"},
      {1.5, "1.5", "1.5", "1.5"},
      {100000.0, "100000", "100000.0", "100000.0"},
      {1e16, "10000000000000000", "1e+16", "1e16"},
      {1.8446744073709552e19, "18446744073709552000", "1.8446744073709552e+19", "1.8446744073709552e19"},
      {1e-4, "0.0001", "0.0001", "0.0001"},
      {1e-5, "0.00001", "1e-05", "1e-5"},
      {1.5e-7, "0.00000015", "1.5e-07", "1.5e-7"},
      {-2.5e300, nullptr, "-2.5e+300", "-2.5e300"},
      {5e-324, nullptr, "5e-324", "5e-324"},
  };
  for (const auto& c : cases) {
    // A null display text skips that check, as writing out 5e-324 without an exponent would take
    // hundreds of digits.
    if (c.display != nullptr) {
      EXPECT_EQ(display_double(c.value), c.display) << c.json;
    }
    EXPECT_EQ(json_double(c.value), c.json);
    EXPECT_EQ(debug_double(c.value), c.debug) << c.json;
  }
  EXPECT_EQ(display_double(std::numeric_limits<double>::infinity()), "inf");
}

}  // namespace
}  // namespace tessaron_json::detail
