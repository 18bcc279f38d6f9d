// Glob patterns over relative paths (the user-data patterns of manifests and
// build configurations).
//
// The language, matched against a whole path, case-sensitively, character by
// character (UTF-8 decoded; a byte that is not valid UTF-8 is a character of its
// own that no pattern character equals):
//   ?        any one character, "/" included
//   *        any sequence of characters, the empty one and "/" included
//   **       any number of whole path components, none included; it must be a
//            whole component: "**" alone matches everything, "**/x" matches
//            "x" and ".../x", "a/**/b" matches "a/b" and "a/.../b", "a/**"
//            matches everything below "a/"
//   [set]    one character of the set; ranges such as 0-9 by character code
//            (a reversed range is empty); "[!set]" one character not in it; a
//            "]" right after "[" or "[!" belongs to the set; a "-" first or last
//            stands for itself; "[*]" and the like match a metacharacter
//            literally
// There is no escape character and a leading dot is not special.
//
// Errors: "Pattern syntax error near position N: " + one of
//   "invalid range pattern"                                 a "[" without its "]"
//                                                           (N: the "[")
//   "wildcards are either regular `*` or recursive `**`"   three or more stars
//                                                           (N: the third)
//   "recursive wildcards must form a single path component" "**" joined to other
//                                                           characters (N: the
//                                                           first star when the
//                                                           text before is not "/",
//                                                           else the character after)
// with N counted in characters from 0.
//
// Thread rule: immutable after construction; match from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessaron_error/failure.hpp"

namespace tessaron::util {

// The failure of a pattern that does not compile.
class PatternError final : public tessaron_error::Failure {
 public:
  PatternError(std::size_t pos, std::string_view msg) : pos_(pos), msg_(msg) {}
  // "Pattern syntax error near position N: MSG"
  std::string display() const override;
  // PatternError { pos: N, msg: "MSG" }
  std::string debug() const override;
  std::string_view name() const override { return "tessaron::util::PatternError"; }

  std::size_t pos() const noexcept { return pos_; }
  const std::string& msg() const noexcept { return msg_; }

 private:
  std::size_t pos_;
  std::string msg_;
};

// One compiled pattern.
class GlobPattern {
 public:
  // Throws: tessaron_error::Error holding a `PatternError`.
  static GlobPattern compile(std::string_view text);

  bool matches(std::string_view path) const;
  const std::string& as_str() const noexcept { return text_; }

 private:
  enum class Op : std::uint8_t {
    Literal,    // one given character
    AnyChar,    // ?
    Set,        // [..] / [!..]
    Star,       // * (and a whole-component ** at the end)
    Recursive,  // "**/": nothing, or anything that ends with "/"
  };
  struct Token {
    Op op;
    char32_t ch = 0;          // Literal
    std::uint32_t set = 0;    // Set: index into sets_
  };
  struct CharSet {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool contains(char32_t c) const noexcept;
  };

  // The automaton's step over one character from state `s` (see matches()).
  template <class Add>
  void step(std::uint32_t s, char32_t c, Add&& add) const;
  bool matches_small(std::string_view path) const;
  bool matches_large(std::string_view path) const;

  std::string text_;
  std::vector<Token> tokens_;
  std::vector<CharSet> sets_;
  // For patterns of up to 64 states: each state with everything reachable
  // from it without reading a character, as a bit mask.
  std::vector<std::uint64_t> closure_;
};

// An ordered list of compiled patterns; a path matches the list when it
// matches at least one of them. The empty list matches nothing.
class GlobPatterns {
 public:
  GlobPatterns() = default;

  // Compiles `texts` in order.
  // Throws: tessaron_error::Error holding the `PatternError` of the first text
  // that does not compile; no list is made.
  static GlobPatterns with_patterns(const std::vector<std::string>& texts);

  bool is_match(std::string_view path) const;
  bool empty() const noexcept { return patterns_.empty(); }
  std::size_t size() const noexcept { return patterns_.size(); }
  const std::vector<GlobPattern>& patterns() const noexcept { return patterns_; }

  // GlobPatterns(["*.cfg", "saves/**"])
  std::string debug() const;

 private:
  std::vector<GlobPattern> patterns_;
};

}  // namespace tessaron::util
