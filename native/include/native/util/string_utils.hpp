// Text conversion between UTF-8 and wide strings, Base64, lower-casing, a
// case-insensitive hash, path normalization and replace-all.
//
// Wide strings: `ToUTF8` reads each wide character as a whole code point,
// while `ToUTF16` writes UTF-16 code units (a character above U+FFFF
// becomes a surrogate pair of two wide characters). Input that cannot be
// converted (invalid UTF-8; a wide character that is a surrogate or above
// 0x10FFFF) converts to U+FFFD, one per maximal invalid subsequence; the
// converters never throw and never end the process. A null text gives "".
//
// Lower-casing is the narrow or wide `tolower` of the locale that was global
// when the library was loaded; with the classic locale only A to Z change.
//
// Thread rule: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::util {

std::string ToUTF8(const wchar_t* text);
std::string ToUTF8(const std::wstring& text);
std::wstring ToUTF16(const char* text);
std::wstring ToUTF16(const std::string& text);

// RFC 4648 Base64, standard alphabet with "=" padding, no line breaks.
std::string Base64Encode(const void* data, std::size_t inputLength);

std::string ToLowerCase(const std::string& text);
std::wstring ToLowerCase(const std::wstring& text);

// 64-bit FNV-1a of the lower-cased text. A narrow character is taken as a
// signed byte widened to 64 bits (0x80 to 0xFF hash as 0xFFFFFFFFFFFFFF80 to
// 0xFFFFFFFFFFFFFFFF); a wide character as its low byte, then its second
// byte (two rounds; higher bits are not hashed).
std::uint64_t HashLowerCase(const char* text, std::size_t length);
std::uint64_t HashLowerCase(const wchar_t* text, std::size_t length);
std::uint64_t HashLowerCase(const std::string& text);
std::uint64_t HashLowerCase(const std::wstring& text);

// Backslashes become "/", every other character is lower-cased, and one
// trailing "/" is removed from a path of two or more characters.
void NormalizePath(std::string& path);
void NormalizePath(std::wstring& path);

// Replaces every occurrence of `from`, left to right; replacements never
// match inside inserted text. An empty `from` leaves the text unchanged.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to);
void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to);

}  // namespace corvane::util
