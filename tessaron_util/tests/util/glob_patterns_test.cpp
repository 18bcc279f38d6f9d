/*
 * Tests glob matching in three ways: tables of patterns with known answers, exact texts for syntax
 * errors, and a random comparison with Python's fnmatch. The tables cover what a reference cannot
 * settle, such as recursive wildcards and bytes that are not UTF-8. The random test writes its
 * cases to a temporary directory, has a Python script answer them, and compares the answers with
 * its own by position.
 */
#include "tessaron/util/glob_patterns.hpp"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_error/failure.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::util {
namespace {

using tessaron_testing::kDebianPython3;
using tessaron_testing::read_file;
using tessaron_testing::run;
using tessaron_testing::RunResult;
using tessaron_testing::TempDir;
using tessaron_testing::write_file;

// One expected answer serves both the plain and the prefixed run of a case. The views point at
// string literals, which outlive the table.
struct MatchCase {
  std::string_view pattern;
  std::string_view path;
  bool matches;
};

TEST(GlobPatternTest, Matching) {
  const MatchCase cases[] = {
      // Stars, question marks and sets cross "/"; case matters; a leading dot
      // is an ordinary character.
      {"*.cfg", "game.cfg", true},
      {"*.cfg", "saves/game.cfg", true},
      {"*.cfg", "GAME.CFG", false},
      {"*.cfg", ".cfg", true},
      {"*.cfg", "game.cfgx", false},
      {"*", "", true},
      {"*", "a/b/", true},
      {"*a*b", "xaybzb", true},
      {"*a*b", "ba", false},
      {".*", ".hidden", true},
      {"?", "a", true},
      {"?", "/", true},
      {"?", "é", true},  // one character, two bytes
      {"??", "é", false},
      {"?", "", false},
      {"a?c", "a/c", true},
      // Recursive wildcards.
      {"saves/**", "saves/a", true},
      {"saves/**", "saves/a/b", true},
      {"saves/**", "saves/", true},
      {"saves/**", "saves", false},
      {"saves/**", "other/saves/a", false},
      {"**", "", true},
      {"**", "a/b/c", true},
      {"**/x", "x", true},
      {"**/x", "a/x", true},
      {"**/x", "a/b/x", true},
      {"**/x", "ax", false},
      {"**/x", "a/xx", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**/b", "a/xb", false},
      {"a/**/b", "a/b/", false},
      {"a/**/", "a/", true},
      {"a/**/", "a/x/", true},
      {"a/**/", "a/x", false},
      {"/**/x", "/x", true},
      {"/**/x", "/a/x", true},
      {"/**/x", "x", false},
      {"**/**/x", "x", true},
      {"**/**/x", "a/b/x", true},
      {"**/*.sav", "slot1.sav", true},
      {"**/*.sav", "saves/2024/slot1.sav", true},
      {"**/saves/**", "saves/a", true},
      {"**/saves/**", "p/q/saves/a/b", true},
      {"**/saves/**", "p/saves", false},
      // Sets.
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[a-c]x", "-x", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "a", false},
      {"[!a-c]", "/", true},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[!]]", "]", false},
      {"[]-a]", "^", true},  // "]" to "a" by character code
      {"[a-]", "-", true},
      {"[a-]", "a", true},
      {"[a-]", "b", false},
      {"[-a]", "-", true},
      {"[a-c-e]", "-", true},
      {"[a-c-e]", "d", false},
      {"[*]", "*", true},
      {"[*]", "a", false},
      {"[?]", "?", true},
      {"[?]", "a", false},
      {"[[]", "[", true},
      {"[z-a]", "m", false},
      {"[!z-a]", "m", true},
      {"[é-ê]", "ê", true},
      {"[é-ê]", "e", false},
      {"[/]", "/", true},
      // No escape character.
      {"a\\b", "a\\b", true},
      {"a\\*", "a\\xyz", true},
      {"", "", true},
      {"", "a", false},
      // Bytes that are not UTF-8 are characters that equal only themselves.
      {"?", "\xff", true},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"\xc3", "\xc3\xa9", false},
      {"?\xa9", "\xc3\xa9", false},
      // A hard case for backtracking matchers.
      {"*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  // Long patterns (past 64 automaton states) take another matching path: the
  // same cases behind a long common prefix must give the same answers.
  std::string prefix;
  for (int i = 0; i < 20; ++i) prefix += "p/";
  for (const MatchCase& c : cases) {
    EXPECT_EQ(GlobPattern::compile(c.pattern).matches(c.path), c.matches)
        << "pattern " << c.pattern << " path " << c.path;
    EXPECT_EQ(GlobPattern::compile(prefix + std::string(c.pattern)).matches(prefix + std::string(c.path)),
              c.matches)
        << "long pattern " << c.pattern << " path " << c.path;
  }
}

TEST(GlobPatternTest, SyntaxErrors) {
  // Positions count characters from 0, not bytes: in "éé**" the stars start at 2 although four
  // bytes come before them. The position is that of the first star when something other than a
  // slash precedes the pair, of the character after the pair when that is wrong, of the third star
  // in a longer run, and of the opening bracket for an unclosed set. In "x[!]" the "]" is a
  // member, so the set never closes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a**/b", "Pattern syntax error near position 1: recursive wildcards must form a single path component"},
      {"**a", "Pattern syntax error near position 2: recursive wildcards must form a single path component"},
      {"a/**b", "Pattern syntax error near position 4: recursive wildcards must form a single path component"},
      {"x**", "Pattern syntax error near position 1: recursive wildcards must form a single path component"},
      {"éé**", "Pattern syntax error near position 2: recursive wildcards must form a single path component"},
      {"***", "Pattern syntax error near position 2: wildcards are either regular `*` or recursive `**`"},
      {"a/****", "Pattern syntax error near position 4: wildcards are either regular `*` or recursive `**`"},
      {"[abc", "Pattern syntax error near position 0: invalid range pattern"},
      {"x[!]", "Pattern syntax error near position 1: invalid range pattern"},
      {"[]", "Pattern syntax error near position 0: invalid range pattern"},
      {"[!", "Pattern syntax error near position 0: invalid range pattern"},
      {"é[", "Pattern syntax error near position 1: invalid range pattern"},
      {"[a][", "Pattern syntax error near position 3: invalid range pattern"},
  };
  for (const auto& [pattern, message] : cases) {
    try {
      GlobPattern::compile(pattern);
      ADD_FAILURE() << "compiled " << pattern;
    } catch (const tessaron_error::Error& e) {
      EXPECT_EQ(e.display(), message) << pattern;
      // Besides the text, the error must be retrievable as a PatternError, so that callers can
      // tell it from other failures.
      EXPECT_NE(e.as<PatternError>(), nullptr);
    }
  }
}

