#include "crash_report/redact.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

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

// Where the value starting at `from` ends when it is an array or an object
// (`text[from]` is "[" or "{"): just after its closing bracket. Its strings
// are quoted at `depth`; a quote of a shallower depth ends it too (the text
// around it closed), and so does the end of the text (a cut-off value).
std::size_t closing_bracket(std::string_view text, std::size_t from, int depth) {
  int nesting = 0;
  std::size_t p = from;
  while (p < text.size()) {
    const char c = text[p];
    if (c == '[' || c == '{') {
      ++nesting;
      ++p;
    } else if (c == ']' || c == '}') {
      ++p;
      if (--nesting == 0) return p;
    } else if (c == '\\' || c == '"') {
      std::size_t run = 0;
      while (p + run < text.size() && text[p + run] == '\\') ++run;
      if (p + run >= text.size() || text[p + run] != '"') {
        p += run;
        continue;
      }
      const int d = quote_depth(run);
      if (d < depth) return p + run - quote_run(d);
      if (d > depth) {
        p += run + 1;
        continue;
      }
      const std::size_t end = closing_quote(text, p + run + 1, depth);
      if (end >= text.size()) return text.size();
      std::size_t after = end;
      while (after < text.size() && text[after] == '\\') ++after;
      if (after >= text.size() || text[after] != '"' || quote_depth(after - end) != depth) return end;
      p = after + 1;
    } else {
      ++p;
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
  int depth = 0;
  while (q < n && text[q] == '\\') ++q;
  if (q < n && text[q] == '"') {
    k = q + 1;  // the name's own closing quote
    depth = quote_depth(q - at);
  }
  while (k < n && is_blank(text[k])) ++k;
  if (k >= n || (text[k] != ':' && text[k] != '=')) return at;
  ++k;
  while (k < n && is_blank(text[k])) ++k;
  if (text.substr(k).starts_with("Some(")) k += 5;
  // An array or an object goes whole, whatever it holds.
  if (k < n && (text[k] == '[' || text[k] == '{')) {
    out.append(text.substr(at, k - at));
    out.append(kRedacted);
    return closing_bracket(text, k, depth);
  }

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

// In the array form of a command the user token has a place of its own:
// ["SetCredentials", user_id, user_token] and ["SetCurrentTask",
// application_id, branch_id, action, user_id, user_token]. The element index
// of the token after a command name; 0 for any other name.
int token_element_of_command(std::string_view name) {
  if (iequals(name, "setcredentials")) return 2;
  if (iequals(name, "setcurrenttask")) return 5;
  return 0;
}

// One element of an array, its strings quoted at some depth: what a redaction
// replaces (a string's text without its quotes, any other value whole) and
// where the element ends.
struct ArrayElement {
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  std::size_t end = 0;
};

ArrayElement array_element_at(std::string_view text, std::size_t from, int depth) {
  const std::size_t n = text.size();
  std::size_t v = from;
  while (v < n && text[v] == '\\') ++v;
  if (v < n && text[v] == '"' && quote_depth(v - from) == depth && v - from == quote_run(depth)) {
    const std::size_t end = closing_quote(text, v + 1, depth);
    std::size_t after = end;
    while (after < n && text[after] == '\\') ++after;
    if (after < n && text[after] == '"' && quote_depth(after - end) == depth) ++after;
    return {v + 1, end, after};
  }
  if (from < n && (text[from] == '[' || text[from] == '{')) {
    const std::size_t end = closing_bracket(text, from, depth);
    return {from, end, end};
  }
  std::size_t end = from;
  while (end < n && !ends_bare_value(text[end], false)) ++end;
  return {from, end, end};
}

// When the name at [name_begin, name_end) is a command's name opening an
// array (`["SetCredentials", ...`, its quotes at any depth), the part of
// the token element to hide; none otherwise, or when the array is too short.
std::optional<std::pair<std::size_t, std::size_t>> command_array_token(std::string_view text, std::size_t name_begin,
                                                                        std::size_t name_end, int element) {
  const std::size_t n = text.size();
  if (name_begin == 0 || text[name_begin - 1] != '"') return std::nullopt;
  std::size_t quote = name_begin - 1;
  while (quote > 0 && text[quote - 1] == '\\') --quote;
  const std::size_t run = name_begin - 1 - quote;
  const int depth = quote_depth(run);
  if (run != quote_run(depth)) return std::nullopt;
  std::size_t before = quote;
  while (before > 0 && is_blank(text[before - 1])) --before;
  if (before == 0 || text[before - 1] != '[') return std::nullopt;
  std::size_t p = name_end;
  while (p < n && text[p] == '\\') ++p;
  if (p >= n || text[p] != '"' || p - name_end != quote_run(depth)) return std::nullopt;
  ++p;
  for (int index = 1;; ++index) {
    while (p < n && is_blank(text[p])) ++p;
    if (p >= n || text[p] != ',') return std::nullopt;
    ++p;
    while (p < n && is_blank(text[p])) ++p;
    const ArrayElement e = array_element_at(text, p, depth);
    if (index == element) return std::make_pair(e.value_begin, e.value_end);
    if (e.end == p) return std::nullopt;
    p = e.end;
  }
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Token elements of command arrays found ahead, by where they begin.
  std::vector<std::pair<std::size_t, std::size_t>> ahead;
  std::size_t i = 0;
  while (i < text.size()) {
    while (!ahead.empty() && ahead.front().first < i) ahead.erase(ahead.begin());  // inside a hidden value
    if (!ahead.empty() && ahead.front().first == i) {
      out.append(kRedacted);
      i = ahead.front().second;
      ahead.erase(ahead.begin());
      continue;
    }
    if (!is_name_char(text[i]) || (i > 0 && is_name_char(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_name_char(text[j]) && (ahead.empty() || j < ahead.front().first)) ++j;
    const std::string_view name = text.substr(i, j - i);
    if (const int element = token_element_of_command(name)) {
      if (const auto token = command_array_token(text, i, j, element)) {
        ahead.insert(std::upper_bound(ahead.begin(), ahead.end(), *token), *token);
      }
    }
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
