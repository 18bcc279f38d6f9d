// String, path and hash utilities against independent tools: base64,
// md5sum, iconv and Debian's python3.
#include "native/util/string_utils.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/util/md5.hpp"
#include "tessaron_testing/process.hpp"

namespace corvane::util {
namespace {

// Fixtures: empty, one to three bytes (each padding case), text, every byte
// value, and a block-boundary-crossing run for MD5.
std::vector<std::string> Fixtures() {
  // Contains a NUL byte, so users of the fixtures have to pass data and size rather than a C
  // string.
  std::string allBytes;
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  // MD5 appends one marker byte and an 8-byte length. After 55 bytes these just fill a 64-byte
  // block, 56 bytes spill into a second one, and 64 bytes leave the padding a block to itself.
  return {"", "a", "ab", "abc", "The quick brown fox jumps over the lazy dog", allBytes,
          std::string(55, 'x'), std::string(56, 'x'), std::string(64, 'y'), std::string(1000, 'z') + allBytes};
}

// Follows the required order of init, updates and final. Pieces of 37 bytes split the 64-byte
// fixture into 37 and 27; empty data makes no update call at all.
std::string Md5Hex(const std::string& data) {
  MD5Context ctx;
  MD5Init(&ctx);
  // Fed in uneven pieces, to cross block boundaries inside MD5Update.
  for (std::size_t at = 0; at < data.size(); at += 37) MD5Update(&ctx, data.data() + at, std::min<std::size_t>(37, data.size() - at));
  std::uint8_t digest[16];
  MD5Final(&ctx, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // The high half of the byte goes first and leading zeros stay, as in md5sum's output: 0x0A
  // becomes "0a".
  for (const std::uint8_t b : digest) hex += {kHex[b >> 4], kHex[b & 15]};
  return hex;
}

TEST(Base64AndMd5, EqualBase64AndMd5sumOnEveryFixture) {
  for (const std::string& data : Fixtures()) {
    SCOPED_TRACE(data.size());
    // The fixture goes to the tool's standard input. With -w0 base64 neither wraps long output nor
    // ends it with a newline, so the strings can be compared whole.
    EXPECT_EQ(Base64Encode(data.data(), data.size()), tessaron_testing::output_of({"base64", "-w0"}, data));
    const std::string md5sum = tessaron_testing::output_of({"md5sum"}, data);
    // md5sum prints a file name after the digest; the first 32 characters are the digest.
    EXPECT_EQ(Md5Hex(data), md5sum.substr(0, 32));
  }
  // The bits 111111 give "/", and the remaining 11, padded to 110000, give 48, which is "w".
  EXPECT_EQ(Base64Encode("\xff", 1), "/w==");
}

TEST(Md5, FinalWipesTheContext) {
  MD5Context ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, "abc", 3);
  std::uint8_t digest[16];
  MD5Final(&ctx, digest);
  // Reads the context as raw bytes, so hash state, counters and the buffered "abc" must all be
  // zero. A wiped context therefore needs MD5Init before it can hash again.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&ctx);
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof ctx, [](unsigned char b) { return b == 0; }));
}

// On Linux wchar_t has 32 bits, but ToUTF16 puts one 16-bit unit in each element. The range check
// catches an unsplit code point; the low byte is written first, so 0x20AC becomes AC 20.
std::string Utf16LeBytes(const std::wstring& units) {
  std::string bytes;
  for (const wchar_t u : units) {
    EXPECT_LE(static_cast<std::uint32_t>(u), 0xFFFFu);
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>((u >> 8) & 0xFF);
  }
  return bytes;
}

TEST(Converters, ToUtf16EqualsIconvAndRoundTripsThroughToUtf8) {
  // Covers UTF-8 sequences of one to four bytes, ending with U+10FFFF, the highest code point.
  // Naming UTF-16LE explicitly keeps iconv from writing a byte order mark.
  const std::string text = "plain \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE \xF4\x8F\xBF\xBF end";
  const std::wstring units = ToUTF16(text);
  EXPECT_EQ(Utf16LeBytes(units), tessaron_testing::output_of({"iconv", "-f", "UTF-8", "-t", "UTF-16LE"}, text));
  // A character above U+FFFF is a surrogate pair.
  EXPECT_EQ(ToUTF16("\xF0\x9F\x8E\xAE"), (std::wstring{wchar_t(0xD83C), wchar_t(0xDFAE)}));
  // ToUTF8 reads whole code points.
  EXPECT_EQ(ToUTF8(std::wstring{L'a', wchar_t(0xE9), wchar_t(0x1F3AE)}), "a\xC3\xA9\xF0\x9F\x8E\xAE");
  // The casts select the pointer overloads, for which null counts as an empty string.
  EXPECT_EQ(ToUTF8(static_cast<const wchar_t*>(nullptr)), "");
  EXPECT_EQ(ToUTF16(static_cast<const char*>(nullptr)), L"");
}