TEST(GlobPatternsTest, ListMatchesWhenAnyPatternDoes) {
  const GlobPatterns empty = GlobPatterns::with_patterns({});
  EXPECT_TRUE(empty.empty());
  // With no patterns nothing matches, not even the empty path, which a single "*" or "**" would
  // accept.
  EXPECT_FALSE(empty.is_match(""));
  EXPECT_FALSE(empty.is_match("a"));
  EXPECT_FALSE(GlobPatterns().is_match("a"));

  const GlobPatterns list = GlobPatterns::with_patterns({"*.cfg", "saves/**"});
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(list.is_match("x/y.cfg"));
  EXPECT_TRUE(list.is_match("saves/slot"));
  EXPECT_FALSE(list.is_match("bin/game"));
  EXPECT_EQ(list.debug(), "GlobPatterns([\"*.cfg\", \"saves/**\"])");
  EXPECT_EQ(GlobPatterns().debug(), "GlobPatterns([])");

  try {
    GlobPatterns::with_patterns({"*.cfg", "a**/b", "[oops"});
    ADD_FAILURE() << "no failure";
  } catch (const tessaron_error::Error& e) {
    EXPECT_EQ(e.display(),
              "Pattern syntax error near position 1: recursive wildcards must form a single path component");
  }
}

