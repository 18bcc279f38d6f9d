// The application/x-www-form-urlencoded serializer of the URL standard, for
// query strings and form bodies.
//
// Each byte of the UTF-8 text: ASCII letters, digits and "*", "-", ".", "_"
// stay; a space becomes "+"; every other byte becomes "%" and two upper-case
// hexadecimal digits. Pairs are written name "=" value and joined by "&"; an
// empty value still gives "name=".
//
// Thread rule: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaron_http {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Appends the encoded form of `text` to `out`.
void append_form_encoded(std::string& out, std::string_view text);

std::string form_encode(std::string_view text);

// "n1=v1&n2=v2", the pairs in the order given; "" for no pairs.
std::string form_encode(const QueryPairs& pairs);

}  // namespace tessaron_http
