// The JSON layer of the engine: one strict reader and one writer for every
// record, driven by a declaration per record.
//
//   T from_str<T>(text)              parse the whole text into T (whitespace
//                                    around the value, nothing else)
//   std::string to_string(value)     compact JSON
//   std::string to_string_pretty(value, initial_depth = 0)
//                                    two-space indent, ": " after keys, "{}"/"[]"
//   std::string debug_string(value)  the text form for log lines
//
// Failures of from_str: tessaron_error::Error holding a `JsonError`
// (json_error.hpp) whose display is "MESSAGE at line L column C". The messages:
// "EOF while parsing a value|a list|an object|a string", "expected value",
// "expected `:`", "expected `,` or `]`", "expected `,` or `}`",
// "expected ident", "invalid escape", "invalid number", "number out of range",
// "invalid unicode code point",
// "control character (\u0000-\u001F) found while parsing a string",
// "key must be a string", "lone leading surrogate in hex escape",
// "trailing comma", "unexpected end of hex escape", "trailing characters",
// "recursion limit exceeded", "invalid type: <found>, expected <what>",
// "invalid value: integer `n`, expected u64", "invalid length N, expected ...",
// "missing field `k`", "duplicate field `k`", "unknown variant `x`, expected ...".
// The writers fail only for a string that is not valid UTF-8 (writer.hpp).
//
// ---- (a) a record ------------------------------------------------------------
//
//   struct File {
//     std::uint64_t mtime = 0;
//     std::uint64_t size = 0;
//     bool read_only = false;
//     std::optional<std::string> note;
//     std::vector<Chunk> chunks;
//   };
//   template <> struct tessaron_json::Record<File> {
//     static constexpr std::string_view name = "File";   // "expected struct File"
//     static constexpr auto fields = std::make_tuple(
//         tessaron_json::required("mtime", &File::mtime),
//         tessaron_json::required("size", &File::size),
//         tessaron_json::defaulted("read_only", &File::read_only),
//         tessaron_json::optional("note", &File::note),
//         tessaron_json::required("chunks", &File::chunks));
//   };
//
// required: the key must be present. defaulted: an absent key leaves the
// member as value-initialization made it (its default member initializer:
// write `bool should_patch = true;` for a default of true); null is a type
// error. optional: the member is std::optional<U>; absent or null gives
// nullopt, written as null. Records must be default-constructible; declare the
// specialization at namespace scope after the struct, in the header of the
// record, so that every reader and writer sees it; that header needs only
// tessaron_json/record.hpp. At most 64 fields.
//
// ---- (b) a "type"-tagged unit enum -------------------------------------------
//
//   enum class Stage : std::uint8_t { Queued, Planning, AllocatingDisk, ... };
//   template <> struct tessaron_json::TaggedEnum<Stage> {
//     static constexpr std::string_view name = "Stage";
//     static constexpr std::string_view tag = "type";     // optional, "type" by default
//     static constexpr tessaron_json::EnumName<Stage> values[] = {
//         {Stage::Queued, "queued", "Queued"},             // value, JSON name, debug text
//         {Stage::Planning, "planning", "Planning"},
//         {Stage::AllocatingDisk, "allocating_disk", "AllocatingDisk"}, ...};
//   };
//
// Written {"type": "allocating_disk"}; debug text "AllocatingDisk". Read from
// an object with "type" anywhere among its members, exactly once: missing ->
// "missing field `type`", twice -> "duplicate field `type`", another string ->
// "unknown variant `x`, expected one of `queued`, `planning`, ...", a
// non-string -> "invalid type: ..., expected variant identifier"; every other
// member is checked and ignored; null or another non-object fails with
// "invalid type: null, expected internally tagged enum Stage". The array form
// ["queued"] is read too.
//
// An enum written as a plain JSON string ("READY") uses StringEnum<E> with the
// same `name` and `values`; an unknown text fails with "unknown variant", a
// value of another kind with "invalid type: ..., expected enum Name".
//
// ---- (c) a "type"-tagged variant of records -------------------------------------
//
//   struct Complete {};
//   struct Transition { Stage stage{}; std::uint64_t disk_progress = 0; ... bool paused = false; };
//   template <> struct tessaron_json::Record<Complete> {
//     static constexpr std::string_view name = "Complete";
//     static constexpr auto fields = std::make_tuple();
//   };
//   template <> struct tessaron_json::Record<Transition> { ... as in (a) ... };
//   using AppState = std::variant<Transition, Complete>;  // or a class deriving from it
//   template <> struct tessaron_json::Tagged<AppState> {
//     static constexpr std::string_view name = "AppState";
//     static constexpr std::string_view tag = "type";     // optional
//     static constexpr auto alternatives = std::make_tuple(
//         tessaron_json::alternative<Transition>("transition"),
//         tessaron_json::alternative<Complete>("complete"));
//   };
//
// Written as {"type": "transition", <the alternative's fields in declaration
// order>}. Read: the object is scanned for the tag first (anywhere among the
// members; missing, twice, unknown, non-string fail as in (b)), then its other
// members are read as the alternative's record (unknown keys skipped, missing,
// duplicate, type failures as for records). Failures of that second reading
// carry no position of their own: inside an enclosing record they get the
// position where that record's reading stopped; at the top level they show
// without " at line ...". Debug text: the alternative's ("Complete",
// "Transition { stage: Patching, ... }"). The array form [tag, fields...] is
// read too. If AppState is a class deriving from the std::variant, it must be
// constructible from each alternative.
//
// ---- (d) a custom codec ----------------------------------------------------------
//
// For one field, pass a codec object as the third argument of the field helper:
//
//   struct HexHash {
//     static uint128 read(tessaron_json::Reader& r) {
//       const std::string_view text = r.read_borrowed_str("a borrowed string");
//       if (!valid(text)) r.fail_custom("illegal chunk hash value: " + std::string(text));
//       return parse(text);
//     }
//     static void write(tessaron_json::Writer& w, const uint128& v) { w.string(hex(v)); }
//     static std::string debug(const uint128& v) { return hex(v); }
//   };
//   tessaron_json::required("hash", &Chunk::hash, HexHash{})
//
// For a type everywhere, specialize Codec<T> with the same static members plus
// `static std::string expected()`. Fail only through the Reader's fail_*
// members: fail_here (a fault of the value just read, placed at the current
// offset), fail_custom (a fault found after the value was read, placed where
// the enclosing record/list ends), fail_invalid_type (the next value is of the
// wrong kind).
//
// Thread rule: every function here is reentrant and shares no state; a value
// may be written from any thread that may read it.
#pragma once

