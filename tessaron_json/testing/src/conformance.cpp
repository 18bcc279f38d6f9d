/*
 * Loads the conformance table and compares what registered readers make of each input with the
 * expected text. The constructor loads all rows, add() ties a reader to a type name, and
 * expect_registered_rows() then runs the matching rows through run_row(), which turns a result or
 * a thrown error into one comparable string. Readers must therefore be added before the rows are
 * run.
 */
#include "tessaron_json/testing/conformance.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "tessaron_json/utf8.hpp"

namespace tessaron_json::testing {

void PrintTo(const ConformanceRow& row, std::ostream* os) {
  *os << "line " << row.line << " " << (row.prefix.empty() ? "" : row.prefix + ":") << row.type;
}

std::string unescape_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    // A backslash that ends the field has nothing to escape and stays as it is.
    if (c != '\\' || i + 1 >= field.size()) {
      out += c;
      continue;
    }
    const char e = field[++i];
    switch (e) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'x':
        if (i + 2 < field.size()) {
          // At this point i is on the x, so the two digits start at i + 1: \xC3 becomes the single
          // byte 0xC3.
          out += static_cast<char>(std::stoi(std::string(field.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        }
        break;
      default:
        // An unknown escape keeps its backslash: \q stays \q.
        out += '\\';
        out += e;
    }
  }
  return out;
}

std::vector<ConformanceRow> load_conformance_table(const std::string& path) {
  std::vector<ConformanceRow> rows;
  std::ifstream in(path, std::ios::binary);
  // A failed open is reported but does not stop the test; the loop then reads nothing and the
  // table is empty.
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t a = line.find('\t');
    // Without a first tab b is npos as well, so one test covers both missing tabs. Further tabs
    // stay in the third field.
    const std::size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) {
      ADD_FAILURE() << path << ":" << number << ": not three tab-separated fields";
      continue;
    }
    ConformanceRow row;
    row.line = number;
    std::string type = line.substr(0, a);
    // Splits at the first colon: "file:Chunk" gives prefix "file" and type "Chunk".
    const std::size_t colon = type.find(':');
    if (colon != std::string::npos) {
      row.prefix = type.substr(0, colon);
      type = type.substr(colon + 1);
    }
    row.type = type;
    // Unescaping comes after the split, so a tab written as \t within a field does not separate
    // fields.
    row.input = unescape_field(std::string_view(line).substr(a + 1, b - a - 1));
    row.expected = unescape_field(std::string_view(line).substr(b + 1));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string run_row(const ConformanceRow& row, const ConformanceReader& reader) {
  try {
    std::string text = row.input;
    if (row.prefix == "file") {
      // Its throw is caught below, so a row may expect the UTF-8 failure as its ERR text.
      require_utf8(text);
    } else if (row.prefix == "lossy") {
      text = lossy_utf8(text);
    }
    return "OK " + reader(text);
  } catch (const tessaron_error::Error& e) {
    // This prefix changes failures only; a successful read gives the same OK text as without it.
    if (row.prefix == "debug") return "ERR " + e.failure().debug();
    return "ERR " + e.display();
  }
}

std::string row_name(const ConformanceRow& row) {
  std::string name = "line_" + std::to_string(row.line) + "_";
  if (!row.prefix.empty()) name += row.prefix + "_";
  // Characters other than letters and digits become underscores. The cast matters because isalnum
  // is undefined for negative char values.
  for (const char c : row.type) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

Conformance::Conformance(const std::string& path) : rows_(load_conformance_table(path)) {}

void Conformance::add(std::string type, ConformanceReader reader) {
  // Registering a type again replaces its reader.
  readers_[std::move(type)] = std::move(reader);
}

const ConformanceReader* Conformance::find(const std::string& type) const {
  const auto it = readers_.find(type);
  return it == readers_.end() ? nullptr : &it->second;
}

std::size_t Conformance::expect_registered_rows() const {
  std::set<std::string> seen;
  std::size_t run = 0;
  for (const auto& row : rows_) {
    const ConformanceReader* reader = find(row.type);
    // Rows of unregistered types are skipped without failing, and they do not count in the result.
    if (reader == nullptr) continue;
    seen.insert(row.type);
    ++run;
    EXPECT_EQ(run_row(row, *reader), row.expected)
        << "table line " << row.line << ": " << row.prefix << (row.prefix.empty() ? "" : ":")
        << row.type << " " << row.input;
  }
  for (const auto& [type, reader] : readers_) {
    EXPECT_TRUE(seen.count(type) > 0) << "no row of type " << type << " in the table";
  }
  return run;
}

}  // namespace tessaron_json::testing
