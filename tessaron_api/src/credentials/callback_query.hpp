// Reading the query of the login's callback request: the form decoding of
// the URL standard (application/x-www-form-urlencoded parsing), and the two
// values the login needs from it.
//
// Thread rule: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "tessaron_http/form_urlencoded.hpp"

namespace tessaron::credentials::callback_query {

// The pairs of `text`, in order: split at every "&", empty pieces skipped;
// name and value split at the first "=" (none: the value is empty); "+" is a
// space, "%" and two hex digits the byte they spell (any other "%" stays);
// the bytes are then read as UTF-8, each invalid sequence becoming U+FFFD.
tessaron_http::QueryPairs form_decode(std::string_view text);

// The query of a request target: what follows the first "?", up to a "#";
// empty without one.
std::string_view target_query(std::string_view target);

struct CallbackParams {
  // Empty when the key is absent.
  std::string code;
  std::string state;
};

// The values of the keys "code" and "state" (compared exactly) of a decoded
// `query`; a later pair of one key replaces an earlier one.
CallbackParams callback_params(std::string_view query);

}  // namespace tessaron::credentials::callback_query
