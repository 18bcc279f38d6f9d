#include "crash_report/redact.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tessaron_error/debug_text.hpp"
#include "tessaron_json/reader.hpp"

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

// Past the blanks from `k` (up to `end`), also those written as escapes, as
// the line breaks of a JSON text look once the text is quoted (\n, \\n, ...).
std::size_t skip_blanks(std::string_view text, std::size_t k, std::size_t end) {
  while (k < end) {
    if (is_blank(text[k])) {
      ++k;
      continue;
    }
    std::size_t run = k;
    while (run < end && text[run] == '\\') ++run;
    if (run == k || run >= end || (text[run] != 'n' && text[run] != 't' && text[run] != 'r')) return k;
    k = run + 1;
  }
  return k;
}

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

// Whether [from, to), an array or object or the elements of one, its strings
// quoted at `depth`, has nothing left to hide: brackets, commas, colons and
// blanks, the names of object members, and values already hidden (the string
// "[redacted]", or the bare marker where a text was cut). A rejected
// command's text as its error report repeats it is made of such values: it
// stays as the host was shown it.
bool holds_only_hidden_values(std::string_view text, std::size_t from, std::size_t to, int depth) {
  std::vector<char> open;  // the brackets and braces open within the range
  std::size_t p = from;
  for (;;) {
    p = skip_blanks(text, p, to);
    if (p >= to) return true;
    const char c = text[p];
    if (c == '[' && text.substr(p).starts_with(kRedacted)) {
      p += kRedacted.size();
    } else if (c == '[' || c == '{') {
      open.push_back(c);
      ++p;
    } else if (c == ']' || c == '}') {
      if (!open.empty()) open.pop_back();
      ++p;
    } else if (c == ',' || c == ':') {
      ++p;
    } else {
      std::size_t q = p;
      while (q < to && text[q] == '\\') ++q;
      if (q >= to || text[q] != '"' || q - p != quote_run(depth)) return false;
      const std::size_t end = closing_quote(text, q + 1, depth);
      std::size_t after = end;
      while (after < to && text[after] == '\\') ++after;
      if (after >= to || text[after] != '"' || after - end != quote_run(depth)) return false;
      const bool hidden = text.substr(q + 1, end - q - 1) == kRedacted;
      p = after + 1;
      if (!hidden) {
        const std::size_t colon = skip_blanks(text, p, to);
        if (open.empty() || open.back() != '{' || colon >= to || text[colon] != ':') return false;
      }
    }
  }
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
  k = skip_blanks(text, k, n);
  if (k >= n || (text[k] != ':' && text[k] != '=')) return at;
  k = skip_blanks(text, k + 1, n);
  if (text.substr(k).starts_with("Some(")) k += 5;
  // An array or an object goes whole, unless all it holds is hidden already.
  if (k < n && (text[k] == '[' || text[k] == '{')) {
    const std::size_t end = closing_bracket(text, k, depth);
    if (holds_only_hidden_values(text, k, end, depth)) {
      out.append(text.substr(at, end - at));
      return end;
    }
    out.append(text.substr(at, k - at));
    out.append(kRedacted);
    return end;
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

// ---- names behind escapes ------------------------------------------------------

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `at`, when there are four.
std::optional<std::uint32_t> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const int digit = hex_digit(s[k]);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// One level of escapes resolved, as a JSON string or a debug text writes
// them: \" \\ \/ \' \b \f \n \r \t, \uXXXX (a surrogate pair as one
// character, a lone surrogate as U+FFFD) and \u{X...}. An escape that neither
// writes stays as written.
std::string unescape_once(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    const char e = s[i + 1];
    char plain = 0;
    switch (e) {
      case '"': case '\\': case '/': case '\'': plain = e; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      default: break;
    }
    if (plain != 0) {
      out += plain;
      i += 2;
      continue;
    }
    if (e == 'u' && i + 2 < s.size() && s[i + 2] == '{') {
      std::uint32_t cp = 0;
      std::size_t k = i + 3;
      while (k < s.size() && k < i + 9 && hex_digit(s[k]) >= 0) cp = cp << 4 | static_cast<std::uint32_t>(hex_digit(s[k++]));
      if (k > i + 3 && k < s.size() && s[k] == '}') {
        tessaron_error::debug_text::append_utf8(out, cp);
        i = k + 1;
        continue;
      }
    } else if (e == 'u') {
      if (const auto cp = hex4(s, i + 2)) {
        std::uint32_t code_point = *cp;
        i += 6;
        if (code_point >= 0xD800 && code_point <= 0xDBFF && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          const auto low = hex4(s, i + 2);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            code_point = 0x10000 + ((code_point - 0xD800) << 10 | (*low - 0xDC00));
            i += 6;
          }
        }
        tessaron_error::debug_text::append_utf8(out, code_point);
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// A quoted text at `depth` as its writer meant it: the escapes of each level
// of quoting resolved, and those of the JSON string inside.
std::string decode_quoted(std::string_view raw, int depth) {
  std::string text(raw);
  for (int level = 0; level <= depth && text.find('\\') != std::string::npos; ++level) text = unescape_once(text);
  return text;
}

// A quoted text with escapes in it, starting at `i` (the first backslash of
// its opening quote, or the quote): where its text begins and ends (the first
// backslash of its closing quote at the same depth), and the text decoded.
struct EscapedName {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string decoded;
};

std::optional<EscapedName> escaped_name_at(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  if (i > 0 && text[i - 1] == '\\') return std::nullopt;  // inside a run of backslashes
  std::size_t run = 0;
  while (i + run < n && text[i + run] == '\\') ++run;
  if (i + run >= n || text[i + run] != '"') return std::nullopt;
  const int depth = quote_depth(run);
  if (run != quote_run(depth)) return std::nullopt;
  const std::size_t begin = i + run + 1;
  const std::size_t end = closing_quote(text, begin, depth);
  if (end >= n) return std::nullopt;
  std::size_t closing = 0;
  while (text[end + closing] == '\\') ++closing;
  if (quote_depth(closing) != depth) return std::nullopt;
  const std::string_view raw = text.substr(begin, end - begin);
  if (raw.find('\\') == std::string_view::npos) return std::nullopt;  // the plain scan reads it as it stands
  return EscapedName{begin, end, decode_quoted(raw, depth)};
}

// ---- command arrays ---------------------------------------------------------------

// In the array form of a command the user token has a place of its own:
// ["SetCredentials", user_id, user_token] and ["SetCurrentTask",
// application_id, branch_id, action, user_id, user_token]. A rejected array
// may miss elements or have too many, so its token may stand in any place
// after the name (["SetCurrentTask","1","tok"] puts it in the branch id's):
// every element after the name is hidden. The index of the first hidden
// element; 0 for any other name.
int first_hidden_element(std::string_view name) {
  if (iequals(name, "setcredentials") || iequals(name, "setcurrenttask")) return 1;
  return 0;
}

// One element of an array, its strings quoted at some depth: where it ends.
std::size_t array_element_end(std::string_view text, std::size_t from, int depth) {
  const std::size_t n = text.size();
  std::size_t v = from;
  while (v < n && text[v] == '\\') ++v;
  if (v < n && text[v] == '"' && quote_depth(v - from) == depth && v - from == quote_run(depth)) {
    const std::size_t end = closing_quote(text, v + 1, depth);
    std::size_t after = end;
    while (after < n && text[after] == '\\') ++after;
    if (after < n && text[after] == '"' && quote_depth(after - end) == depth) ++after;
    return after;
  }
  if (from < n && (text[from] == '[' || text[from] == '{')) return closing_bracket(text, from, depth);
  std::size_t end = from;
  while (end < n && !ends_bare_value(text[end], false)) ++end;
  return end;
}

// Past this many command arrays in one text, the rest of the text is hidden
// at the next one instead of being scanned again (nested arrays would
// otherwise be scanned once for each level).
constexpr int kMaxCommandArrays = 64;

// When the name at [name_begin, name_end) is a command's name opening an
// array (`["SetCredentials", ...`, its quotes at any depth), the part of the
// array to hide: from the element `first` on to the array's closing bracket
// (or to where the text around it closes, or to the end of a cut-off text).
// None otherwise, or when the array ends before that element.
std::optional<std::pair<std::size_t, std::size_t>> command_array_tail(std::string_view text, std::size_t name_begin,
                                                                      std::size_t name_end, int first,
                                                                      int& arrays_seen) {
  const std::size_t n = text.size();
  if (name_begin == 0 || text[name_begin - 1] != '"') return std::nullopt;
  std::size_t quote = name_begin - 1;
  while (quote > 0 && text[quote - 1] == '\\') --quote;
  const std::size_t run = name_begin - 1 - quote;
  const int depth = quote_depth(run);
  if (run != quote_run(depth)) return std::nullopt;
  std::size_t open = quote;
  while (open > 0 && is_blank(text[open - 1])) --open;
  if (open == 0 || text[open - 1] != '[') return std::nullopt;
  --open;
  std::size_t p = name_end;
  while (p < n && text[p] == '\\') ++p;
  if (p >= n || text[p] != '"' || p - name_end != quote_run(depth)) return std::nullopt;
  ++p;
  if (++arrays_seen > kMaxCommandArrays) return std::make_pair(p, n);

  const std::size_t array_end = closing_bracket(text, open, depth);
  if (holds_only_hidden_values(text, p, array_end, depth)) return std::nullopt;
  std::size_t content_end = text[array_end - 1] == ']' ? array_end - 1 : array_end;
  while (content_end > p && is_blank(text[content_end - 1])) --content_end;
  for (int index = 1;; ++index) {
    p = skip_blanks(text, p, content_end);
    if (p >= content_end) return std::nullopt;
    // Anything but a comma between elements: the array cannot be read on.
    if (text[p] != ',') return std::make_pair(p, content_end);
    p = skip_blanks(text, p + 1, content_end);
    if (index == first) return std::make_pair(p, content_end);
    const std::size_t end = array_element_end(text, p, depth);
    if (end == p) return std::make_pair(p, content_end);
    p = end;
  }
}

// ---- command texts ----------------------------------------------------------------

using tessaron_json::Peek;
using tessaron_json::ReadFailure;
using tessaron_json::Reader;

// The known name `decoded` is, as the list holds it (a view that outlives the
// scan); none when it is none of them.
std::optional<std::string_view> known_name(std::string_view decoded, std::span<const std::string_view> names) {
  const auto found = std::find(names.begin(), names.end(), decoded);
  if (found == names.end()) return std::nullopt;
  return *found;
}

// Reads a command text front to back with the strict reader, noting what to
// replace. `safe_` is where the text read so far ends: a failure hides from
// there to the end. Nesting is bounded by the reader's depth limit, so the
// recursion is too.
class CommandScan {
 public:
  CommandScan(std::string_view text, const CommandNames& known) : text_(text), known_(known), reader_(text) {}

  RedactedCommand run() {
    try {
      reader_.peek();
      safe_ = reader_.offset();
      value(true);
      reader_.finish();
      safe_ = text_.size();
    } catch (const ReadFailure&) {
      if (safe_ < text_.size()) shown_.push_back(Shown{safe_, text_.size(), kRedacted, false});
    }
    RedactedCommand result;
    result.command_name = std::move(name_);
    result.text.reserve(text_.size());
    std::size_t copied = 0;
    for (const Shown& s : shown_) {
      result.text.append(text_.substr(copied, s.begin - copied));
      if (s.quoted) result.text += '"';
      result.text.append(s.text);
      if (s.quoted) result.text += '"';
      copied = s.end;
    }
    result.text.append(text_.substr(copied));
    return result;
  }

 private:
  // A part of the text shown otherwise: a string (a hidden value, or a name
  // written plainly), or the bare marker in place of the unreadable rest.
  struct Shown {
    std::size_t begin;
    std::size_t end;
    std::string_view text;  // kRedacted, or a known name
    bool quoted;
  };

  // The value at the reader's offset, every scalar in it hidden; arrays and
  // objects keep their brackets and known member names. `top`: the command
  // itself, whose name may stay.
  void value(bool top) {
    const Peek kind = reader_.peek();
    if (kind == Peek::Array) {
      array(top);
    } else if (kind == Peek::Object) {
      object(top);
    } else {
      // Checked as the command reader checks a member it passes over: its
      // UTF-8, and a number's range.
      const std::size_t start = reader_.offset();
      reader_.skip_value_fully();
      shown_.push_back(Shown{start, reader_.offset(), kRedacted, true});
    }
    safe_ = reader_.offset();
  }

  // The command's name when `kind` is a string and it is a known one; any
  // other value hidden.
  void name_or_value(Peek kind) {
    if (kind != Peek::String) {
      value(false);
      return;
    }
    const std::size_t start = reader_.offset();
    const std::optional<std::string_view> known = known_name(reader_.read_str(), known_.commands);
    shown_.push_back(Shown{start, reader_.offset(), known.value_or(kRedacted), true});
    if (known) name_ = std::string(*known);
  }

  // At the top, the first element is the command's name.
  void array(bool top) {
    reader_.begin_array();
    std::size_t index = 0;
    while (!(index > 0 && trailing_comma(']')) && reader_.next_element()) {
      const Peek kind = reader_.peek();
      safe_ = reader_.offset();
      if (top && index == 0) {
        name_or_value(kind);
      } else {
        value(false);
      }
      safe_ = reader_.offset();
      ++index;
    }
    reader_.end_array();
  }

  // At the top, the value of the first member named by the tag is the
  // command's name.
  void object(bool top) {
    reader_.begin_object();
    std::size_t members = 0;
    bool named = !top;
    std::string_view key;
    for (;;) {
      if (members > 0 && trailing_comma('}')) break;
      const std::size_t before = reader_.offset();
      if (!reader_.next_key(key)) break;
      // The key's opening quote: past the blanks and the comma before it.
      const std::size_t key_begin = text_.find('"', before);
      const std::size_t key_end = reader_.offset();
      const bool tag = !known_.tag.empty() && key == known_.tag;
      const bool command = !named && tag;
      named = named || command;
      const std::string_view shown = tag ? known_.tag : known_name(key, known_.members).value_or(kRedacted);
      reader_.colon();
      // Noted once its colon is read: a key without one is part of the
      // unreadable rest.
      shown_.push_back(Shown{key_begin, key_end, shown, true});
      const Peek kind = reader_.peek();
      safe_ = reader_.offset();
      if (command) {
        name_or_value(kind);
      } else {
        value(false);
      }
      safe_ = reader_.offset();
      ++members;
    }
    reader_.end_object();
  }

  // A comma just before the closing `closer`: read past it (it can hide
  // nothing), leaving the reader at the closer.
  bool trailing_comma(char closer) {
    std::size_t p = reader_.offset();
    const auto skip_blanks = [&] {
      while (p < text_.size() && is_blank(text_[p])) ++p;
    };
    skip_blanks();
    if (p >= text_.size() || text_[p] != ',') return false;
    ++p;
    skip_blanks();
    if (p >= text_.size() || text_[p] != closer) return false;
    reader_.set_offset(p);
    return true;
  }

  std::string_view text_;
  const CommandNames& known_;
  Reader reader_;
  std::vector<Shown> shown_;  // in text order, disjoint
  std::size_t safe_ = 0;
  std::optional<std::string> name_;
};

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Tails of command arrays found ahead, by where they begin.
  std::vector<std::pair<std::size_t, std::size_t>> ahead;
  int arrays_seen = 0;
  const auto note_command_array = [&](std::size_t name_begin, std::size_t name_end, std::string_view name) {
    const int first = first_hidden_element(name);
    if (first == 0) return;
    if (const auto tail = command_array_tail(text, name_begin, name_end, first, arrays_seen)) {
      ahead.insert(std::upper_bound(ahead.begin(), ahead.end(), *tail), *tail);
    }
  };
  std::size_t i = 0;
  while (i < text.size()) {
    while (!ahead.empty() && ahead.front().first < i) ahead.erase(ahead.begin());  // inside a hidden value
    if (!ahead.empty() && ahead.front().first == i) {
      out.append(kRedacted);
      i = ahead.front().second;
      ahead.erase(ahead.begin());
      continue;
    }
    if (text[i] == '"' || text[i] == '\\') {
      // A quoted name written with escapes ("user_\u0074oken") is compared as
      // its writer meant it; one without escapes is read by the scan below.
      const auto name = escaped_name_at(text, i);
      if (name && (ahead.empty() || ahead.front().first >= name->end)) {
        const bool authorization = iequals(name->decoded, "authorization");
        if (authorization || iends_with(name->decoded, "token")) {
          out.append(text.substr(i, name->end - i));
          i = redact_value(text, name->end, authorization, out);
          continue;
        }
        if (first_hidden_element(name->decoded) != 0) {
          note_command_array(name->begin, name->end, name->decoded);
          out.append(text.substr(i, name->end - i));
          i = name->end;
          continue;
        }
      }
    }
    if (!is_name_char(text[i]) || (i > 0 && is_name_char(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_name_char(text[j]) && (ahead.empty() || j < ahead.front().first)) ++j;
    const std::string_view name = text.substr(i, j - i);
    note_command_array(i, j, name);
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

RedactedCommand redact_command(std::string_view text, const CommandNames& known) {
  return CommandScan(text, known).run();
}

}  // namespace crash_report
