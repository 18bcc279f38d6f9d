// The signed chunk URL: its query against Node's URLSearchParams (the URL
// standard's form serializer), the part before it joined exactly.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron/api_client/responses.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_testing/process.hpp"

namespace tessaron::api_client::responses {
namespace {

// The path is expected to carry these digits exactly as given, so the same constant goes into the
// call and into the expected prefix.
constexpr const char* kHash = "0123456789ABCDEF0123456789ABCDEF";

// One query per signature, each as URLSearchParams writes the five pairs.
std::vector<std::string> node_queries(const std::vector<DownloadSignature>& signatures) {
  // Each signature becomes a list of name and value pairs, because URLSearchParams writes such a
  // list in its own order and the comparison below is on the exact text.
  std::vector<std::vector<std::vector<std::string>>> all;
  for (const DownloadSignature& s : signatures) {
    all.push_back({{"user_id", s.user_id},
                   {"expires", std::to_string(s.expires)},
                   {"signature", s.signature},
                   {"manifest_id", s.manifest_id},
                   {"branch_id", s.branch_id}});
  }
  // One node process serves the whole list: it reads stdin to the end, then prints a JSON array in
  // input order, so queries[i] belongs to signatures[i].
  const std::string out = tessaron_testing::output_of(
      {"node", "-e",
       "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>"
       "process.stdout.write(JSON.stringify(JSON.parse(s).map(p=>new URLSearchParams(p).toString()))))"},
      tessaron_json::to_string(all));
  return tessaron_json::from_str<std::vector<std::string>>(out);
}

TEST(DownloadUrlTest, QueryIsWhatUrlSearchParamsWritesAndTheRestIsJoinedAsIs) {
  const auto sig = [](std::string endpoint, std::string user, std::int32_t expires, std::string signature,
                      std::string manifest, std::string branch, std::string application) {
    // The fields are filled by position, in another order than the lambda's parameters. Most are
    // strings, so two swapped ones would still compile.
    return DownloadSignature{std::move(user),     std::move(application), std::move(manifest), std::move(branch),
                             expires,             std::move(signature),   std::move(endpoint)};
  };
  // The values include text that already looks escaped ("u%20" must become "u%2520"), multi-byte
  // UTF-8, empty fields and both ends of the 32-bit range. The lowest is written as -2147483647 -
  // 1 because 2147483648 does not fit an int before the minus applies.
  const std::vector<DownloadSignature> cases = {
      sig("https://cdn.example", "17", 1700000000, "abcDEF123", "42", "7", "99"),
      sig("https://cdn.example/", "user 1", -5, "a b+c/d=e", "m~1", "b*2", "99"),
      sig("https://cdn.example/base/", "u%20", 2147483647, "%2B%", "", "", "app"),
      sig("", "\xc3\xa9t\xc3\xa9", -2147483647 - 1, "\xe2\x82\xac\xf0\x9f\x98\x80", "&?#", "'\"<>", "1"),
      sig("http://127.0.0.1:8080", "", 0, "", "1", "2", "3"),
  };
  const std::vector<std::string> queries = node_queries(cases);
  ASSERT_EQ(queries.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const DownloadSignature& s = cases[i];
    const std::string url = s.download_url(kHash);
    const std::string prefix = s.endpoint + "/apps/" + s.application_id + "/blocks/" + kHash + "?";
    // This has to stop the test on a mismatch: substr below throws if the URL is shorter than the
    // prefix.
    ASSERT_EQ(url.substr(0, prefix.size()), prefix) << url;
    EXPECT_EQ(url.substr(prefix.size()), queries[i]) << url;
  }
  // Spelled out: a doubled slash after a trailing one, a minus sign, and the
  // escapes of "+", "/" and "=".
  EXPECT_EQ(cases[1].download_url(kHash),
            "https://cdn.example//apps/99/blocks/0123456789ABCDEF0123456789ABCDEF?user_id=user+1&expires=-5"
            "&signature=a+b%2Bc%2Fd%3De&manifest_id=m%7E1&branch_id=b*2");
  // An empty endpoint adds nothing, so the URL begins with the path itself.
  EXPECT_EQ(cases[3].download_url(kHash).substr(0, 6), "/apps/");
  EXPECT_EQ(cases[4].download_url(kHash),
            "http://127.0.0.1:8080/apps/3/blocks/0123456789ABCDEF0123456789ABCDEF?user_id=&expires=0&signature="
            "&manifest_id=1&branch_id=2");
}

TEST(DownloadUrlTest, TheSignedQueryCanCarryAnotherUserId) {
  const DownloadSignature s{"sig-user", "1", "2", "3", 4, "s", "e"};
  // The text already in the string must survive, since the query is appended. Only the user id
  // comes from the argument; "sig-user" must not appear.
  std::string out = "x?";
  s.append_signed_query(out, "client user");
  EXPECT_EQ(out, "x?user_id=client+user&expires=4&signature=s&manifest_id=2&branch_id=3");
}

}  // namespace
}  // namespace tessaron::api_client::responses
