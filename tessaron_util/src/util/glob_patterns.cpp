#include "tessaron/util/glob_patterns.hpp"

#include <fmt/format.h>

#include "tessaron_base/utf8.hpp"
#include "tessaron_error/debug_text.hpp"

namespace tessaron::util {
namespace {

constexpr std::string_view kUnclosedSet = "invalid range pattern";
constexpr std::string_view kTooManyStars = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kRecursiveNotAlone = "recursive wildcards must form a single path component";

// A byte that does not start a valid UTF-8 sequence decodes to a value above
// every character, so that it equals only itself.
constexpr char32_t kInvalidByteBase = 0x110000;

// Decodes one character at `i` and advances `i`.
char32_t next_char(std::string_view s, std::size_t& i) noexcept {
  const tessaron_base::utf8::Sequence sequence = tessaron_base::utf8::decode(s, i);
  if (sequence.status == tessaron_base::utf8::Sequence::Status::Valid) {
    i += sequence.length;
    return sequence.code_point;
  }
  return kInvalidByteBase + static_cast<unsigned char>(s[i++]);
}

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next_char(s, i));
  return out;
}

[[noreturn]] void fail(std::size_t pos, std::string_view msg) {
  throw tessaron_error::Error(PatternError(pos, msg));
}

}  // namespace

std::string PatternError::display() const {
  return fmt::format("Pattern syntax error near position {}: {}", pos_, msg_);
}

std::string PatternError::debug() const {
  return fmt::format("PatternError {{ pos: {}, msg: {} }}", pos_, tessaron_error::debug_text::quote(msg_));
}

bool GlobPattern::CharSet::contains(char32_t c) const noexcept {
  bool in = false;
  for (const auto& [lo, hi] : ranges) {
    if (lo <= c && c <= hi) {
      in = true;
      break;
    }
  }
  return in != negated;
}

GlobPattern GlobPattern::compile(std::string_view text) {
  GlobPattern out;
  out.text_ = std::string(text);
  const std::vector<char32_t> cps = decode(text);
  const std::size_t n = cps.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = cps[i];
    if (c == U'?') {
      out.tokens_.push_back({Op::AnyChar});
      ++i;
    } else if (c == U'*') {
      std::size_t run = 1;
      while (i + run < n && cps[i + run] == U'*') ++run;
      if (run >= 3) fail(i + 2, kTooManyStars);
      if (run == 1) {
        out.tokens_.push_back({Op::Star});
        ++i;
        continue;
      }
      if (i > 0 && cps[i - 1] != U'/') fail(i, kRecursiveNotAlone);
      if (i + 2 < n && cps[i + 2] != U'/') fail(i + 2, kRecursiveNotAlone);
      if (i + 2 == n) {
        // "**" alone, or "dir/**": everything (below).
        out.tokens_.push_back({Op::Star});
        i += 2;
      } else {
        // "**/" (at the start or after "/"): the "/" belongs to the token.
        out.tokens_.push_back({Op::Recursive});
        i += 3;
      }
    } else if (c == U'[') {
      std::size_t j = i + 1;
      CharSet set;
      if (j < n && cps[j] == U'!') {
        set.negated = true;
        ++j;
      }
      const std::size_t content = j;
      if (j < n && cps[j] == U']') ++j;
      while (j < n && cps[j] != U']') ++j;
      if (j >= n) fail(i, kUnclosedSet);
      // Items of cps[content, j): "x-y" is a range unless the "-" is last.
      for (std::size_t k = content; k < j;) {
        if (k + 2 < j && cps[k + 1] == U'-') {
          set.ranges.emplace_back(cps[k], cps[k + 2]);
          k += 3;
        } else {
          set.ranges.emplace_back(cps[k], cps[k]);
          ++k;
        }
      }
      out.tokens_.push_back({Op::Set, 0, static_cast<std::uint32_t>(out.sets_.size())});
      out.sets_.push_back(std::move(set));
      i = j + 1;
    } else {
      out.tokens_.push_back({Op::Literal, c});
      ++i;
    }
  }
  const std::size_t count = out.tokens_.size();
  const std::size_t states = 2 * count + 1;
  if (states <= 64) {
    out.closure_.assign(states, 0);
    // Epsilon moves only go forward (t to t + 1, t to its inside state), so
    // filling from the back sees every successor's closure complete.
    for (std::size_t k = states; k-- > 0;) {
      std::uint64_t mask = std::uint64_t{1} << k;
      if (k < count && out.tokens_[k].op == Op::Star) {
        mask |= out.closure_[k + 1];
      } else if (k < count && out.tokens_[k].op == Op::Recursive) {
        mask |= out.closure_[k + 1] | out.closure_[count + 1 + k];
      }
      out.closure_[k] = mask;
    }
  }
  return out;
}

