// Codecs: how each C++ type is read from, written to and shown as JSON.
//
// Every type T read or written through this layer has a `Codec<T>` with
//   static T read(Reader&);                      // throws ReadFailure (reader.hpp)
//   static void write(Writer&, const T&);
//   static std::string debug(const T&);          // text form for log lines
//   static std::string expected();               // optional: the "expected ..." text
// Built in: bool, every integer width, unsigned __int128 (`uint128`), double,
// std::string, std::optional<T>, std::vector<T>, std::set<T>,
// std::map<std::string, T>, and `Value` (value.hpp). Records, tagged variants
// and enums get theirs from their declarations (record.hpp). See json.hpp for
// the how-to with examples.
//
// Reading rules shared by every record: members in any order; unknown keys are
// skipped with their values (whose syntax is still checked); a known key given
// twice fails with "duplicate field `k`"; after the object the first missing
// required key in declaration order fails with "missing field `k`"; null is a
// value only for optional fields; a default applies only to an absent key. A
// record may also be given as an array of its values in declaration order: a
// missing trailing element takes the default of a defaulted field and fails
// with "invalid length N, expected struct Name with M elements" for any other
// field; an extra element fails.
// Writing: every field, in declaration order; an absent optional as null.
// Debug: "Name { a: 1, b: \"x\" }" ("Name" alone for a record without fields).
//
// This header is all a source file needs to declare and implement records;
// headers that only declare records include tessaron_json/record.hpp.
#pragma once

#include "tessaron_json/detail/codec_internal.hpp"
#include "tessaron_json/record.hpp"
