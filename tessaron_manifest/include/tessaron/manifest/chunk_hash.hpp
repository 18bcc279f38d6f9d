// The chunk hash and its text form.
//
// A chunk hash is the 16-byte BLAKE2b digest of the chunk's uncompressed
// bytes, held as a big-endian unsigned 128-bit number (`ChunkHash`). Its text
// form, in JSON and in URLs, is the 16 bytes most significant first as 32
// uppercase hexadecimal digits, leading zeros kept.
//
// Reading is more lenient than writing, because stored manifests rely on it:
// one leading "+" is skipped, digits of either case are taken, and there is no
// length check (fewer digits spell a smaller value, extra leading zeros are
// fine) as long as the value fits in 128 bits.
//
// Thread rule: pure functions, any thread; a Reader or Writer passed in
// belongs to the calling thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tessaron_hash/blake2b.hpp"
#include "tessaron_json/record.hpp"
#include "tessaron_json/value.hpp"

namespace tessaron::manifest {

using ChunkHash = tessaron_hash::u128;

}  // namespace tessaron::manifest

namespace tessaron::manifest::chunk_hash {

// The 32-digit uppercase text of `hash`.
std::string to_text(ChunkHash hash);

// The value that `text` spells under the reading rules above, or nothing when
// the text is not a chunk hash (empty, a lone "+", any other character, or a
// value beyond 128 bits).
std::optional<ChunkHash> parse(std::string_view text) noexcept;

// The message of a failed read: "illegal chunk hash value: " + text.
std::string illegal_value_message(std::string_view text);

// Writes `hash` as one JSON string of its text form.
void serialize(ChunkHash hash, tessaron_json::Writer& out);
// The same string as a JSON value tree (for records built as trees).
tessaron_json::Value serialize(ChunkHash hash);

// Reads one JSON string and parses it as above. The string must stand in the
// text without escape sequences. Throws (through the reader) "invalid type:
// ..., expected a borrowed string" for another JSON type or an escaped string,
// and "illegal chunk hash value: TEXT" (TEXT as it stood between the quotes)
// for a string that is no chunk hash.
ChunkHash deserialize(tessaron_json::Reader& in);

// The decimal digits of `hash` (the debug form of records holding one).
std::string to_decimal(ChunkHash hash);

// The field codec that gives a `ChunkHash` member its text form in a record
// declaration: tessaron_json::required("hash", &Chunk::hash, chunk_hash::Codec{}).
struct Codec {
  static ChunkHash read(tessaron_json::Reader& in) { return deserialize(in); }
  static void write(tessaron_json::Writer& out, ChunkHash hash) { serialize(hash, out); }
  static std::string debug(ChunkHash hash) { return to_decimal(hash); }
};

}  // namespace tessaron::manifest::chunk_hash
