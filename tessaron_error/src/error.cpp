#include "tessaron_error/error.hpp"

#include <cassert>
#include <cmath>

#include <fmt/format.h>

#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/size_as_kb.hpp"

namespace tessaron_error {
namespace {

struct KindInfo {
  std::string_view name;
  int code;
  std::string_view message;
  std::vector<std::string_view> fields;
};

// The pinned table: name, code, message template, field names. Keep the codes
// as they are; the host and its crash reports rely on them.
const KindInfo kKinds[kKindCount] = {
    {"ApplicationNotFound", 101, "Application not found. application_id={application_id} branch_id={branch_id} action={action}", {"application_id", "branch_id", "action"}},
    {"BuildNotFound", 2029, "Build not found. build_id={build_id}", {"build_id"}},
    {"BranchNotFound", 2068, "Branch not found", {}},
    {"RedistributableNotFound", 2079, "Redistributable not found", {}},
    {"ApiError", 2069, "API Error. code={code} message={message} url={url}", {"code", "message", "url"}},
    {"BadResponse", 2070, "Bad Response. status_code={status_code} text={text} url={url}", {"status_code", "text", "url"}},
    {"LiveBuildForEnvironmentNotFound", 2030, "Live build not found", {}},
    {"ManifestsForEnvironmentNotFound", 2031, "Manifests for environment not found", {}},
    {"NoManifests", 2065, "There were no manifests to patch", {}},
    {"ManifestNotFound", 2032, "Manifest not found. manifest_id={manifest_id}", {"manifest_id"}},
    {"ManifestReadFailed", 2084, "Manifest read failed. path={path} cause={cause:debug}", {"path", "cause"}},
    {"FileNotFound", 2081, "File not found. cause={cause}", {"cause"}},
    {"ManifestGetFailed", 2033, "Failed to get manifests. cause={cause}", {"cause"}},
    {"DiskNotUsable", 2021, "Disk not usable", {}},
    {"DiskSpaceQueryFailed", 2057, "Disk space query failed", {}},
    {"DiskFull", 2080, "Disk is full. cause={cause}", {"cause"}},
    {"InvalidDrive", 2078, "Invalid drive. path={path} inner={inner:debug}", {"path", "inner"}},
    {"DiskSpaceLow", 2022, "Disk is low. required={required} available={available} total={total}", {"required", "available", "total"}},
    {"DiskPermissionDenied", 2023, "Permission denied. path={path}", {"path"}},
    {"DiskPreparationFailed", 2054, "Disk preparation failed. inner={inner}", {"inner"}},
    {"DiskQueryFailed", 2002, "Disk query failed. inner={inner}", {"inner"}},
    {"FileCreationFailed", 2001, "Failed to create file", {}},
    {"ManifestCreateFailed", 2044, "Failed to create manifest", {"inner"}},
    {"ApplicationLoadFailed", 2034, "Application load failed. path={path} error={error}", {"path", "error"}},
    {"MaxRepairAttemptsExceeded", 2005, "Max repair attempts exceeded.", {}},
    {"SignatureRequestFailed", 2038, "Signature request failed.", {}},
    {"MessageSerializationFailed", 2039, "Failed to serialize message", {"message", "error"}},
    {"ErrorSerializationFailed", 2007, "Failed to serialize error", {}},
    {"DownloaderInitializationFailed", 2035, "Failed to initialize downloader", {}},
    {"FileWriterInitializationFailed", 2037, "Failed to initialize file writer", {}},
    {"UploaderInitializationFailed", 2048, "Failed to initialize uploader", {}},
    {"AsyncRuntimeFailed", 2040, "The asynchronous I/O runtime failed.", {}},
    {"DecompressionFailed", 2041, "Failed to decompress", {}},
    {"CompressionFailed", 2042, "Failed to compress", {}},
    {"InvalidUrl", 2043, "Invalid url. url={url}", {"url"}},
    {"RequestSigningFailed", 2020, "Failed to sign request", {"hash", "manifest_id", "manifest_ids"}},
    {"DeserializationFailed", 2047, "Failed to deserialization url. inner={inner} message={message}", {"inner", "message"}},
    {"AppSendFailed", 2016, "Failed to send to tessaron app.", {}},
    {"ChunkWriteFailed", 2045, "Failed to write chunk.", {}},
    {"ChunkReadFailed", 2046, "Failed to read chunk.", {}},
    {"UntrackedFile", 2060, "Attempted to write or commit ranges to an un-tracked file.", {}},
    {"UninstallFailed", 2024, "Uninstall failed. application_id={application_id:debug} branch_id={branch_id:debug} inner={inner:debug}", {"application_id", "branch_id", "inner"}},
    {"ApplicationInfoSaveFailed", 2049, "Application info save failed. inner={inner}", {"inner"}},
    {"PostInstallFailed", 2025, "Failed to run post install scripts. inner={inner}, name={name}", {"inner", "name"}},
    {"PostInstallCancelled", 2066, "Post install script was cancelled. name={name}", {"name"}},
    {"ExecutableFailed", 2083, "Executable failed. name={name} executable={executable} arguments={arguments:debug} expected_codes={expected_codes:debug} actual_code={actual_code}", {"name", "executable", "arguments", "expected_codes", "actual_code"}},
    {"RedistributableInstallFailed", 2026, "Failed to install redistributables. inner={inner}", {"inner"}},
    {"GetRedistributablesFailed", 2027, "Could not get redistributables. inner={inner}", {"inner"}},
    {"VerifierFailed", 2028, "Verifier failed. inner={inner}", {"inner"}},
    {"ThreadPanic", 2051, "Thread panic. name={name} inner={inner}", {"inner", "name"}},
    {"BadRegex", 2052, "Invalid regex. inner={inner:debug}", {"inner"}},
    {"DownloadClientExited", 2053, "Download client exited early", {}},
    {"Interrupted", 2055, "Interrupted.", {}},
    {"MaxRequestRetriesExceeded", 2058, "Max request retries exceeded. last_error={last_error:debug}", {"last_error"}},
    {"ElevatedRegistryKeySetFailed", 2059, "Failed to set registry keys. status={status:debug}", {"status"}},
    {"CredentialsNotFound", 2061, "No credentials found. Run `login` before proceeding.", {}},
    {"AuthenticationFailed", 2063, "Authentication failed", {}},
    {"IoPermissionError", 2064, "IoPermissionError. cause={cause:debug}", {"cause"}},
    {"FileNameTooLong", 2072, "File name is too long. name={name:debug}", {"name"}},
    {"UnknownParcelId", 2067, "Unknown parcel id ({parcel_id}).", {"parcel_id"}},
    {"NotInstalled", 2074, "Not installed.", {}},
    {"LaunchOptionExecutableNotFound", 2071, "Launch option executable not found. executable={executable}", {"executable"}},
    {"NoManifestsToMerge", 2075, "No manifests to merge.", {}},
    {"NotDirectory", 2077, "Path not a directory. Path={path}", {"path"}},
    {"ApplicationLockFailed", 2076, "Application lock failed. Tessaron is already performing an operation on this application.", {}},
    {"PatchingDisabled", 2082, "Application does not support patching.", {}},
    {"InstallDirNotConfigured", 2085, "install_dir is not set.", {}},
    {"LocalRootNotRelative", 2086, "local_root must be relative. local_root={local_root}", {"local_root"}},
    {"NoParentForPath", 2087, "No parent for path. local_path={local_path}", {"local_path"}},
    {"PrefixShouldMatch", 2088, "Prefix should match. local_file_path={local_file_path}", {"local_file_path"}},
    {"PlatformNotConfigured", 2089, "You must specify at least one platform", {}},
    {"InvalidManifestConfig", 2090, "Invalid manifest config. {cause}", {"cause"}},
    {"LaunchOptionsAndLaunchCommandsConfigured", 2091, "Invalid launch options. Both launch_options and launch_commands are specified. Only specify launch_options. launch_commands is deprecated.", {}},
    {"LaunchOptionsNotConfigured", 2092, "No launch_options are set for the application. You must set at least one.", {}},
    {"DuplicateManifestLabelName", 2093, "Duplicate manifest label name. name={name}", {"name"}},
    {"InvalidFileMapping", 2094, "Invalid file mapping. {cause}", {"cause"}},
    {"LocalRootNotConfigured", 2095, "Missing field local_root", {}},
    {"InvalidLaunchOptions", 2096, "Invalid launch options. {cause}", {"cause"}},
    {"LaunchOptionsNotUniquePerPlatform", 2097, "Launch options must have unique names per platform. {option} is a duplicate on platform {platform}.", {"option", "platform"}},
    {"InvalidInstallScripts", 2098, "Invalid install scripts. {cause}", {"cause"}},
    {"InstallScriptsAndPostInstallScriptsConfigured", 2099, "You cannot specify both install_scripts and post_install_scripts. Just specify install_scripts.", {}},
    {"InvalidFilePropertyAttributes", 2100, "Invalid file property attributes. Invalid attribute={invalid:debug}. Valid attributes={valid:debug}", {"valid", "invalid"}},
    {"JsonDeserializationFailed", 2101, "JSON deserialization failed. error={cause:debug}", {"cause"}},
    {"InvalidPlatform", 2102, "Invalid platform. platform={platform} valid_platforms={valid_platforms:debug}", {"platform", "valid_platforms"}},
    {"InvalidLocale", 2103, "Invalid locale. locale={locale} valid_locales={valid_locales:debug}", {"locale", "valid_locales"}},
    {"DuplicatePlatformInRoot", 2104, "Duplicate platform in root. platform={platform}. Consider using multiple roots.", {"platform"}},
    {"PathMustStartWithReplacement", 2105, "Invalid path. Path must start with a path replacement. path={path}. Valid path replacements: {valid_replacements:debug}", {"path", "valid_replacements"}},
    {"PathContainsWildcard", 2106, "Paths cannot contain * or **. path={path}", {"path"}},
    {"PathNotFound", 2107, "Path does not exist. path={path}", {"path"}},
    {"PathIsRoot", 2108, "Path is root. path={path}", {"path"}},
    {"HttpServerFailedToStart", 2109, "Failed to start http server.", {}},
    {"IncomingMessageFailed", 2110, "Failed to receive incoming message.", {}},
    {"HeaderCreateFailed", 2111, "Failed to create header.", {}},
    {"CallbackIncomplete", 2112, "Callback incomplete. Corvane may be having API issues.", {}},
    {"StateMismatch", 2113, "State does not match, something fishy is going on!", {}},
    {"AccessTokenFetchFailed", 2114, "Failed to get access token.", {}},
    {"NoIcon", 2115, "No icon.", {}},
    {"ManifestPutFailed", 2116, "Error putting manifest! status_code={status_code} url={url}.", {"status_code", "url"}},
    {"UnknownError", 9001, "Unknown error", {}},};

const KindInfo& info(Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

struct DisplayVisitor {
  std::string operator()(const std::string& v) const { return v; }
  std::string operator()(std::uint16_t v) const { return std::to_string(v); }
  std::string operator()(std::uint64_t v) const { return std::to_string(v); }
  std::string operator()(std::int32_t v) const { return std::to_string(v); }
  std::string operator()(const ByteSize& v) const { return human_bytes(v.bytes); }
  std::string operator()(const Error& v) const { return v.display(); }
  // Optional and collection fields have no display form of their own; no
  // template displays them, so fall back to the debug form.
  template <class T>
  std::string operator()(const T& v) const;
};

struct DebugVisitor {
  std::string operator()(const std::string& v) const { return debug_text::quote(v); }
  std::string operator()(std::uint16_t v) const { return std::to_string(v); }
  std::string operator()(std::uint64_t v) const { return std::to_string(v); }
  std::string operator()(std::int32_t v) const { return std::to_string(v); }
  std::string operator()(const ByteSize& v) const { return human_bytes(v.bytes); }
  std::string operator()(const Error& v) const { return v.debug(); }
  std::string operator()(const std::optional<std::string>& v) const {
    return v ? "Some(" + debug_text::quote(*v) + ")" : "None";
  }
  std::string operator()(const std::optional<Error>& v) const {
    return v ? "Some(" + v->debug() + ")" : "None";
  }
  std::string operator()(const std::optional<std::int32_t>& v) const {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
  }
  std::string operator()(const std::vector<std::string>& v) const { return debug_text::of(v); }
  std::string operator()(const std::vector<std::int32_t>& v) const { return debug_text::of(v); }
  std::string operator()(const std::set<std::string>& v) const { return debug_text::of(v); }
};

template <class T>
std::string DisplayVisitor::operator()(const T& v) const {
  return DebugVisitor{}(v);
}

}  // namespace

TessaronError::TessaronError() : kind_(Kind::UnknownError) {}

TessaronError::TessaronError(Kind kind, std::vector<FieldValue> fields)
    : kind_(kind), fields_(std::move(fields)) {
  assert(fields_.size() == info(kind).fields.size());
}

int TessaronError::code() const noexcept { return info(kind_).code; }

std::string_view TessaronError::kind_name(Kind kind) noexcept { return info(kind).name; }
int TessaronError::kind_code(Kind kind) noexcept { return info(kind).code; }
std::string_view TessaronError::kind_template(Kind kind) noexcept { return info(kind).message; }
const std::vector<std::string_view>& TessaronError::kind_field_names(Kind kind) noexcept {
  return info(kind).fields;
}

const FieldValue* TessaronError::find_field(std::string_view field_name) const {
  const auto& names = info(kind_).fields;
  for (std::size_t i = 0; i < names.size() && i < fields_.size(); ++i) {
    if (names[i] == field_name) return &fields_[i];
  }
  return nullptr;
}

std::string TessaronError::display() const {
  const std::string_view tmpl = info(kind_).message;
  std::string out;
  out.reserve(tmpl.size() + 32);
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] == '{') {
      const std::size_t close = tmpl.find('}', i);
      if (close != std::string_view::npos) {
        std::string_view placeholder = tmpl.substr(i + 1, close - i - 1);
        bool debug = false;
        if (placeholder.ends_with(":debug")) {
          debug = true;
          placeholder.remove_suffix(6);
        }
        if (const FieldValue* v = find_field(placeholder)) {
          out += debug ? std::visit(DebugVisitor{}, *v) : std::visit(DisplayVisitor{}, *v);
          i = close + 1;
          continue;
        }
      }
    }
    out += tmpl[i++];
  }
  return out;
}

