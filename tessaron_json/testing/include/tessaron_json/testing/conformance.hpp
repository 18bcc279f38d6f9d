// Test support: the reader conformance table (tests/data/json-reader.tsv of
// this component), rows of expected results of reading JSON texts into the
// engine's records.
//
// Each row: TYPE, INPUT, EXPECTED ("OK <compact JSON>" or "ERR <message>").
// TYPE may carry a prefix: "file:" (the bytes are first checked as UTF-8, as
// the JSON-file reader does), "lossy:" (invalid UTF-8 is first replaced by
// U+FFFD), "debug:" (a failure shows in its debug form
// Error("message", line: L, column: C)).
//
// A component's test registers a reader per record type it owns and runs the
// rows of those types:
//
//   TEST(ManifestJson, ConformanceRows) {
//     tessaron_json::testing::Conformance table;
//     table.add("File", tessaron_json::testing::record_reader<File>());
//     table.add("Chunk", tessaron_json::testing::record_reader<Chunk>());
//     table.expect_registered_rows();   // one EXPECT per row of those types
//   }
//
// Thread rule: test code, one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tessaron_json/json.hpp"

namespace tessaron_json::testing {

struct ConformanceRow {
  std::size_t line = 0;      // line in the table file, from 1
  std::string prefix;        // "", "file", "lossy" or "debug"
  std::string type;          // the record type, without prefix
  std::string input;         // unescaped bytes
  std::string expected;      // unescaped text
};
void PrintTo(const ConformanceRow& row, std::ostream* os);

// Reads the table; a malformed line fails the calling test and is left out.
std::vector<ConformanceRow> load_conformance_table(
    const std::string& path = TESSARON_JSON_CONFORMANCE_TABLE);

// The table's escapes: \\ \n \t \r and \xHH.
std::string unescape_field(std::string_view field);

// A reader under test: the compact JSON of what it read from `text`, or a
// thrown tessaron_error::Error.
using ConformanceReader = std::function<std::string(std::string_view text)>;

template <class T>
ConformanceReader record_reader() {
  return [](std::string_view text) { return to_string(from_str<T>(text)); };
}

// The outcome text of `row` with `reader`: "OK ..." or "ERR ...", the prefix applied.
std::string run_row(const ConformanceRow& row, const ConformanceReader& reader);

// A gtest-friendly name of a row ("line_42_File").
std::string row_name(const ConformanceRow& row);

class Conformance {
 public:
  explicit Conformance(const std::string& path = TESSARON_JSON_CONFORMANCE_TABLE);
  void add(std::string type, ConformanceReader reader);
  const ConformanceReader* find(const std::string& type) const;
  const std::vector<ConformanceRow>& rows() const noexcept { return rows_; }
  // One EXPECT per row of a registered type; also fails for a registered
  // type without rows (a misspelt name). Returns the number of rows run.
  std::size_t expect_registered_rows() const;

 private:
  std::vector<ConformanceRow> rows_;
  std::map<std::string, ConformanceReader> readers_;
};

}  // namespace tessaron_json::testing
