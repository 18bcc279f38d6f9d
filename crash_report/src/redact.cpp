#include "crash_report/redact.hpp"

#include <cstddef>

namespace crash_report {
namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != b[i]) return false;
  }
  return true;
}

bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// How deeply quoted a `"` preceded by `run` backslashes is: 0 for a quote of
// the text itself, 1 for a quote inside a quoted text, and so on. Each level
// of escaping turns the backslashes before a quote into 2n+1 of them.
int quote_depth(std::size_t run) { return run % 2 == 1 ? 1 + quote_depth((run - 1) / 2) : 0; }

// The number of backslashes a quote at `depth` is written with: 2^depth - 1.
std::size_t quote_run(int depth) { return (std::size_t{1} << depth) - 1; }

// Where the quoted value starting at `from` (just after its opening quote at
// `depth`) ends: the first backslash of its closing quote, or the end of the
// text. A quote of a shallower depth ends it too (the text around it closed).
std::size_t closing_quote(std::string_view text, std::size_t from, int depth) {
  std::size_t p = from;
  while (p < text.size()) {
    if (text[p] != '\\' && text[p] != '"') {
      ++p;
      continue;
    }
    std::size_t run = 0;
    while (p + run < text.size() && text[p + run] == '\\') ++run;
    if (p + run < text.size() && text[p + run] == '"') {
      const int d = quote_depth(run);
      if (d <= depth) return p + run - quote_run(d);
      p += run + 1;
    } else {
      p += run;
    }
  }
  return text.size();
}

bool ends_bare_value(char c, bool to_end_of_line) {
  switch (c) {
    case '\r': case '\n': case '"': case '\\': case ',': case ';': case '}': case ']': case ')':
      return true;
    case ' ': case '\t': case '&': case '>':
      return !to_end_of_line;
    default:
      return false;
  }
}

bool is_credential_char(char c) {
  return is_name_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

// After a secret name ending at `at`: when a separator and a value follow,
// appends everything up to the value and the marker to `out`, and returns
// where copying goes on; otherwise returns `at` with `out` unchanged.
std::size_t redact_value(std::string_view text, std::size_t at, bool to_end_of_line, std::string& out) {
  const std::size_t n = text.size();
  std::size_t k = at;
  std::size_t q = k;
  while (q < n && text[q] == '\\') ++q;
  if (q < n && text[q] == '"') k = q + 1;  // the name's own closing quote
  while (k < n && is_blank(text[k])) ++k;
  if (k >= n || (text[k] != ':' && text[k] != '=')) return at;
  ++k;
  while (k < n && is_blank(text[k])) ++k;
  if (text.substr(k).starts_with("Some(")) k += 5;

  std::size_t v = k;
  while (v < n && text[v] == '\\') ++v;
  if (v < n && text[v] == '"') {
    const std::size_t start = v + 1;
    const std::size_t end = closing_quote(text, start, quote_depth(v - k));
    out.append(text.substr(at, start - at));
    out.append(kRedacted);
    return end;
  }
  std::size_t end = k;
  while (end < n && !ends_bare_value(text[end], to_end_of_line)) ++end;
  while (to_end_of_line && end > k && is_blank(text[end - 1])) --end;
  if (end == k) return at;
  out.append(text.substr(at, k - at));
  out.append(kRedacted);
  return end;
}

// After "Bearer" or "Basic" ending at `at`: blanks and a credential.
std::size_t redact_credential(std::string_view text, std::size_t at, std::string& out) {
  std::size_t k = at;
  while (k < text.size() && text[k] == ' ') ++k;
  if (k == at) return at;
  std::size_t end = k;
  while (end < text.size() && is_credential_char(text[end])) ++end;
  if (end == k) return at;
  out.append(text.substr(at, k - at));
  out.append(kRedacted);
  return end;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_name_char(text[i]) || (i > 0 && is_name_char(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_name_char(text[j])) ++j;
    const std::string_view name = text.substr(i, j - i);
    out.append(name);
    const bool authorization = iequals(name, "authorization");
    if (authorization || iends_with(name, "token")) {
      i = redact_value(text, j, authorization, out);
    } else if (iequals(name, "bearer") || iequals(name, "basic")) {
      i = redact_credential(text, j, out);
    } else {
      i = j;
    }
  }
  return out;
}

}  // namespace crash_report