std::string TessaronError::debug() const {
  const KindInfo& k = info(kind_);
  std::string out(k.name);
  if (k.fields.empty()) return out;
  out += " { ";
  for (std::size_t i = 0; i < k.fields.size(); ++i) {
    if (i) out += ", ";
    out += k.fields[i];
    out += ": ";
    out += std::visit(DebugVisitor{}, fields_[i]);
  }
  out += " }";
  return out;
}

std::unordered_map<std::string, std::string> TessaronError::context(std::string_view version) const {
  std::unordered_map<std::string, std::string> map;
  map.emplace("description", display());
  map.emplace("version", std::string(version));
  auto text = [this](std::string_view name) { return *field<std::string>(name); };
  auto kib = [this](std::string_view name) {
    return std::to_string(size_as_kb(field<ByteSize>(name)->bytes));
  };
  switch (kind_) {
    case Kind::ApplicationNotFound:
      map.emplace("application_id", text("application_id"));
      map.emplace("branch_id", text("branch_id"));
      break;
    case Kind::InvalidDrive:
    case Kind::DiskPermissionDenied:
    case Kind::NotDirectory:
      map.emplace("path", text("path"));
      break;
    case Kind::DiskSpaceLow:
      map.emplace("available", kib("available"));
      map.emplace("required", kib("required"));
      map.emplace("total", kib("total"));
      break;
    case Kind::PostInstallFailed:
      map.emplace("name", text("name"));
      break;
    default:
      break;
  }
  return map;
}

