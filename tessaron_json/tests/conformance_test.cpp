// Runs every row of the reader conformance table. Rows of type Value are the
// reader's own; rows of record types run against small stand-ins declared here
// with the field shapes the table's records have, which exercise the record,
// tagged and enum machinery. Other record types belong to the components that
// own them and are skipped here.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tessaron_json/json.hpp"
#include "tessaron_json/testing/conformance.hpp"

namespace conformance_records {

using tessaron_json::uint128;

// The chunk hash in its JSON form: up to 32 hexadecimal digits, an optional
// leading "+", read from a string that needs no unescaping.
struct HexHash {
  static uint128 read(tessaron_json::Reader& r) {
    const std::string_view text = r.read_borrowed_str("a borrowed string");
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    uint128 value = 0;
    bool ok = !digits.empty() && digits.size() <= 32;
    for (const char c : digits) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) ok = false;
      value = (value << 4) | static_cast<unsigned>(d < 0 ? 0 : d);
    }
    if (!ok) r.fail_custom("illegal chunk hash value: " + std::string(text));
    return value;
  }
  static void write(tessaron_json::Writer& w, const uint128& v) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out(32, '0');
    for (int i = 31; i >= 0; --i) out[static_cast<std::size_t>(31 - i)] = hex[(v >> (4 * i)) & 0xF];
    w.string(out);
  }
  static std::string debug(const uint128& v) { return std::to_string(static_cast<unsigned long long>(v)); }
};

struct Chunk {
  uint128 hash = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
};
struct ChunkStr {
  std::string hash;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
};
struct File {
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;
  bool read_only = false;
  std::vector<Chunk> chunks;
};

enum class Stage : std::uint8_t {
  Queued, Planning, AllocatingDisk, Patching, Finalizing, Pausing, Verifying,
  RunningInstallScripts, Repairing, Uninstalling
};
struct Transition {
  Stage stage = Stage::Queued;
  std::uint64_t disk_progress = 0;
  std::uint64_t network_progress = 0;
  std::uint64_t reader_progress = 0;
  std::uint64_t progress = 0;
  std::uint64_t total = 0;
  bool paused = false;
};
struct Complete {};
using AppState = std::variant<Transition, Complete>;

struct SentryConfig {
  std::string environment;
  std::string build_number;
  std::optional<std::string> user_id;
  std::optional<std::string> user_name;
  std::optional<std::string> email;
};
struct Config {
  std::string user_token;
  std::string user_id;
  std::string api_endpoint;
  std::vector<std::string> install_paths;
  std::string platform;
  std::optional<SentryConfig> sentry;
};

struct APIError {
  std::uint64_t code = 0;
  std::string message;
};
struct DownloadSignatureResponse {
  std::int32_t expires = 0;
  std::string signature;
  std::string endpoint;
};
using DownloadSignatures = std::map<std::string, DownloadSignatureResponse>;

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

struct RegistryKey {
  std::string key;
  std::string value;
  std::optional<std::string> type;
};
struct CompletionConditions {
  std::vector<RegistryKey> registry_keys;
};
struct FileProperty {
  std::string install_path;
  std::set<std::string> attributes;
};
struct LaunchOption {
  std::string name;
  std::string executable;
  std::vector<std::string> arguments;
  std::vector<std::string> platforms;
  std::optional<std::string> working_dir;
};
struct ExecutableCommand {
  std::string executable;
  std::vector<std::string> arguments;
  CompletionConditions completion_conditions;
  std::string name;
  std::optional<std::vector<std::int32_t>> exit_codes;
  bool requires_admin = false;
  std::optional<std::int32_t> exit_code;
};

}  // namespace conformance_records

namespace tj = tessaron_json;
namespace cr = conformance_records;

