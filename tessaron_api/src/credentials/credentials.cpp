/*
 * Holds a user's credentials as one of two variants, renews them, and maps them to JSON. The JSON
 * form is an object with a single key, the variant's name, whose value is that variant's record,
 * as in {"PlainCredentials": {"user_id": "u", "token": "t"}}. Renewal concerns the OAuth2 variant
 * alone: its access token is checked first, and the refresh token is spent only when that check
 * fails.
 */
#include "tessaron/credentials/credentials.hpp"

#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>

#include "tessaron/credentials/oauth2.hpp"
#include "tessaron_error/error.hpp"

namespace tessaron::credentials {

// The explicit return type keeps the lambda from copying the string. The reference points into
// `value_`, so it must not outlive this object or an assignment to it.
const std::string& Credentials::user_id() const noexcept {
  return std::visit([](const auto& v) -> const std::string& { return v.user_id; }, value_);
}

// Leaves this object unchanged and returns the credentials to use from now on, which the caller
// has to keep. Plain credentials come back as a copy without any request.
Credentials Credentials::refresh(std::string_view endpoint, const tessaron_http::InterruptCheck& interrupted) const {
  const OAuth2Credentials* o = oauth2();
  if (o == nullptr) return *this;
  try {
    check_token(endpoint, o->access_token, interrupted);
    return *this;
  } catch (const tessaron_error::Error& e) {
    // An interrupted check says nothing about the token, so it must not lead to another request.
    if (tessaron_error::is_interrupted(e)) throw;
    // The access token is no good (or could not be checked): the refresh
    // token decides.
  }
  return token_request(endpoint, "refresh_token", o->refresh_token, interrupted);
}

}  // namespace tessaron::credentials

// The fields of each variant inside the JSON form. Declared here only: no
// other code reads or writes a variant alone, and the variants' debug text
// stays "Credentials" everywhere else.
template <>
struct tessaron_json::Record<tessaron::credentials::PlainCredentials> {
  using T = tessaron::credentials::PlainCredentials;
  static constexpr std::string_view name = "PlainCredentials";
  static constexpr auto fields =
      std::make_tuple(tessaron_json::required("user_id", &T::user_id), tessaron_json::required("token", &T::token));
};

template <>
struct tessaron_json::Record<tessaron::credentials::OAuth2Credentials> {
  using T = tessaron::credentials::OAuth2Credentials;
  static constexpr std::string_view name = "OAuth2Credentials";
  static constexpr auto fields = std::make_tuple(tessaron_json::required("user_id", &T::user_id),
                                                 tessaron_json::required("access_token", &T::access_token),
                                                 tessaron_json::required("refresh_token", &T::refresh_token));
};

namespace tessaron_json {

using tessaron::credentials::Credentials;
using tessaron::credentials::OAuth2Credentials;
using tessaron::credentials::PlainCredentials;

namespace {
// `read` and `write` pick names by position: 0 is plain, 1 is OAuth2. Changing a name makes JSON
// written earlier unreadable.
constexpr std::string_view kVariants[] = {"PlainCredentials", "OAuth2Credentials"};
}  // namespace

Credentials Codec<Credentials>::read(Reader& r) {
  r.begin_object(expected());
  try {
    std::string_view key;
    // An empty object names no variant, so there is nothing to choose a record type by.
    if (!r.next_key(key)) r.fail_invalid_length(0, "1 element in map");
    std::optional<Credentials> value;
    if (key == kVariants[0]) {
      r.colon();
      value.emplace(detail::read_record<PlainCredentials>(r));
    } else if (key == kVariants[1]) {
      r.colon();
      value.emplace(detail::read_record<OAuth2Credentials>(r));
    } else {
      r.fail_unknown_variant(key, kVariants, std::size(kVariants));
    }
    // One key is the whole form; a second is refused even if it names a valid variant. The
    // reported length is 2 however many more follow.
    if (r.next_key(key)) r.fail_invalid_length(2, "1 element in map");
    r.end_object();
    return std::move(*value);
  } catch (ReadFailure& failure) {
    // A failure that already has a position keeps it; the others get theirs here before going on
    // to the caller.
    if (!failure.positioned()) r.place_failure(failure, '}');
    throw;
  }
}

void Codec<Credentials>::write(Writer& w, const Credentials& value) {
  w.begin_object();
  if (const auto* plain = value.plain()) {
    w.key(kVariants[0]);
    write_value(w, *plain);
  } else {
    w.key(kVariants[1]);
    // Not plain means OAuth2, which makes this dereference valid. A third variant would need its
    // own branch here and in `read`.
    write_value(w, *value.oauth2());
  }
  w.end_object();
}

}  // namespace tessaron_json