int code(const Error& error) noexcept {
  if (const auto* kind = error.as<TessaronError>()) return kind->code();
  return 9001;
}

bool is_interrupted(const Error& error) noexcept {
  const auto* kind = error.as<TessaronError>();
  return kind && kind->kind() == Kind::Interrupted;
}

std::string human_bytes(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  // The exponent comes from ln(1024) while the divisor is a power of 1000:
  // that is how the host has always shown sizes, so 1,048,576 bytes read
  // "1048.6 KB".
  auto e = static_cast<int>(std::log(static_cast<double>(bytes)) / 6.931471806);
  if (e == 0) e = 1;
  if (e > 6) e = 6;
  const double value = static_cast<double>(bytes) / std::pow(1000.0, e);
  return fmt::format("{:.1f} {}B", value, "KMGTPE"[e - 1]);
}

// Factories, one per kind.
TessaronError TessaronError::ApplicationNotFound(std::string application_id, std::string branch_id, std::string action) {
  return TessaronError(Kind::ApplicationNotFound, {FieldValue(std::move(application_id)), FieldValue(std::move(branch_id)), FieldValue(std::move(action))});
}

TessaronError TessaronError::BuildNotFound(std::string build_id) {
  return TessaronError(Kind::BuildNotFound, {FieldValue(std::move(build_id))});
}

