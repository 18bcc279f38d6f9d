// The form encoder against Node's URLSearchParams, the URL standard's own
// serializer.
#include "tessaron_http/form_urlencoded.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_json/json.hpp"
#include "tessaron_testing/process.hpp"

namespace tessaron_http {
namespace {

// Sends the pairs to Node as a JSON array of two-element arrays on standard input, so repeated
// names and their order survive, which a JSON object would not allow.
std::string url_search_params(const QueryPairs& pairs) {
  std::vector<std::vector<std::string>> list;
  for (const auto& [k, v] : pairs) list.push_back({k, v});
  return tessaron_testing::output_of(
      {"node", "-e",
       "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>"
       "process.stdout.write(new URLSearchParams(JSON.parse(s)).toString()))"},
      tessaron_json::to_string(list));
}

TEST(FormEncodeTest, EveryAsciiCharacterAndUtf8AsNodeDoes) {
  QueryPairs pairs;
  // Starts at 1, so NUL is not compared; 1 to 127 gives 127 pairs under the same name.
  for (int c = 1; c < 0x80; ++c) pairs.emplace_back("k", std::string(1, static_cast<char>(c)));
  // Each text serves as name and value, so both sides of the "=" are checked, including an empty
  // name.
  for (const char* text : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "a b+c/d=e~f*g%h", "", " "}) {
    pairs.emplace_back(text, text);
  }
  EXPECT_EQ(form_encode(pairs), url_search_params(pairs));
}

TEST(FormEncodeTest, JoinsPairsWithoutLeadingSeparator) {
  EXPECT_EQ(form_encode(QueryPairs{}), "");
  EXPECT_EQ(form_encode(QueryPairs{{"a", ""}}), "a=");
  EXPECT_EQ(form_encode(QueryPairs{{"a b", "1"}, {"c", "&="}}), "a+b=1&c=%26%3D");
}

}  // namespace
}  // namespace tessaron_http