#include <string>
#include <string_view>

#include "tessaron_error/failure.hpp"
#include "tessaron_json/codec.hpp"
#include "tessaron_json/json_error.hpp"
#include "tessaron_json/reader.hpp"
#include "tessaron_json/value.hpp"
#include "tessaron_json/writer.hpp"

namespace tessaron_json {

// The error for a reader failure over `text` (line and column computed from
// the failure's offset).
tessaron_error::Error to_error(const ReadFailure& failure, std::string_view text);

// Reads one T from `r` (for codecs and callers that drive a Reader themselves).
template <class T>
T read_value(Reader& r) {
  return Codec<T>::read(r);
}

// Parses the whole `text` as one T.
// Throws: tessaron_error::Error holding a JsonError.
template <class T>
T from_str(std::string_view text) {
  Reader reader(text);
  try {
    T value = Codec<T>::read(reader);
    reader.finish();
    return value;
  } catch (const ReadFailure& failure) {
    throw to_error(failure, text);
  }
}

// Writes `value` into `w` (for codecs).
template <class T>
void write_value(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

// Compact JSON. Throws only for text that is not valid UTF-8 (writer.hpp).
template <class T>
std::string to_string(const T& value) {
  Writer w(false);
  Codec<T>::write(w, value);
  return w.take();
}

// Compact JSON into `out`, replacing its content and reusing its capacity (for
// a text written again and again). Throws as to_string; `out` then holds an
// unfinished text.
template <class T>
void to_string(const T& value, std::string& out) {
  Writer w(out, false);
  Codec<T>::write(w, value);
  w.finish();
}

// Pretty JSON, as if standing `initial_depth` levels deep.
template <class T>
std::string to_string_pretty(const T& value, int initial_depth = 0) {
  Writer w(true, initial_depth);
  Codec<T>::write(w, value);
  return w.take();
}

// The text form for log lines.
template <class T>
std::string debug_string(const T& value) {
  return Codec<T>::debug(value);
}

}  // namespace tessaron_json
