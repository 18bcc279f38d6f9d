// The callback query's form decoding, checked case by case and against
// Python's urllib.parse.parse_qsl as an independent decoder.
#include "credentials/callback_query.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_testing/process.hpp"

namespace tessaron::credentials::callback_query {
namespace {

using tessaron_http::QueryPairs;

// What Python's parse_qsl makes of each query, as pairs (one run for all).
std::vector<QueryPairs> python_pairs(const std::vector<std::string>& queries) {
  // The script writes each key and value followed by a zero byte, and a line end after each query.
  // Blank values are kept, so flag and x= both yield pairs, and invalid UTF-8 becomes the
  // replacement character.
  const std::string script =
      "import sys, urllib.parse\n"
      "for data in sys.stdin.buffer.read().split(b'\\n'):\n"
      "    # A raw byte and its percent escape decode alike; parse_qsl wants ASCII.\n"
      "    q = ''.join(chr(b) if b < 0x80 else '%%%02X' % b for b in data)\n"
      "    for k, v in urllib.parse.parse_qsl(q, keep_blank_values=True, encoding='utf-8', errors='replace'):\n"
      "        sys.stdout.buffer.write(k.encode() + b'\\0' + v.encode() + b'\\0')\n"
      "    sys.stdout.buffer.write(b'\\n')\n";
  std::string input;
  // The line end goes between queries only; one after the last would make Python see an extra,
  // empty query.
  for (std::size_t i = 0; i < queries.size(); ++i) input += (i == 0 ? "" : "\n") + queries[i];
  const std::string out = tessaron_testing::output_of({tessaron_testing::kDebianPython3, "-c", script}, input);
  std::vector<QueryPairs> all(1);
  std::size_t at = 0;
  while (at < out.size()) {
    // A line end is looked for only where a pair could start, so no test query may have a key that
    // decodes to a leading line end.
    if (out[at] == '\n') {
      all.emplace_back();
      ++at;
      continue;
    }
    const std::size_t k_end = out.find('\0', at);
    const std::size_t v_end = out.find('\0', k_end + 1);
    // For a, zero, 1, zero starting at 0, k_end is 1 and v_end is 3, and the next pair starts at
    // 4.
    all.back().emplace_back(out.substr(at, k_end - at), out.substr(k_end + 1, v_end - k_end - 1));
    at = v_end + 1;
  }
  all.pop_back();  // after the last query's line end
  return all;
}

TEST(CallbackQuery, FormDecodingAgreesWithPython) {
  const std::vector<std::string> queries = {
      "",
      "code=abc&state=0123",
      "a=1&&b=2&",
      "flag&x=",
      "=v&k=a=b",
      "sp+ace=%20x+y%2B",
      "pct=%zz%4%%41%e2%82%ac",
      "bad=%ff%C3%28&ok=%C3%A9",
      "code=1&code=2",
      "uni=\xc3\xa9t\xc3\xa9",
  };
  const std::vector<QueryPairs> expected = python_pairs(queries);
  // Stops the test on a mismatch, since the loop indexes both lists together.
  ASSERT_EQ(expected.size(), queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(form_decode(queries[i]), expected[i]) << queries[i];
}

TEST(CallbackQuery, TheLastCodeAndStateWin) {
  struct Case {
    std::string target;
    std::string code;
    std::string state;
  };
  // Names match by exact case, the path plays no part, and the fragment is cut off: #code=frag
  // leaves the code empty. A missing parameter and an empty one both give empty text.
  const Case cases[] = {
      {"/?code=c1&state=s1", "c1", "s1"},
      {"/favicon.ico?state=s&code=a&code=b", "b", "s"},
      {"/", "", ""},
      {"/?Code=x&STATE=y&codes=z", "", ""},
      {"/?code=a%2Bb+c&state=", "a+b c", ""},
      {"/path?state=s#code=frag", "", "s"},
  };
  for (const Case& c : cases) {
    const CallbackParams params = callback_params(target_query(c.target));
    EXPECT_EQ(params.code, c.code) << c.target;
    EXPECT_EQ(params.state, c.state) << c.target;
  }
}

}  // namespace
}  // namespace tessaron::credentials::callback_query