TessaronError TessaronError::BranchNotFound() {
  return TessaronError(Kind::BranchNotFound, {});
}

TessaronError TessaronError::RedistributableNotFound() {
  return TessaronError(Kind::RedistributableNotFound, {});
}

TessaronError TessaronError::ApiError(std::uint64_t code, std::string message, std::string url) {
  return TessaronError(Kind::ApiError, {FieldValue(code), FieldValue(std::move(message)), FieldValue(std::move(url))});
}

TessaronError TessaronError::BadResponse(std::uint16_t status_code, std::string text, std::string url) {
  return TessaronError(Kind::BadResponse, {FieldValue(status_code), FieldValue(std::move(text)), FieldValue(std::move(url))});
}

TessaronError TessaronError::LiveBuildForEnvironmentNotFound() {
  return TessaronError(Kind::LiveBuildForEnvironmentNotFound, {});
}

TessaronError TessaronError::ManifestsForEnvironmentNotFound() {
  return TessaronError(Kind::ManifestsForEnvironmentNotFound, {});
}

TessaronError TessaronError::NoManifests() {
  return TessaronError(Kind::NoManifests, {});
}

TessaronError TessaronError::ManifestNotFound(std::string manifest_id) {
  return TessaronError(Kind::ManifestNotFound, {FieldValue(std::move(manifest_id))});
}