TEST(Converters, ReplaceWhatCannotBeConvertedWithoutFailing) {
  const std::wstring fffd(1, wchar_t(0xFFFD));
  struct Case {
    const char* name;
    std::string utf8;
    std::wstring expected;
  };
  // A sequence that starts validly but is cut short gives one U+FFFD for all its bytes, as E2 82
  // does. A byte that cannot start or continue a character gives its own: A0 is not allowed after
  // ED, so ED, A0 and 80 count separately. The literal "a\x80" "b" is split because b would
  // otherwise be read as another hex digit.
  for (const Case& c : {Case{"lone continuation", "a\x80" "b", L"a" + fffd + L"b"},
                        Case{"overlong", "\xC0\xAF", fffd + fffd},
                        Case{"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
                        Case{"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
                        Case{"truncated", "\xE2\x82", fffd},
                        Case{"truncated then text", "\xE2\x82z", fffd + L"z"}}) {
    EXPECT_EQ(ToUTF16(c.utf8), c.expected) << c.name;
  }
  // A surrogate and a value past U+10FFFF each become one EF BF BD, and the text after them
  // survives.
  EXPECT_EQ(ToUTF8(std::wstring{wchar_t(0xD800), wchar_t(0x110000), L'x'}), "\xEF\xBF\xBD\xEF\xBF\xBDx");
}

TEST(HashLowerCase, EqualsFnv1aOfTheSignExtendedBytes) {
  // An independent version of the hash. It lowers ASCII letters, then extends bytes from 128 up
  // with their sign, so 0xC3 enters as 0xFFFFFFFFFFFFFFC3. The masks imitate 64-bit overflow,
  // which Python's integers do not have.
  const std::string script = R"(
import sys
data = sys.stdin.buffer.read()
h = 0xCBF29CE484222325
for b in data:
    if 65 <= b <= 90: b += 32
    v = b if b < 128 else (b - 256) & 0xFFFFFFFFFFFFFFFF
    h = ((h ^ v) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
print(h)
)";
  for (const std::string& text : {std::string("ABC"), std::string("Mixed Case Path/To\\File.EXE"),
                                  std::string("caf\xC3\xA9"), std::string("")}) {
    const std::string expected = tessaron_testing::output_of({tessaron_testing::kDebianPython3, "-c", script}, text);
    EXPECT_EQ(std::to_string(HashLowerCase(text)) + "\n", expected) << text;
    EXPECT_EQ(HashLowerCase(text.data(), text.size()), HashLowerCase(text));
  }
  EXPECT_EQ(HashLowerCase(std::string("ABC")), HashLowerCase(std::string("abc")));
  // The plain FNV-1a of a byte 0xC3 differs: the byte is sign-extended here.
  std::uint64_t plain = 0xCBF29CE484222325ULL;
  plain = (plain ^ 0xC3) * 0x100000001B3ULL;
  EXPECT_NE(HashLowerCase(std::string("\xC3")), plain);
  EXPECT_EQ(HashLowerCase(std::wstring(L"ABC")), HashLowerCase(L"abc", 3));
}

TEST(HashLowerCase, WideCharactersHashTheirTwoLowBytes) {
  std::uint64_t expected = 0xCBF29CE484222325ULL;
  // The low byte 0x34 goes in before 0x12. Wide text thus feeds two bytes per character, and L"a"
  // adds a zero byte that its narrow form lacks.
  for (const std::uint32_t byte : {0x34u, 0x12u}) expected = (expected ^ byte) * 0x100000001B3ULL;
  EXPECT_EQ(HashLowerCase(std::wstring(1, wchar_t(0x1234))), expected);
  EXPECT_EQ(HashLowerCase(std::wstring(1, wchar_t(0x51234))), expected) << "bits above 16 are not hashed";
}

TEST(NormalizePath, SlashesLowerCaseAndOneTrailingSlash) {
  struct Case {
    std::string in, out;
  };
  // One trailing slash is removed, not a run of them: "A//" keeps its first. A lone "/" stays, as
  // removing it would leave an empty path.
  for (const Case& c : {Case{"C:\\Dir\\", "c:/dir"}, Case{"/", "/"}, Case{"", ""}, Case{"A//", "a/"},
                        Case{"Games/Big Title/", "games/big title"}}) {
    std::string path = c.in;
    NormalizePath(path);
    EXPECT_EQ(path, c.out) << c.in;
    // Copying char by char into wide characters is enough because the cases are pure ASCII.
    std::wstring wide(c.in.begin(), c.in.end());
    NormalizePath(wide);
    EXPECT_EQ(wide, std::wstring(c.out.begin(), c.out.end())) << c.in;
  }
  EXPECT_EQ(ToLowerCase(std::string("MiXeD 123")), "mixed 123");
  EXPECT_EQ(ToLowerCase(std::wstring(L"MiXeD")), L"mixed");
}

TEST(ReplaceAll, ReplacesLeftToRightWithoutMatchingInsertedText) {
  struct Case {
    std::string text, from, to, out;
  };
  // The search resumes behind the inserted text, so "a" to "aa" ends with six letters instead of
  // looping. In "aaa" the pair at the start becomes "b" and the single "a" left over stays. An
  // empty search text changes nothing.
  for (const Case& c : {Case{"aaa", "a", "aa", "aaaaaa"}, Case{"aaa", "aa", "b", "ba"},
                        Case{"a-b-c", "-", "", "abc"}, Case{"abc", "", "x", "abc"}, Case{"", "a", "b", ""},
                        Case{"x.y.z", ".", "::", "x::y::z"}}) {
    std::string text = c.text;
    ReplaceAll(text, c.from, c.to);
    EXPECT_EQ(text, c.out) << c.text << " / " << c.from << " -> " << c.to;
  }
  std::wstring wide = L"aaa";
  // The same string is used again below, so this call must leave it untouched for the second
  // result to hold.
  ReplaceAll(wide, L"", L"x");
  EXPECT_EQ(wide, L"aaa");
  ReplaceAll(wide, L"a", L"bb");
  EXPECT_EQ(wide, L"bbbbbb");
}

}  // namespace
}  // namespace corvane::util
