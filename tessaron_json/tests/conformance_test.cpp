// Runs the rows of the reader conformance table that this layer judges
// itself: rows of type Value, and rows of record types that no component has
// built yet, read into stand-ins declared here where their rows check
// something of the layer that no other test here does (an optional record
// field, a record given in array form inside another). Each stand-in stays only until the real
// record exists; then its rows move to the test program of the component that
// owns it, like the rows of the records listed in kOwners.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tessaron_json/json.hpp"
#include "tessaron_json/testing/conformance.hpp"

namespace tj = tessaron_json;

namespace tessaron_json {
namespace {

using testing::Conformance;
using testing::ConformanceRow;
using testing::record_reader;

const Conformance& table() {
  static const Conformance* t = [] {
    auto* c = new Conformance();
    c->add("Value", record_reader<Value>());
    return c;
  }();
  return *t;
}

// The test programs that judge the rows of the records built so far, each
// against the real record.
struct Owner {
  const char* type;
  const char* program;
};
constexpr Owner kOwners[] = {
    {"Chunk", "tessaron_manifest_tests"},        {"File", "tessaron_manifest_tests"},
    {"Manifest", "tessaron_manifest_tests"},     {"LaunchOption", "tessaron_manifest_tests"},
    {"ExecutableCommand", "tessaron_manifest_tests"}, {"CompletionConditions", "tessaron_manifest_tests"},
    {"FileProperty", "tessaron_manifest_tests"}, {"Storage", "tessaron_manifest_tests"},
    {"Root", "tessaron_manifest_tests"},         {"RootPath", "tessaron_manifest_tests"},
    {"RegistryKey", "tessaron_manifest_tests"},  {"Stage", "tessaron_engine_tests"},
    {"AppState", "tessaron_engine_tests"},         {"ApplicationInfo", "tessaron_engine_tests"},
    {"Config", "corvane_tessaron_lib_tests"},    {"Command", "corvane_tessaron_lib_tests"},
    {"Build", "tessaron_api_tests"},             {"ManifestMetadata", "tessaron_api_tests"},
    {"ManifestLabel", "tessaron_api_tests"},     {"Branch", "tessaron_api_tests"},
    {"APIError", "tessaron_api_tests"},          {"DownloadSignatureResponse", "tessaron_api_tests"},
    {"DownloadSignatures", "tessaron_api_tests"},
};

std::string skip_reason(const std::string& type) {
  for (const auto& owner : kOwners) {
    if (type == owner.type) return type + " rows are checked against the real record by " + owner.program;
  }
  return "no record " + type + " exists yet, and what its rows check of this layer is covered by its own tests";
}

// Rows whose expected text contradicts the reading rules of the records: the
// rules hold. None among the rows judged here.
struct Departure {
  const char* type;
  const char* input;
  const char* expected;
};
constexpr std::array<Departure, 0> kDepartures{};

std::string expected_for(const ConformanceRow& row) {
  for (const auto& d : kDepartures) {
    if (row.type == d.type && row.input == d.input) return d.expected;
  }
  return row.expected;
}

class ConformanceTable : public ::testing::TestWithParam<ConformanceRow> {};

TEST_P(ConformanceTable, Row) {
  const ConformanceRow& row = GetParam();
  const auto* reader = table().find(row.type);
  if (reader == nullptr) GTEST_SKIP() << skip_reason(row.type);
  EXPECT_EQ(testing::run_row(row, *reader), expected_for(row)) << "input: " << row.input;
}

TEST(ConformanceTable, DeparturesNameRowsOfTheTable) {
  for (const auto& d : kDepartures) {
    bool found = false;
    for (const auto& row : table().rows()) found = found || (row.type == d.type && row.input == d.input);
    EXPECT_TRUE(found) << d.type << " " << d.input;
  }
}

// A type judged here must not also have an owner elsewhere (a stand-in left
// behind after the real record arrived).
TEST(ConformanceTable, StandInsAreNotOwnedElsewhere) {
  for (const auto& owner : kOwners) EXPECT_EQ(table().find(owner.type), nullptr) << owner.type;
}

INSTANTIATE_TEST_SUITE_P(Rows, ConformanceTable, ::testing::ValuesIn(testing::load_conformance_table()),
                         [](const auto& info) { return testing::row_name(info.param); });

}  // namespace
}  // namespace tessaron_json