TessaronError TessaronError::ManifestReadFailed(std::string path, Error cause) {
  return TessaronError(Kind::ManifestReadFailed, {FieldValue(std::move(path)), FieldValue(std::move(cause))});
}

TessaronError TessaronError::FileNotFound(Error cause) {
  return TessaronError(Kind::FileNotFound, {FieldValue(std::move(cause))});
}

TessaronError TessaronError::ManifestGetFailed(Error cause) {
  return TessaronError(Kind::ManifestGetFailed, {FieldValue(std::move(cause))});
}

TessaronError TessaronError::DiskNotUsable() {
  return TessaronError(Kind::DiskNotUsable, {});
}

TessaronError TessaronError::DiskSpaceQueryFailed() {
  return TessaronError(Kind::DiskSpaceQueryFailed, {});
}

TessaronError TessaronError::DiskFull(Error cause) {
  return TessaronError(Kind::DiskFull, {FieldValue(std::move(cause))});
}

TessaronError TessaronError::InvalidDrive(std::string path, Error inner) {
  return TessaronError(Kind::InvalidDrive, {FieldValue(std::move(path)), FieldValue(std::move(inner))});
}

TessaronError TessaronError::DiskSpaceLow(ByteSize required, ByteSize available, ByteSize total) {
  return TessaronError(Kind::DiskSpaceLow, {FieldValue(required), FieldValue(available), FieldValue(total)});
}

TessaronError TessaronError::DiskPermissionDenied(std::string path) {
  return TessaronError(Kind::DiskPermissionDenied, {FieldValue(std::move(path))});
}

TessaronError TessaronError::DiskPreparationFailed(Error inner) {
  return TessaronError(Kind::DiskPreparationFailed, {FieldValue(std::move(inner))});
}

TessaronError TessaronError::DiskQueryFailed(std::string inner) {
  return TessaronError(Kind::DiskQueryFailed, {FieldValue(std::move(inner))});
}

TessaronError TessaronError::FileCreationFailed() {
  return TessaronError(Kind::FileCreationFailed, {});
}

TessaronError TessaronError::ManifestCreateFailed(std::string inner) {
  return TessaronError(Kind::ManifestCreateFailed, {FieldValue(std::move(inner))});
}

TessaronError TessaronError::ApplicationLoadFailed(std::string path, Error error) {
  return TessaronError(Kind::ApplicationLoadFailed, {FieldValue(std::move(path)), FieldValue(std::move(error))});
}