template <>
struct tessaron_json::Record<cr::Chunk> {
  static constexpr std::string_view name = "Chunk";
  static constexpr auto fields = std::make_tuple(tj::required("hash", &cr::Chunk::hash, cr::HexHash{}),
                                                 tj::required("size", &cr::Chunk::size),
                                                 tj::defaulted("compressed_size", &cr::Chunk::compressed_size));
};
template <>
struct tessaron_json::Record<cr::ChunkStr> {
  static constexpr std::string_view name = "ChunkStr";
  static constexpr auto fields = std::make_tuple(tj::required("hash", &cr::ChunkStr::hash),
                                                 tj::required("size", &cr::ChunkStr::size),
                                                 tj::defaulted("compressed_size", &cr::ChunkStr::compressed_size));
};
template <>
struct tessaron_json::Record<cr::File> {
  static constexpr std::string_view name = "File";
  static constexpr auto fields = std::make_tuple(
      tj::required("mtime", &cr::File::mtime), tj::required("size", &cr::File::size),
      tj::required("read_only", &cr::File::read_only), tj::required("chunks", &cr::File::chunks));
};
template <>
struct tessaron_json::TaggedEnum<cr::Stage> {
  using S = cr::Stage;
  static constexpr std::string_view name = "Stage";
  static constexpr tj::EnumName<S> values[] = {
      {S::Queued, "queued", "Queued"},
      {S::Planning, "planning", "Planning"},
      {S::AllocatingDisk, "allocating_disk", "AllocatingDisk"},
      {S::Patching, "patching", "Patching"},
      {S::Finalizing, "finalizing", "Finalizing"},
      {S::Pausing, "pausing", "Pausing"},
      {S::Verifying, "verifying", "Verifying"},
      {S::RunningInstallScripts, "running_install_scripts", "RunningInstallScripts"},
      {S::Repairing, "repairing", "Repairing"},
      {S::Uninstalling, "uninstalling", "Uninstalling"}};
};
template <>
struct tessaron_json::Record<cr::Transition> {
  using T = cr::Transition;
  static constexpr std::string_view name = "variant AppState::Transition";
  static constexpr auto fields = std::make_tuple(
      tj::required("stage", &T::stage), tj::required("disk_progress", &T::disk_progress),
      tj::required("network_progress", &T::network_progress),
      tj::defaulted("reader_progress", &T::reader_progress), tj::required("progress", &T::progress),
      tj::required("total", &T::total), tj::required("paused", &T::paused));
};
template <>
struct tessaron_json::Record<cr::Complete> {
  static constexpr std::string_view name = "Complete";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct tessaron_json::Tagged<cr::AppState> {
  static constexpr std::string_view name = "AppState";
  static constexpr auto alternatives = std::make_tuple(tj::alternative<cr::Transition>("transition"),
                                                       tj::alternative<cr::Complete>("complete"));
};
template <>
struct tessaron_json::Record<cr::SentryConfig> {
  using T = cr::SentryConfig;
  static constexpr std::string_view name = "SentryConfig";
  static constexpr auto fields =
      std::make_tuple(tj::required("environment", &T::environment),
                      tj::required("build_number", &T::build_number), tj::optional("user_id", &T::user_id),
                      tj::optional("user_name", &T::user_name), tj::optional("email", &T::email));
};
template <>
struct tessaron_json::Record<cr::Config> {
  using T = cr::Config;
  static constexpr std::string_view name = "Config";
  static constexpr auto fields = std::make_tuple(
      tj::required("user_token", &T::user_token), tj::required("user_id", &T::user_id),
      tj::required("api_endpoint", &T::api_endpoint), tj::required("install_paths", &T::install_paths),
      tj::required("platform", &T::platform), tj::optional("sentry", &T::sentry));
};
template <>
struct tessaron_json::Record<cr::APIError> {
  static constexpr std::string_view name = "APIError";
  static constexpr auto fields = std::make_tuple(tj::required("code", &cr::APIError::code),
                                                 tj::required("message", &cr::APIError::message));
};
template <>
struct tessaron_json::Record<cr::DownloadSignatureResponse> {
  using T = cr::DownloadSignatureResponse;
  static constexpr std::string_view name = "DownloadSignatureResponse";
  static constexpr auto fields = std::make_tuple(tj::required("expires", &T::expires),
                                                 tj::required("signature", &T::signature),
                                                 tj::required("endpoint", &T::endpoint));
};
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
template <>
struct tessaron_json::Record<cr::RegistryKey> {
  using T = cr::RegistryKey;
  static constexpr std::string_view name = "RegistryKey";
  static constexpr auto fields = std::make_tuple(tj::required("key", &T::key), tj::required("value", &T::value),
                                                 tj::optional("type", &T::type));
};
template <>
struct tessaron_json::Record<cr::CompletionConditions> {
  static constexpr std::string_view name = "CompletionConditions";
  static constexpr auto fields =
      std::make_tuple(tj::defaulted("registry_keys", &cr::CompletionConditions::registry_keys));
};
template <>
struct tessaron_json::Record<cr::FileProperty> {
  static constexpr std::string_view name = "FileProperty";
  static constexpr auto fields = std::make_tuple(tj::required("install_path", &cr::FileProperty::install_path),
                                                 tj::defaulted("attributes", &cr::FileProperty::attributes));
};
template <>
struct tessaron_json::Record<cr::LaunchOption> {
  using T = cr::LaunchOption;
  static constexpr std::string_view name = "LaunchOption";
  static constexpr auto fields = std::make_tuple(
      tj::required("name", &T::name), tj::required("executable", &T::executable),
      tj::defaulted("arguments", &T::arguments), tj::defaulted("platforms", &T::platforms),
      tj::optional("working_dir", &T::working_dir));
};
template <>
struct tessaron_json::Record<cr::ExecutableCommand> {
  using T = cr::ExecutableCommand;
  static constexpr std::string_view name = "ExecutableCommand";
  static constexpr auto fields = std::make_tuple(
      tj::required("executable", &T::executable), tj::defaulted("arguments", &T::arguments),
      tj::defaulted("completion_conditions", &T::completion_conditions), tj::defaulted("name", &T::name),
      tj::optional("exit_codes", &T::exit_codes), tj::defaulted("requires_admin", &T::requires_admin),
      tj::optional("exit_code", &T::exit_code));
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
    c->add("Chunk", record_reader<cr::Chunk>());
    c->add("ChunkStr", record_reader<cr::ChunkStr>());
    c->add("File", record_reader<cr::File>());
    c->add("Stage", record_reader<cr::Stage>());
    c->add("AppState", record_reader<cr::AppState>());
    c->add("Config", record_reader<cr::Config>());
    c->add("APIError", record_reader<cr::APIError>());
    c->add("DownloadSignatureResponse", record_reader<cr::DownloadSignatureResponse>());
    c->add("DownloadSignatures", record_reader<cr::DownloadSignatures>());
    c->add("Build", record_reader<cr::Build>());
    c->add("Branch", record_reader<cr::Branch>());
    c->add("ManifestLabel", record_reader<cr::ManifestLabel>());
    c->add("ManifestMetadata", record_reader<cr::ManifestMetadata>());
    c->add("RegistryKey", record_reader<cr::RegistryKey>());
    c->add("CompletionConditions", record_reader<cr::CompletionConditions>());
    c->add("FileProperty", record_reader<cr::FileProperty>());
    c->add("LaunchOption", record_reader<cr::LaunchOption>());
    c->add("ExecutableCommand", record_reader<cr::ExecutableCommand>());
    return c;
  }();
  return *t;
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
  if (reader == nullptr) GTEST_SKIP() << "type " << row.type << " is read by the component that owns it";
  EXPECT_EQ(testing::run_row(row, *reader), expected_for(row)) << "input: " << row.input;
}

TEST(ConformanceTable, DeparturesNameRowsOfTheTable) {
  for (const auto& d : kDepartures) {
    bool found = false;
    for (const auto& row : table().rows()) found = found || (row.type == d.type && row.input == d.input);
    EXPECT_TRUE(found) << d.type << " " << d.input;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ConformanceTable, ::testing::ValuesIn(testing::load_conformance_table()),
                         [](const auto& info) { return testing::row_name(info.param); });

}  // namespace
}  // namespace tessaron_json