// Python's fnmatch.fnmatchcase (Debian's own interpreter) is the reference for
// everything both languages accept: no "**", no unclosed set (which Python
// reads literally).
TEST(GlobPatternTest, AgreesWithPythonFnmatchcase) {
  // The fixed seed makes a failure repeatable with the same standard library; another library's
  // distributions may draw different cases from the same engine.
  const unsigned seed = 20240611;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const std::vector<std::string> pattern_alphabet = {"a", "b", "/", "*", "?", "[", "]", "!", "-", ".", "é", "z"};
  // Neither alphabet may hold a tab or a newline, since those separate the fields and rows of the
  // case file. The "^" lies between "]" and "a" by character code, so a set such as "[]-a]" has
  // something to catch.
  const std::vector<std::string> text_alphabet = {"a", "b", "/", "-", "]", "[", "!", ".", "é", "*", "z", "^"};
  auto random_text = [&](const std::vector<std::string>& alphabet, int max_len) {
    std::string out;
    // Both ends are included, so empty patterns and empty texts occur too.
    const int len = std::uniform_int_distribution<int>(0, max_len)(rng);
    for (int i = 0; i < len; ++i) {
      out += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    }
    return out;
  };

  struct Row {
    std::string pattern, text;
    bool ours;
  };
  std::vector<Row> rows;
  int compiled = 0;
  // Skipped draws do not count, so the loop ends with 3000 compiled patterns and, at 12 texts
  // each, 36,000 rows.
  while (compiled < 3000) {
    const std::string pattern = random_text(pattern_alphabet, 8);
    if (pattern.find("**") != std::string::npos) continue;
    std::optional<GlobPattern> compiled_pattern;
    try {
      compiled_pattern = GlobPattern::compile(pattern);
    } catch (const tessaron_error::Error&) {
      // A pattern refused here, for example one with an unclosed set, has no answer of ours to
      // compare.
      continue;
    }
    ++compiled;
    for (int k = 0; k < 12; ++k) {
      std::string text = random_text(text_alphabet, 7);
      rows.push_back({pattern, text, compiled_pattern->matches(text)});
    }
  }

  TempDir dir;
  std::string input;
  // Each row ends in a newline, so the script's split leaves one empty last piece, which its [:-1]
  // drops. An empty pattern with an empty text is still a row, just a tab.
  for (const Row& row : rows) input += row.pattern + "\t" + row.text + "\n";
  write_file(dir.path() / "cases.tsv", input);
  // The script writes one digit per row with no separator. Note that fnmatchcase takes the text
  // first and the pattern second, the reverse of the order in the file.
  write_file(dir.path() / "check.py",
              "import fnmatch, sys\n"
              "out = []\n"
              "with open(sys.argv[1], encoding='utf-8', newline='\\n') as f:\n"
              "    for line in f.read().split('\\n')[:-1]:\n"
              "        p, t = line.split('\\t')\n"
              "        out.append('1' if fnmatch.fnmatchcase(t, p) else '0')\n"
              "with open(sys.argv[2], 'w') as f:\n"
              "    f.write(''.join(out))\n");
  const RunResult python = run({kDebianPython3, (dir / "check.py").string(), (dir / "cases.tsv").string(),
                                (dir / "answers").string()});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  const std::string answers = read_file(dir.path() / "answers");
  // Answers are paired with rows by index alone, so a missing digit would shift the later ones and
  // the loop would read past the end.
  ASSERT_EQ(answers.size(), rows.size());
  int disagreements = 0;
  int matched = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool python = answers[i] == '1';
    matched += python;
    // The counter goes up only when the answers differ, and goes on past 20 while the messages
    // stop: 25 differences print 20 rows, and the check after the loop reports 25.
    if (python != rows[i].ours && ++disagreements <= 20) {
      ADD_FAILURE() << "pattern " << rows[i].pattern << " text " << rows[i].text << ": python " << python
                    << ", ours " << rows[i].ours;
    }
  }
  EXPECT_EQ(disagreements, 0);
  // The sample must exercise both answers to mean anything.
  EXPECT_GT(matched, 300);
  // These are the rows that did not match: 35,800 matches out of 36,000 would leave 200 and fail.
  EXPECT_GT(static_cast<int>(rows.size()) - matched, 300);
}

}  // namespace
}  // namespace tessaron::util