// A nondeterministic automaton run over the path, one character at a time, so
// that matching costs path length times pattern length at worst, whatever the
// pattern. State t < N waits at token t; N accepts; N + 1 + t is the inside of
// a `Recursive` token t (inside "anything that ends with /"). Moving into a
// state also enters every state reachable from it without reading: the next
// token after a star, and both the next token and the inside of a recursive
// wildcard.
template <class Add>
void GlobPattern::step(std::uint32_t s, char32_t c, Add&& add) const {
  const std::size_t n = tokens_.size();
  if (s < n) {
    const Token& token = tokens_[s];
    switch (token.op) {
      case Op::Literal:
        if (token.ch == c) add(s + 1);
        break;
      case Op::AnyChar:
        add(s + 1);
        break;
      case Op::Set:
        if (sets_[token.set].contains(c)) add(s + 1);
        break;
      case Op::Star:
        add(s);
        break;
      case Op::Recursive:
        break;  // only its inside state reads characters
    }
  } else if (s > n) {
    add(s);
    if (c == U'/') add(static_cast<std::uint32_t>(s - n));  // t + 1
  }
}

bool GlobPattern::matches(std::string_view path) const {
  return closure_.empty() ? matches_large(path) : matches_small(path);
}

bool GlobPattern::matches_small(std::string_view path) const {
  const std::size_t n = tokens_.size();
  std::uint64_t current = closure_[0];
  for (std::size_t i = 0; i < path.size();) {
    const char32_t c = next_char(path, i);
    std::uint64_t next = 0;
    for (std::uint64_t rest = current; rest != 0; rest &= rest - 1) {
      const auto s = static_cast<std::uint32_t>(__builtin_ctzll(rest));
      step(s, c, [&](std::uint32_t t) { next |= closure_[t]; });
    }
    if (next == 0) return false;
    current = next;
  }
  return (current >> n) & 1;
}

bool GlobPattern::matches_large(std::string_view path) const {
  const std::size_t n = tokens_.size();
  const std::size_t states = 2 * n + 1;
  std::vector<std::uint32_t> current, next, pending;
  std::vector<std::uint8_t> in_next(states, 0);
  current.reserve(states);
  next.reserve(states);

  auto add_to = [&](std::vector<std::uint32_t>& list, std::uint32_t s) {
    pending.push_back(s);
    while (!pending.empty()) {
      const std::uint32_t t = pending.back();
      pending.pop_back();
      if (in_next[t]) continue;
      in_next[t] = 1;
      list.push_back(t);
      if (t < n && tokens_[t].op == Op::Star) {
        pending.push_back(t + 1);
      } else if (t < n && tokens_[t].op == Op::Recursive) {
        pending.push_back(t + 1);
        pending.push_back(static_cast<std::uint32_t>(n + 1 + t));
      }
    }
  };

  add_to(current, 0);
  for (std::size_t i = 0; i < path.size();) {
    const char32_t c = next_char(path, i);
    for (std::uint32_t s : current) in_next[s] = 0;
    next.clear();
    for (std::uint32_t s : current) step(s, c, [&](std::uint32_t t) { add_to(next, t); });
    if (next.empty()) return false;
    current.swap(next);
  }
  for (std::uint32_t s : current) {
    if (s == n) return true;
  }
  return false;
}

GlobPatterns GlobPatterns::with_patterns(const std::vector<std::string>& texts) {
  GlobPatterns out;
  out.patterns_.reserve(texts.size());
  for (const std::string& text : texts) out.patterns_.push_back(GlobPattern::compile(text));
  return out;
}

bool GlobPatterns::is_match(std::string_view path) const {
  for (const GlobPattern& pattern : patterns_) {
    if (pattern.matches(path)) return true;
  }
  return false;
}

std::string GlobPatterns::debug() const {
  std::string out = "GlobPatterns([";
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    if (i > 0) out += ", ";
    out += tessaron_error::debug_text::quote(patterns_[i].as_str());
  }
  out += "])";
  return out;
}

}  // namespace tessaron::util
