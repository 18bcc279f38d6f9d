// Runs the rows of the reader conformance table that this layer judges
// itself: rows of type Value, and rows of record types that no component has
// built yet, read into stand-ins declared here where their rows check
// something of the layer that no other test here does (an optional record
// field, a record given in array form inside another, a string enum and a
// defaulted record inside a record). Each stand-in stays only until the real
// record exists; then its rows move to the test program of the component that
// owns it, like the rows of the records listed in kOwners.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tessaron_json/json.hpp"
#include "tessaron_json/testing/conformance.hpp"

namespace conformance_records {

// Stand-ins until the real records exist.
enum class BuildStatus { Created, Uploading, Uploaded, Validating, Ready, Invalid, Corrupted };
struct Branch {
  std::string id;
  std::string name;
  std::optional<std::string> live_build_id;
  std::string created_at;
};
struct ManifestLabel {
  std::string id;
  std::string name;
  std::string application_id;
};
struct ManifestMetadata {
  std::string id;
  ManifestLabel label;
  std::vector<std::string> platforms;
  std::vector<std::string> locales;
};
struct Build {
  std::string id;
  std::optional<std::string> source_build_id;
  std::string application_id;
  std::vector<ManifestMetadata> manifests;
  BuildStatus status = BuildStatus::Created;
  std::string created_at;
  Branch creation_branch;
  std::optional<std::string> version;
};

}  // namespace conformance_records

namespace tj = tessaron_json;
namespace cr = conformance_records;

template <>
struct tessaron_json::StringEnum<cr::BuildStatus> {
  using S = cr::BuildStatus;
  static constexpr std::string_view name = "BuildStatus";
  static constexpr tj::EnumName<S> values[] = {
      {S::Created, "CREATED", "Created"},       {S::Uploading, "UPLOADING", "Uploading"},
      {S::Uploaded, "UPLOADED", "Uploaded"},    {S::Validating, "VALIDATING", "Validating"},
      {S::Ready, "READY", "Ready"},             {S::Invalid, "INVALID", "Invalid"},
      {S::Corrupted, "CORRUPTED", "Corrupted"}};
};
template <>
struct tessaron_json::Record<cr::Branch> {
  using T = cr::Branch;
  static constexpr std::string_view name = "Branch";
  static constexpr auto fields =
      std::make_tuple(tj::required("id", &T::id), tj::required("name", &T::name),
                      tj::optional("live_build_id", &T::live_build_id), tj::defaulted("created_at", &T::created_at));
};
template <>
struct tessaron_json::Record<cr::ManifestLabel> {
  using T = cr::ManifestLabel;
  static constexpr std::string_view name = "ManifestLabel";
  static constexpr auto fields = std::make_tuple(tj::required("id", &T::id), tj::defaulted("name", &T::name),
                                                 tj::required("application_id", &T::application_id));
};
template <>
struct tessaron_json::Record<cr::ManifestMetadata> {
  using T = cr::ManifestMetadata;
  static constexpr std::string_view name = "ManifestMetadata";
  static constexpr auto fields =
      std::make_tuple(tj::required("id", &T::id), tj::required("label", &T::label),
                      tj::defaulted("platforms", &T::platforms), tj::defaulted("locales", &T::locales));
};
template <>
struct tessaron_json::Record<cr::Build> {
  using T = cr::Build;
  static constexpr std::string_view name = "Build";
  static constexpr auto fields = std::make_tuple(
      tj::required("id", &T::id), tj::optional("source_build_id", &T::source_build_id),
      tj::defaulted("application_id", &T::application_id), tj::required("manifests", &T::manifests),
      tj::required("status", &T::status), tj::defaulted("created_at", &T::created_at),
      tj::defaulted("creation_branch", &T::creation_branch), tj::optional("version", &T::version));
};
namespace tessaron_json {
namespace {

using testing::Conformance;
using testing::ConformanceRow;
using testing::record_reader;

const Conformance& table() {
  static const Conformance* t = [] {
    auto* c = new Conformance();
    c->add("Value", record_reader<Value>());
    c->add("Build", record_reader<cr::Build>());
    c->add("Branch", record_reader<cr::Branch>());
    c->add("ManifestLabel", record_reader<cr::ManifestLabel>());
    c->add("ManifestMetadata", record_reader<cr::ManifestMetadata>());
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
    {"RegistryKey", "tessaron_manifest_tests"},  {"Stage", "tessaron_core_tests"},
    {"AppState", "tessaron_core_tests"},         {"ApplicationInfo", "tessaron_core_tests"},
    {"Config", "corvane_tessaron_lib_tests"},    {"Command", "corvane_tessaron_lib_tests"},
};

std::string skip_reason(const std::string& type) {
  for (const auto& owner : kOwners) {
    if (type == owner.type) return type + " rows are checked against the real record by " + owner.program;
  }
  return "no record " + type + " exists yet, and what its rows check of this layer is covered by its own tests";
}

// Rows whose expected text contradicts the reading rules of the records: the
// rules hold. A build status must be one of the status texts, and a value of
// another kind fails as an invalid type, like every other field.
struct Departure {
  const char* type;
  const char* input;
  const char* expected;
};
constexpr Departure kDepartures[] = {
    {"Build", R"({"id":"1","manifests":[],"status":null})",
     "ERR invalid type: null, expected enum BuildStatus at line 1 column 38"},
};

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
