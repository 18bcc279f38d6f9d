/*
 * Converts text between wide strings and UTF-8, encodes Base64, and lowers case, hashes,
 * normalizes paths and replaces substrings for char and wchar_t strings alike. The path and
 * replace overloads share one template body each, and the string overloads of the hash pass on to
 * the pointer-and-length form. Case folding goes through two facets taken from the locale at load,
 * so a later change of the global locale alters no result.
 */
#include "native/util/string_utils.hpp"

#include <cwchar>
#include <type_traits>
#include <locale>

// Header-only, on the standard library alone: native/ links nothing of the
// engine for it.
#include "tessaron_base/utf8.hpp"

namespace corvane::util {
namespace {

// The locale global when the library is loaded, and its classifications.
const std::locale SystemDefaultLocale = std::locale();
// A reference into SystemDefaultLocale, which owns the facet: the locale has to be declared first
// and live as long.
const std::ctype<char>& Facet = std::use_facet<std::ctype<char>>(SystemDefaultLocale);
const std::ctype<wchar_t>& FacetUtf16 = std::use_facet<std::ctype<wchar_t>>(SystemDefaultLocale);

constexpr std::uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;

template <class Char>
void ReplaceAllImpl(std::basic_string<Char>& text, const std::basic_string<Char>& from,
                    const std::basic_string<Char>& to) {
  // An empty pattern matches at every position, so the loop below would never end.
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a replacement may contain the pattern: "a" to
  // "aa" turns "aba" into "aabaa" and stops.
  for (std::size_t at = text.find(from); at != std::basic_string<Char>::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

template <class Char, class Facet>
void NormalizePathImpl(std::basic_string<Char>& path, const Facet& facet) {
  for (Char& c : path) c = c == Char('\\') ? Char('/') : facet.tolower(c);
  // Slashes are already unified, so a trailing backslash goes too. At most one is removed, and a
  // lone "/" stays.
  if (path.size() >= 2 && path.back() == Char('/')) path.pop_back();
}

}  // namespace

std::string ToUTF8(const wchar_t* text) { return text == nullptr ? std::string() : ToUTF8(std::wstring(text)); }

std::string ToUTF8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t c : text) {
    tessaron_base::utf8::append(out, static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(c)));
  }
  return out;
}

std::wstring ToUTF16(const char* text) { return text == nullptr ? std::wstring() : ToUTF16(std::string(text)); }

std::wstring ToUTF16(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // One U+FFFD per maximal invalid subsequence, as Unicode recommends.
    const tessaron_base::utf8::Sequence sequence = tessaron_base::utf8::decode(text, i);
    i += sequence.length;
    const char32_t cp = sequence.code_point;
    if (cp >= 0x10000) {
      // Above U+FFFF a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, whose upper ten
      // bits 0x3D give 0xD83D and lower ten 0x200 give 0xDE00.
      out += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
  }
  return out;
}

std::string Base64Encode(const void* data, std::size_t inputLength) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((inputLength + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= inputLength; i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  if (const std::size_t rest = inputLength - i; rest > 0) {
    // One or two bytes remain; in[i + 1] is read only when there are two. Missing bits count as
    // zero and "=" fills the group: "M" gives "TQ==", "Ma" gives "TWE=".
    const std::uint32_t v = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::string ToLowerCase(const std::string& text) {
  std::string out = text;
  Facet.tolower(out.data(), out.data() + out.size());
  return out;
}

std::wstring ToLowerCase(const std::wstring& text) {
  std::wstring out = text;
  FacetUtf16.tolower(out.data(), out.data() + out.size());
  return out;
}

std::uint64_t HashLowerCase(const char* text, std::size_t length) {
  std::uint64_t hash = kFnvOffsetBasis;
  for (std::size_t i = 0; i < length; ++i) {
    // A byte from 0x80 up is sign-extended to 64 bits whether or not plain char is signed: 0xE9
    // enters as 0xFFFFFFFFFFFFFFE9. Hashes of such text depend on it.
    const auto lower = static_cast<signed char>(Facet.tolower(text[i]));
    hash ^= static_cast<std::uint64_t>(static_cast<std::int64_t>(lower));
    hash *= kFnvPrime;
  }
  return hash;
}

std::uint64_t HashLowerCase(const wchar_t* text, std::size_t length) {
  std::uint64_t hash = kFnvOffsetBasis;
  for (std::size_t i = 0; i < length; ++i) {
    // Each character enters as two bytes, the low one first: "a" takes a round with 0x61 and one
    // with 0, unlike the single round of the char overload.
    const auto lower = static_cast<std::uint32_t>(FacetUtf16.tolower(text[i]));
    hash ^= lower & 0xFF;
    hash *= kFnvPrime;
    hash ^= (lower >> 8) & 0xFF;
    hash *= kFnvPrime;
  }
  return hash;
}

std::uint64_t HashLowerCase(const std::string& text) { return HashLowerCase(text.data(), text.size()); }

std::uint64_t HashLowerCase(const std::wstring& text) { return HashLowerCase(text.data(), text.size()); }

void NormalizePath(std::string& path) { NormalizePathImpl(path, Facet); }

void NormalizePath(std::wstring& path) { NormalizePathImpl(path, FacetUtf16); }

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) { ReplaceAllImpl(text, from, to); }

void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to) {
  ReplaceAllImpl(text, from, to);
}

}  // namespace corvane::util