TessaronError TessaronError::MaxRepairAttemptsExceeded() {
  return TessaronError(Kind::MaxRepairAttemptsExceeded, {});
}

TessaronError TessaronError::SignatureRequestFailed() {
  return TessaronError(Kind::SignatureRequestFailed, {});
}

TessaronError TessaronError::MessageSerializationFailed(std::string message, std::string error) {
  return TessaronError(Kind::MessageSerializationFailed, {FieldValue(std::move(message)), FieldValue(std::move(error))});
}

TessaronError TessaronError::ErrorSerializationFailed() {
  return TessaronError(Kind::ErrorSerializationFailed, {});
}

TessaronError TessaronError::DownloaderInitializationFailed() {
  return TessaronError(Kind::DownloaderInitializationFailed, {});
}

TessaronError TessaronError::FileWriterInitializationFailed() {
  return TessaronError(Kind::FileWriterInitializationFailed, {});
}

TessaronError TessaronError::UploaderInitializationFailed() {
  return TessaronError(Kind::UploaderInitializationFailed, {});
}

TessaronError TessaronError::AsyncRuntimeFailed() {
  return TessaronError(Kind::AsyncRuntimeFailed, {});
}

TessaronError TessaronError::DecompressionFailed() {
  return TessaronError(Kind::DecompressionFailed, {});
}

TessaronError TessaronError::CompressionFailed() {
  return TessaronError(Kind::CompressionFailed, {});
}

TessaronError TessaronError::InvalidUrl(std::string url) {
  return TessaronError(Kind::InvalidUrl, {FieldValue(std::move(url))});
}

TessaronError TessaronError::RequestSigningFailed(std::string hash, std::optional<std::string> manifest_id, std::set<std::string> manifest_ids) {
  return TessaronError(Kind::RequestSigningFailed, {FieldValue(std::move(hash)), FieldValue(std::move(manifest_id)), FieldValue(std::move(manifest_ids))});
}

TessaronError TessaronError::DeserializationFailed(std::string inner, std::string message) {
  return TessaronError(Kind::DeserializationFailed, {FieldValue(std::move(inner)), FieldValue(std::move(message))});
}

TessaronError TessaronError::AppSendFailed() {
  return TessaronError(Kind::AppSendFailed, {});
}

TessaronError TessaronError::ChunkWriteFailed() {
  return TessaronError(Kind::ChunkWriteFailed, {});
}

TessaronError TessaronError::ChunkReadFailed() {
  return TessaronError(Kind::ChunkReadFailed, {});
}

TessaronError TessaronError::UntrackedFile() {
  return TessaronError(Kind::UntrackedFile, {});
}

TessaronError TessaronError::UninstallFailed(std::string application_id, std::string branch_id, Error inner) {
  return TessaronError(Kind::UninstallFailed, {FieldValue(std::move(application_id)), FieldValue(std::move(branch_id)), FieldValue(std::move(inner))});
}

TessaronError TessaronError::ApplicationInfoSaveFailed(std::string inner) {
  return TessaronError(Kind::ApplicationInfoSaveFailed, {FieldValue(std::move(inner))});
}

TessaronError TessaronError::PostInstallFailed(Error inner, std::string name) {
  return TessaronError(Kind::PostInstallFailed, {FieldValue(std::move(inner)), FieldValue(std::move(name))});
}

TessaronError TessaronError::PostInstallCancelled(std::string name) {
  return TessaronError(Kind::PostInstallCancelled, {FieldValue(std::move(name))});
}

TessaronError TessaronError::ExecutableFailed(std::string name, std::string executable, std::vector<std::string> arguments, std::vector<std::int32_t> expected_codes, std::int32_t actual_code) {
  return TessaronError(Kind::ExecutableFailed, {FieldValue(std::move(name)), FieldValue(std::move(executable)), FieldValue(std::move(arguments)), FieldValue(std::move(expected_codes)), FieldValue(actual_code)});
}

TessaronError TessaronError::RedistributableInstallFailed(std::string inner) {
  return TessaronError(Kind::RedistributableInstallFailed, {FieldValue(std::move(inner))});
}

TessaronError TessaronError::GetRedistributablesFailed(std::string inner) {
  return TessaronError(Kind::GetRedistributablesFailed, {FieldValue(std::move(inner))});
}

