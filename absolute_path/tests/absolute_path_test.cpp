/*
 * Checks absolute paths from construction to use: which texts are accepted, how refusals read, and
 * what joining, taking the parent, comparing, hashing and converting give. Most tests run a table
 * of literal inputs and expected results through one loop, tagging each case with a trace so that
 * a failure names its input. Results of path operations are compared as native text where spelling
 * matters, because the type's own equality would treat /a/b and /a//b as the same. Nothing here
 * needs the named paths to exist on disk.
 */
#include "absolute_path/absolute_path.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_error/error.hpp"
#include "tessaron_error/result_ext.hpp"

namespace absolute_path {
namespace {

using tessaron_error::Error;

// Takes a C string, so the text ends at its first NUL; inputs holding one must go to the
// constructor as a std::string instead. A relative literal throws here and fails the calling test.
AbsolutePath abs(const char* text) { return AbsolutePath::with_path(text); }

TEST(AbsolutePathTest, AcceptsRootedPathsUnchanged) {
  // The odd spellings show that nothing is normalised, and the \xff byte that a path need not be
  // valid UTF-8.
  for (const char* text : {"/", "/a", "/a/../b", "/a/./b/", "//x", "/a b/\xff"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(abs(text).path().native(), text);
  }
}

// A relative path, and one holding a NUL (the system calls would read it only
// up to the NUL: "/some/dir\0/Games" would reach "/some/dir"), are refused
// naming the path as given.
TEST(AbsolutePathTest, RefusesRelativePathsAndNulsNamingThem) {
  using Kind = AbsolutePathError::Kind;
  using namespace std::string_literals;
  struct Case {
    std::string path;
    Kind kind;
    std::string display;
    std::string debug;
  };
  // The s suffix keeps the characters after a NUL, which a plain literal would lose on conversion
  // to std::string. In "\0/a"s the first character is the NUL and not "/", so the case expects
  // PathIsNotAbsolute: the rooted test runs before the NUL test.
  const std::vector<Case> cases = {
      {"", Kind::PathIsNotAbsolute, R"(Path "" is not absolute.)", R"(PathIsNotAbsolute(""))"},
      {"relative/dir", Kind::PathIsNotAbsolute, R"(Path "relative/dir" is not absolute.)",
       R"(PathIsNotAbsolute("relative/dir"))"},
      {"./a", Kind::PathIsNotAbsolute, R"(Path "./a" is not absolute.)", R"(PathIsNotAbsolute("./a"))"},
      {"a\"b\n", Kind::PathIsNotAbsolute, R"(Path "a\"b\n" is not absolute.)", R"(PathIsNotAbsolute("a\"b\n"))"},
      {"\0/a"s, Kind::PathIsNotAbsolute, R"(Path "\u{0}/a" is not absolute.)", R"(PathIsNotAbsolute("\u{0}/a"))"},
      {"/some/dir\0"s, Kind::PathHoldsNul, R"(Path "/some/dir\u{0}" holds a NUL character.)",
       R"(PathHoldsNul("/some/dir\u{0}"))"},
      {"/some/dir\0/Games"s, Kind::PathHoldsNul, R"(Path "/some/dir\u{0}/Games" holds a NUL character.)",
       R"(PathHoldsNul("/some/dir\u{0}/Games"))"},
      {"/\0"s, Kind::PathHoldsNul, R"(Path "/\u{0}" holds a NUL character.)", R"(PathHoldsNul("/\u{0}"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    try {
      (void)AbsolutePath::with_path(c.path);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      const auto* failure = e.as<AbsolutePathError>();
      // The pointer is dereferenced below, so a failure of another type must end the test here.
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->kind(), c.kind);
      EXPECT_EQ(failure->path().native(), c.path);
      EXPECT_EQ(e.display(), c.display);
      EXPECT_EQ(failure->debug(), c.debug);
      EXPECT_EQ(failure->name(), "absolute_path::AbsolutePathError");
      EXPECT_EQ(e.cause(), nullptr);
      EXPECT_EQ(tessaron_error::code(e), 9001);
    }
  }
  // The check alone takes relative paths too.
  EXPECT_NO_THROW(AbsolutePath::refuse_nul("relative/dir"));
  try {
    // This path is relative as well, yet the NUL is what gets reported, since this check does not
    // look at the leading character.
    AbsolutePath::refuse_nul("games\0/x"s);
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), R"(Path "games\u{0}/x" holds a NUL character.)");
  }
}

TEST(AbsolutePathTest, NoCurrentDirectoryTexts) {
  // Both texts embed the debug form of the inner I/O error, so a change to that form shows up here
  // too.
  const auto failure = AbsolutePathError::NoCurrentDirectory(tessaron_error::io_error(2));
  EXPECT_EQ(failure.display(),
            R"(There is no current directory, error = Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  EXPECT_EQ(failure.debug(),
            R"(NoCurrentDirectory(Os { code: 2, kind: NotFound, message: "No such file or directory" }))");
}

