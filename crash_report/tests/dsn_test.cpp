#include "crash_report/dsn.hpp"

#include <gtest/gtest.h>

#include <string>

namespace crash_report {
namespace {

struct ValidCase {
  const char* dsn;
  const char* envelope_url;
  const char* auth;
};

TEST(DsnTest, ValidAddressesGiveTheirEnvelopeEndpointAndAuthHeader) {
  const ValidCase cases[] = {
      {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.com/4242",
       "https://o1.ingest.example.com/api/4242/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=0123456789abcdef0123456789abcdef"},
      {"http://key@127.0.0.1:9000/42", "http://127.0.0.1:9000/api/42/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=key"},
      {"https://pub:sec@host/prefix/more/7", "https://host/prefix/more/api/7/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=pub, sentry_secret=sec"},
  };
  for (const auto& c : cases) {
    const auto dsn = Dsn::parse(c.dsn);
    ASSERT_TRUE(dsn.has_value()) << c.dsn;
    EXPECT_EQ(dsn->envelope_url(), c.envelope_url);
    EXPECT_EQ(dsn->auth_header("c/1"), c.auth);
    EXPECT_EQ(dsn->text(), c.dsn);
  }
}

TEST(DsnTest, MalformedAddressesAreRefused) {
  const char* cases[] = {
      "",
      "not a url",
      "ftp://key@host/1",                 // scheme
      "https://host/1",                   // no key
      "https://@host/1",                  // empty key
      "https://key@/1",                   // no host
      "https://key@host",                 // no project
      "https://key@host/",                // empty project
      "https://key@host/abc",             // project not numeric
      "https://key@host:0/1",             // port out of range
      "https://key@host:70000/1",
      "https://key@host:x/1",
      "https://key@host/1?x=1",           // query
      "https://key@host/1#f",             // fragment
      "https://k ey@host/1",              // blank in key
      "https://key@ho\nst/1",             // control character
      "https://key@host//1",              // empty path segment
      "https://key:@host/1",              // empty secret
      "https://ke/y@host/1",
  };
  for (const char* c : cases) EXPECT_FALSE(Dsn::parse(c).has_value()) << c;
}

}  // namespace
}  // namespace crash_report
