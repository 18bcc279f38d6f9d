#include "tessaron_http/redact.hpp"

#include <gtest/gtest.h>

namespace tessaron_http {
namespace {

TEST(RedactUrlTest, HidesTheValuesOfTokenKeysOnly) {
  struct Case {
    const char* text;
    const char* redacted;
  };
  const Case cases[] = {
      {"https://api/oauth2/token/builds?grant_type=refresh_token&code=R1&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555"
       "&refresh_token=R1",
       "https://api/oauth2/token/builds?grant_type=refresh_token&code=[redacted]&redirect_uri=http%3A%2F%2F127.0.0.1"
       "%3A5555&refresh_token=[redacted]"},
      {"http://h/?access_token=abc#frag", "http://h/?access_token=[redacted]#frag"},
      {"http://h/?ACCESS_TOKEN=abc", "http://h/?ACCESS_TOKEN=[redacted]"},
      {"http://h/?code=", "http://h/?code=[redacted]"},
      // A key must be the whole key: these are other keys.
      {"http://h/?zipcode=1&barcode=2&code_x=3&codes=4", "http://h/?zipcode=1&barcode=2&code_x=3&codes=4"},
      // Signed download URLs carry no token of the user and stay whole.
      {"https://cdn/apps/1/blocks/AB?user_id=u&expires=1&signature=s%2B&manifest_id=m&branch_id=b",
       "https://cdn/apps/1/blocks/AB?user_id=u&expires=1&signature=s%2B&manifest_id=m&branch_id=b"},
      // Inside a message, the value ends where the URL does.
      {"error sending request for url (http://h/?code=SECRET): Failed",
       "error sending request for url (http://h/?code=[redacted]): Failed"},
      {"see http://h/?refresh_token=S and \"http://g/?code=T\"",
       "see http://h/?refresh_token=[redacted] and \"http://g/?code=[redacted]\""},
      {"no url here: code=1", "no url here: code=1"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_url(c.text), c.redacted) << c.text;
}

}  // namespace
}  // namespace tessaron_http
