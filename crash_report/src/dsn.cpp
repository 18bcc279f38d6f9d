/*
 * Takes a report address apart into scheme, keys, host, path prefix and project id, then joins
 * those parts into the two strings a request needs: the URL to post to and the auth header.
 * `parse` checks each part before it hands out a `Dsn`; the two builders neither check nor escape
 * again. Whatever `is_plain` lets through therefore reaches both strings as it stands.
 */
#include "crash_report/dsn.hpp"

#include <algorithm>
#include <cstdint>

namespace crash_report {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Letters, digits and the few marks a key or host name may hold; nothing that
// would change the meaning of a URL or of the auth header.
bool is_plain(std::string_view s) {
  // An empty text passes, as `all_of` holds for no characters; callers test for empty themselves.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
}

bool valid_port(std::string_view s) {
  // Five digits at most keep `v` below 100,000, so it cannot overflow; 70000 passes here and fails
  // the range test below.
  if (!is_digits(s) || s.size() > 5) return false;
  std::uint32_t v = 0;
  for (const char c : s) v = v * 10 + static_cast<std::uint32_t>(c - '0');
  return v >= 1 && v <= 65535;
}

}  // namespace

std::optional<Dsn> Dsn::parse(std::string_view text) {
  Dsn dsn;
  dsn.text_ = std::string(text);
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  dsn.scheme_ = std::string(text.substr(0, scheme_end));
  if (dsn.scheme_ != "http" && dsn.scheme_ != "https") return std::nullopt;
  std::string_view rest = text.substr(scheme_end + 3);

  const std::size_t at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view user = rest.substr(0, at);
  rest = rest.substr(at + 1);
  const std::size_t colon = user.find(':');
  if (colon != std::string_view::npos) {
    dsn.secret_key_ = std::string(user.substr(colon + 1));
    user = user.substr(0, colon);
    if (dsn.secret_key_.empty() || !is_plain(dsn.secret_key_)) return std::nullopt;
  }
  if (user.empty() || !is_plain(user)) return std::nullopt;
  dsn.public_key_ = std::string(user);

  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash + 1);
  // Without a colon, `substr(0, npos)` takes the whole authority as the host. Colons before the
  // last stay in `host`, where `is_plain` refuses them, so a bracketed IPv6 address does not
  // parse.
  const std::size_t port_colon = authority.rfind(':');
  std::string_view host = authority.substr(0, port_colon);
  if (port_colon != std::string_view::npos && !valid_port(authority.substr(port_colon + 1))) {
    return std::nullopt;
  }
  if (host.empty() || !is_plain(host)) return std::nullopt;
  // Keeps the port, which has no field of its own and which `envelope_url` needs.
  dsn.host_ = std::string(authority);

  const std::size_t last = path.rfind('/');
  const std::string_view project = last == std::string_view::npos ? path : path.substr(last + 1);
  const std::string_view prefix = last == std::string_view::npos ? std::string_view() : path.substr(0, last + 1);
  if (!is_digits(project)) return std::nullopt;
  // `prefix` is empty or ends in "/", so `find` hits each time and `end + 1` cannot wrap round.
  // "a//" is refused at its empty second segment.
  for (std::size_t i = 0; i < prefix.size();) {
    const std::size_t end = prefix.find('/', i);
    const std::string_view segment = prefix.substr(i, end - i);
    if (segment.empty() || !is_plain(segment)) return std::nullopt;
    i = end + 1;
  }
  dsn.path_ = std::string(prefix);
  dsn.project_id_ = std::string(project);
  return dsn;
}

// `path_` is empty or ends in "/": the path "a/b/42" becomes "/a/b/api/42/envelope/", and "42"
// becomes "/api/42/envelope/".
std::string Dsn::envelope_url() const {
  return scheme_ + "://" + host_ + "/" + path_ + "api/" + project_id_ + "/envelope/";
}

std::string Dsn::auth_header(std::string_view client) const {
  std::string out = "Sentry sentry_version=7, sentry_client=";
  out += client;
  out += ", sentry_key=" + public_key_;
  if (!secret_key_.empty()) out += ", sentry_secret=" + secret_key_;
  return out;
}

}  // namespace crash_report
