// `File` and `Chunk`: their JSON form (exact messages, key order, defaults)
// and the accessor of the compressed size.
#include "tessaron/manifest/file.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/json_outcome.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron::manifest {
namespace {

using test_support::outcome;

// Shared by the Chunk and File tables. Views are enough because the rows are string literals,
// which outlive the test.
struct Case {
  std::string_view input;
  std::string_view expected;
};

TEST(ChunkJson, Table) {
  // Key names are matched with case, so "Hash" counts as an unknown key and the real one is
  // reported missing. A number with an exponent is read as floating point, so 1e3 is refused
  // although it is the whole number 1000. The duplicate "size" is reported at column 27, the
  // closing quote of the second key, before its value is read.
  const Case cases[] = {
      // "compressed_size" missing reads as 0 and is written as stored, never as the size.
      {R"({"hash":"0000000000000000000000000000002a","size":5})",
       R"(OK {"hash":"0000000000000000000000000000002A","size":5,"compressed_size":0})"},
      {R"({"size":5,"compressed_size":7,"hash":"2A"})",
       R"(OK {"hash":"0000000000000000000000000000002A","size":5,"compressed_size":7})"},
      {R"({"hash":"1","size":5,"extra":[1,{"a":null}]})",
       R"(OK {"hash":"00000000000000000000000000000001","size":5,"compressed_size":0})"},
      {R"({"hash":"1"})", "ERR missing field `size` at line 1 column 12"},
      {R"({})", "ERR missing field `hash` at line 1 column 2"},
      {R"({"hash":"1","size":5,"size":6})", "ERR duplicate field `size` at line 1 column 27"},
      {R"({"hash":"1","size":null})", "ERR invalid type: null, expected u64 at line 1 column 23"},
      {R"({"hash":"1","size":-1})",
       "ERR invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"hash":"1","size":1e3})",
       "ERR invalid type: floating point `1000`, expected u64 at line 1 column 22"},
      {R"("chunk")", "ERR invalid type: string \"chunk\", expected struct Chunk at line 1 column 7"},
      {R"({"Hash":"1","size":5})", "ERR missing field `hash` at line 1 column 21"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Chunk>(c.input), c.expected) << c.input;
}

TEST(FileJson, Table) {
  // The reader does not compare "size" with the chunks: the first row has size 2 and no chunks and
  // is accepted. The third row uses 2^64 - 1, the largest "mtime" a u64 holds, to show that no
  // digits are lost. An array may stand for a record, but File has no defaults to fill in, so an
  // empty array fails on its length and not on its type.
  const Case cases[] = {
      {R"({"mtime":1,"size":2,"read_only":false,"chunks":[]})",
       R"(OK {"mtime":1,"size":2,"read_only":false,"chunks":[]})"},
      // Keys in any order; written back in declaration order; unknown keys dropped.
      {R"({"size":2,"x":{},"mtime":1,"chunks":[{"hash":"a","size":2}],"read_only":true})",
       R"(OK {"mtime":1,"size":2,"read_only":true,"chunks":[{"hash":"0000000000000000000000000000000A","size":2,"compressed_size":0}]})"},
      {R"({"mtime":18446744073709551615,"size":0,"read_only":false,"chunks":[]})",
       R"(OK {"mtime":18446744073709551615,"size":0,"read_only":false,"chunks":[]})"},
      // The first missing key in declaration order is named.
      {R"({"chunks":[]})", "ERR missing field `mtime` at line 1 column 13"},
      {R"({"mtime":1,"size":2,"read_only":false})", "ERR missing field `chunks` at line 1 column 38"},
      {R"({"mtime":1,"size":2,"chunks":[]})", "ERR missing field `read_only` at line 1 column 32"},
      {R"({"mtime":1,"size":2,"size":3,"read_only":false,"chunks":[]})",
       "ERR duplicate field `size` at line 1 column 26"},
      {R"({"mtime":1,"size":2,"read_only":null,"chunks":[]})",
       "ERR invalid type: null, expected a boolean at line 1 column 36"},
      {R"({"mtime":1,"size":2,"read_only":false,"chunks":[null]})",
       "ERR invalid type: null, expected struct Chunk at line 1 column 52"},
      {R"([])", "ERR invalid length 0, expected struct File with 4 elements at line 1 column 2"},
      {R"(true)", "ERR invalid type: boolean `true`, expected struct File at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<File>(c.input), c.expected) << c.input;
}

TEST(FileJson, DebugFormNamesEveryField) {
  // The chunk leaves out `compressed_size`, which then takes its default of 0 and is printed as
  // such, not replaced by the size. The hash appears as decimal 255, not as FF.
  const File file{.mtime = 1, .size = 2, .read_only = true, .chunks = {Chunk{.hash = 255, .size = 2}}};
  EXPECT_EQ(tessaron_json::debug_string(file),
            "File { mtime: 1, size: 2, read_only: true, chunks: [Chunk { hash: 255, size: 2, "
            "compressed_size: 0 }] }");
}

// A stored 0 stands for "not given", so it cannot be told apart from a real compressed size of 0;
// both answer with `size`.
TEST(ChunkCompressedSize, FallsBackToSizeOnlyWhenNotGiven) {
  EXPECT_EQ(compressed_size(Chunk{.hash = 1, .size = 5, .compressed_size = 0}), 5u);
  // A compressed size above the plain size is returned as it is, not capped at 5.
  EXPECT_EQ(compressed_size(Chunk{.hash = 1, .size = 5, .compressed_size = 7}), 7u);
  EXPECT_EQ(compressed_size(Chunk{.hash = 1, .size = 0, .compressed_size = 0}), 0u);
}

}  // namespace
}  // namespace tessaron::manifest