TessaronError TessaronError::VerifierFailed(std::string inner) {
  return TessaronError(Kind::VerifierFailed, {FieldValue(std::move(inner))});
}

TessaronError TessaronError::ThreadPanic(std::string inner, std::string name) {
  return TessaronError(Kind::ThreadPanic, {FieldValue(std::move(inner)), FieldValue(std::move(name))});
}

TessaronError TessaronError::BadRegex(std::string inner) {
  return TessaronError(Kind::BadRegex, {FieldValue(std::move(inner))});
}

TessaronError TessaronError::DownloadClientExited() {
  return TessaronError(Kind::DownloadClientExited, {});
}

TessaronError TessaronError::Interrupted() {
  return TessaronError(Kind::Interrupted, {});
}

TessaronError TessaronError::MaxRequestRetriesExceeded(std::optional<Error> last_error) {
  return TessaronError(Kind::MaxRequestRetriesExceeded, {FieldValue(std::move(last_error))});
}

TessaronError TessaronError::ElevatedRegistryKeySetFailed(std::optional<std::int32_t> status) {
  return TessaronError(Kind::ElevatedRegistryKeySetFailed, {FieldValue(std::move(status))});
}

TessaronError TessaronError::CredentialsNotFound() {
  return TessaronError(Kind::CredentialsNotFound, {});
}

TessaronError TessaronError::AuthenticationFailed() {
  return TessaronError(Kind::AuthenticationFailed, {});
}

TessaronError TessaronError::IoPermissionError(Error cause) {
  return TessaronError(Kind::IoPermissionError, {FieldValue(std::move(cause))});
}

TessaronError TessaronError::FileNameTooLong(std::string name) {
  return TessaronError(Kind::FileNameTooLong, {FieldValue(std::move(name))});
}

TessaronError TessaronError::UnknownParcelId(std::uint64_t parcel_id) {
  return TessaronError(Kind::UnknownParcelId, {FieldValue(parcel_id)});
}

TessaronError TessaronError::NotInstalled() {
  return TessaronError(Kind::NotInstalled, {});
}

TessaronError TessaronError::LaunchOptionExecutableNotFound(std::string executable) {
  return TessaronError(Kind::LaunchOptionExecutableNotFound, {FieldValue(std::move(executable))});
}

TessaronError TessaronError::NoManifestsToMerge() {
  return TessaronError(Kind::NoManifestsToMerge, {});
}

TessaronError TessaronError::NotDirectory(std::string path) {
  return TessaronError(Kind::NotDirectory, {FieldValue(std::move(path))});
}

TessaronError TessaronError::ApplicationLockFailed() {
  return TessaronError(Kind::ApplicationLockFailed, {});
}

TessaronError TessaronError::PatchingDisabled() {
  return TessaronError(Kind::PatchingDisabled, {});
}

TessaronError TessaronError::InstallDirNotConfigured() {
  return TessaronError(Kind::InstallDirNotConfigured, {});
}

TessaronError TessaronError::LocalRootNotRelative(std::string local_root) {
  return TessaronError(Kind::LocalRootNotRelative, {FieldValue(std::move(local_root))});
}

TessaronError TessaronError::NoParentForPath(std::string local_path) {
  return TessaronError(Kind::NoParentForPath, {FieldValue(std::move(local_path))});
}

TessaronError TessaronError::PrefixShouldMatch(std::string local_file_path) {
  return TessaronError(Kind::PrefixShouldMatch, {FieldValue(std::move(local_file_path))});
}

TessaronError TessaronError::PlatformNotConfigured() {
  return TessaronError(Kind::PlatformNotConfigured, {});
}

TessaronError TessaronError::InvalidManifestConfig(Error cause) {
  return TessaronError(Kind::InvalidManifestConfig, {FieldValue(std::move(cause))});
}

TessaronError TessaronError::LaunchOptionsAndLaunchCommandsConfigured() {
  return TessaronError(Kind::LaunchOptionsAndLaunchCommandsConfigured, {});
}

TessaronError TessaronError::LaunchOptionsNotConfigured() {
  return TessaronError(Kind::LaunchOptionsNotConfigured, {});
}

TessaronError TessaronError::DuplicateManifestLabelName(std::string name) {
  return TessaronError(Kind::DuplicateManifestLabelName, {FieldValue(std::move(name))});
}