TEST(AbsolutePathTest, Join) {
  struct Case {
    const char* base;
    const char* component;
    const char* expected;
  };
  // "/a//" joined with "b" keeps its double separator and gains no third, and ".." is appended
  // without being resolved.
  const Case cases[] = {
      {"/a", "b", "/a/b"},    {"/a/", "b", "/a/b"},     {"/a", "/x", "/x"},
      {"/a", "", "/a/"},      {"/", "b", "/b"},         {"/a", "b/c/", "/a/b/c/"},
      {"/a", "..", "/a/.."},  {"/a//", "b", "/a//b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.component);
    const AbsolutePath base = abs(c.base);
    EXPECT_EQ(base.join(c.component).path().native(), c.expected);
    EXPECT_EQ(base.join(std::string(c.component)).path().native(), c.expected);
    EXPECT_EQ(base.path().native(), c.base);  // the receiver is unchanged
  }
}

TEST(AbsolutePathTest, ParentAndPop) {
  struct Case {
    const char* path;
    std::optional<std::string> parent;
  };
  // In "/a//b//c" the components end at offsets 2, 5 and 8; the parent is the text up to the
  // second-to-last end, 5, giving "/a//b" with its inner double separator kept. "//a" has one
  // component, so its parent is written as a plain "/". "/a/b/." loses b, since "." does not count
  // as a component.
  const Case cases[] = {
      {"/", std::nullopt},   {"//", std::nullopt},  {"/.", std::nullopt},
      {"/a", "/"},           {"//a", "/"},          {"/./a", "/"},
      {"/a/b", "/a"},        {"/a/b/", "/a"},       {"/a//b", "/a"},
      {"/a/./b", "/a"},      {"/a/b/.", "/a"},      {"/a/..", "/a"},
      {"/a//b//c", "/a//b"}, {"/a/b/c/", "/a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const AbsolutePath path = abs(c.path);
    const std::optional<AbsolutePath> parent = path.parent();
    // A copy is popped so that parent and pop start from the same value and must agree.
    AbsolutePath popped = path;
    const bool did_pop = popped.pop();
    if (!c.parent) {
      EXPECT_FALSE(parent.has_value());
      EXPECT_FALSE(did_pop);
      EXPECT_EQ(popped.path().native(), c.path);
    } else {
      ASSERT_TRUE(parent.has_value());
      EXPECT_EQ(parent->path().native(), *c.parent);
      EXPECT_TRUE(did_pop);
      EXPECT_EQ(popped.path().native(), *c.parent);
    }
  }
}

TEST(AbsolutePathTest, EqualityAndHashAreComponentWise) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // "/a/.." differs from "/" because ".." counts as a component. In "/a" against "/a/b" one walk
  // ends first, which makes them unequal. "b." and ".b" are ordinary names, not "." components.
  const Case cases[] = {
      {"/a/b", "/a/b", true},    {"/a/b", "/a/b/", true},  {"/a/b", "/a//b", true},
      {"/a/b", "//a/b", true},   {"/a/b", "/a/./b", true}, {"/", "//", true},
      {"/", "/.", true},         {"/a/b", "/a/c", false},  {"/a", "/a/b", false},
      {"/a/..", "/", false},     {"/ab", "/a/b", false},   {"/a/b", "/a/b/c", false},
      {"/a/b.", "/a/b", false},  {"/a/.b", "/a/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const AbsolutePath a = abs(c.a);
    const AbsolutePath b = abs(c.b);
    EXPECT_EQ(a == b, c.equal);
    EXPECT_EQ(b == a, c.equal);
    // Only equal paths must share a hash; unequal ones are allowed to collide, so the table
    // demands nothing of them.
    if (c.equal) {
      EXPECT_EQ(a.hash(), b.hash());
    }
  }
  // Component boundaries matter to the hash: "ab" is not "a" then "b".
  EXPECT_NE(abs("/ab").hash(), abs("/a/b").hash());

  // Exercises the std::hash specialisation together with ==: the first three spellings collapse
  // into one entry, and the lookup succeeds with a spelling that was never inserted.
  std::unordered_set<AbsolutePath> set;
  set.insert(abs("/a/b"));
  set.insert(abs("/a/b/"));
  set.insert(abs("/a//b"));
  set.insert(abs("/a/c"));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(abs("/a/./b")));
}

TEST(AbsolutePathTest, DebugTextQuotesThePath) {
  EXPECT_EQ(abs("/a/b").debug(), R"(AbsolutePath { path_buf: "/a/b" })");
  EXPECT_EQ(abs("/a\"b\\c\td").debug(), R"(AbsolutePath { path_buf: "/a\"b\\c\td" })");
}

TEST(AbsolutePathTest, ViewsAndOwnership) {
  const AbsolutePath p = abs("/data/app");
  // The lambda returns a std::string by value, which matters because filename() yields a temporary
  // that is gone once the call returns.
  auto takes_view = [](const std::filesystem::path& v) { return v.filename().native(); };
  EXPECT_EQ(takes_view(p), "app");
  EXPECT_EQ(p->filename().native(), "app");
  EXPECT_EQ((*p).native(), "/data/app");

  AbsolutePath copy = p;
  EXPECT_TRUE(copy.pop());
  EXPECT_EQ(p.path().native(), "/data/app");  // copies are deep

  // into_path_buf can be called only on an rvalue, so a temporary copy gives up its path and p
  // stays intact.
  std::filesystem::path owned = AbsolutePath(p).into_path_buf();
  EXPECT_EQ(owned.native(), "/data/app");
  std::filesystem::path copied = p;
  EXPECT_EQ(copied.native(), "/data/app");
}

TEST(AbsolutePathTest, AnnotatesFileFailures) {
  const AbsolutePath file = abs("/data/app/application_info.json");
  try {
    // This with_path is the free function of tessaron_error, not the checked constructor. It runs
    // the callable, and the error that comes out puts the location and the file in front of the
    // I/O error's display text.
    tessaron_error::with_path("tessaron::util::json_utils:27", file,
                              [] { throw tessaron_error::io_error(2); });
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.display(),
              "[tessaron::util::json_utils:27] /data/app/application_info.json: "
              "No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace absolute_path