TessaronError TessaronError::InvalidFileMapping(Error cause) {
  return TessaronError(Kind::InvalidFileMapping, {FieldValue(std::move(cause))});
}

TessaronError TessaronError::LocalRootNotConfigured() {
  return TessaronError(Kind::LocalRootNotConfigured, {});
}

TessaronError TessaronError::InvalidLaunchOptions(Error cause) {
  return TessaronError(Kind::InvalidLaunchOptions, {FieldValue(std::move(cause))});
}

TessaronError TessaronError::LaunchOptionsNotUniquePerPlatform(std::string option, std::string platform) {
  return TessaronError(Kind::LaunchOptionsNotUniquePerPlatform, {FieldValue(std::move(option)), FieldValue(std::move(platform))});
}

TessaronError TessaronError::InvalidInstallScripts(Error cause) {
  return TessaronError(Kind::InvalidInstallScripts, {FieldValue(std::move(cause))});
}

TessaronError TessaronError::InstallScriptsAndPostInstallScriptsConfigured() {
  return TessaronError(Kind::InstallScriptsAndPostInstallScriptsConfigured, {});
}

TessaronError TessaronError::InvalidFilePropertyAttributes(std::vector<std::string> valid, std::string invalid) {
  return TessaronError(Kind::InvalidFilePropertyAttributes, {FieldValue(std::move(valid)), FieldValue(std::move(invalid))});
}

TessaronError TessaronError::JsonDeserializationFailed(Error cause) {
  return TessaronError(Kind::JsonDeserializationFailed, {FieldValue(std::move(cause))});
}

TessaronError TessaronError::InvalidPlatform(std::string platform, std::vector<std::string> valid_platforms) {
  return TessaronError(Kind::InvalidPlatform, {FieldValue(std::move(platform)), FieldValue(std::move(valid_platforms))});
}

TessaronError TessaronError::InvalidLocale(std::string locale, std::vector<std::string> valid_locales) {
  return TessaronError(Kind::InvalidLocale, {FieldValue(std::move(locale)), FieldValue(std::move(valid_locales))});
}

TessaronError TessaronError::DuplicatePlatformInRoot(std::string platform) {
  return TessaronError(Kind::DuplicatePlatformInRoot, {FieldValue(std::move(platform))});
}

TessaronError TessaronError::PathMustStartWithReplacement(std::string path, std::vector<std::string> valid_replacements) {
  return TessaronError(Kind::PathMustStartWithReplacement, {FieldValue(std::move(path)), FieldValue(std::move(valid_replacements))});
}

TessaronError TessaronError::PathContainsWildcard(std::string path) {
  return TessaronError(Kind::PathContainsWildcard, {FieldValue(std::move(path))});
}

TessaronError TessaronError::PathNotFound(std::string path) {
  return TessaronError(Kind::PathNotFound, {FieldValue(std::move(path))});
}

TessaronError TessaronError::PathIsRoot(std::string path) {
  return TessaronError(Kind::PathIsRoot, {FieldValue(std::move(path))});
}

TessaronError TessaronError::HttpServerFailedToStart() {
  return TessaronError(Kind::HttpServerFailedToStart, {});
}

TessaronError TessaronError::IncomingMessageFailed() {
  return TessaronError(Kind::IncomingMessageFailed, {});
}

TessaronError TessaronError::HeaderCreateFailed() {
  return TessaronError(Kind::HeaderCreateFailed, {});
}

TessaronError TessaronError::CallbackIncomplete() {
  return TessaronError(Kind::CallbackIncomplete, {});
}

TessaronError TessaronError::StateMismatch() {
  return TessaronError(Kind::StateMismatch, {});
}

TessaronError TessaronError::AccessTokenFetchFailed() {
  return TessaronError(Kind::AccessTokenFetchFailed, {});
}

TessaronError TessaronError::NoIcon() {
  return TessaronError(Kind::NoIcon, {});
}

TessaronError TessaronError::ManifestPutFailed(std::uint16_t status_code, std::string url) {
  return TessaronError(Kind::ManifestPutFailed, {FieldValue(status_code), FieldValue(std::move(url))});
}

TessaronError TessaronError::UnknownError() {
  return TessaronError(Kind::UnknownError, {});
}

}  // namespace tessaron_error
