// TessaronError: the closed set of failure kinds of the engine.
//
// Each kind has a fixed numeric code (the host sees only the code, the message
// and a small context map), a message template and named fields. Codes are
// pinned: never renumber a kind. `code()` and `is_interrupted()` look at the
// outermost failure of an error only, so a kind wrapped inside a path
// annotation reports 9001.
//
// Raise a kind with `throw Error(TessaronError::DiskFull(cause))`.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tessaron_error/failure.hpp"

namespace tessaron_error {

// A byte count shown in human-readable form ("1048.6 KB").
struct ByteSize {
  std::uint64_t bytes = 0;
  friend bool operator==(const ByteSize&, const ByteSize&) = default;
};

// The value of one field of a kind. The alternative tells how the field is
// displayed and debugged.
using FieldValue =
    std::variant<std::string, std::uint16_t, std::uint64_t, std::int32_t, ByteSize, Error,
                 std::optional<std::string>, std::optional<Error>, std::optional<std::int32_t>,
                 std::vector<std::string>, std::vector<std::int32_t>, std::set<std::string>>;

// The kinds, in table order.
enum class Kind : std::uint8_t {
  ApplicationNotFound,
  BuildNotFound,
  BranchNotFound,
  RedistributableNotFound,
  ApiError,
  BadResponse,
  LiveBuildForEnvironmentNotFound,
  ManifestsForEnvironmentNotFound,
  NoManifests,
  ManifestNotFound,
  ManifestReadFailed,
  FileNotFound,
  ManifestGetFailed,
  DiskNotUsable,
  DiskSpaceQueryFailed,
  DiskFull,
  InvalidDrive,
  DiskSpaceLow,
  DiskPermissionDenied,
  DiskPreparationFailed,
  DiskQueryFailed,
  FileCreationFailed,
  ManifestCreateFailed,
  ApplicationLoadFailed,
  MaxRepairAttemptsExceeded,
  SignatureRequestFailed,
  MessageSerializationFailed,
  ErrorSerializationFailed,
  DownloaderInitializationFailed,
  FileWriterInitializationFailed,
  UploaderInitializationFailed,
  AsyncRuntimeFailed,
  DecompressionFailed,
  CompressionFailed,
  InvalidUrl,
  RequestSigningFailed,
  DeserializationFailed,
  AppSendFailed,
  ChunkWriteFailed,
  ChunkReadFailed,
  UntrackedFile,
  UninstallFailed,
  ApplicationInfoSaveFailed,
  PostInstallFailed,
  PostInstallCancelled,
  ExecutableFailed,
  RedistributableInstallFailed,
  GetRedistributablesFailed,
  VerifierFailed,
  ThreadPanic,
  BadRegex,
  DownloadClientExited,
  Interrupted,
  MaxRequestRetriesExceeded,
  ElevatedRegistryKeySetFailed,
  CredentialsNotFound,
  AuthenticationFailed,
  IoPermissionError,
  FileNameTooLong,
  UnknownParcelId,
  NotInstalled,
  LaunchOptionExecutableNotFound,
  NoManifestsToMerge,
  NotDirectory,
  ApplicationLockFailed,
  PatchingDisabled,
  InstallDirNotConfigured,
  LocalRootNotRelative,
  NoParentForPath,
  PrefixShouldMatch,
  PlatformNotConfigured,
  InvalidManifestConfig,
  LaunchOptionsAndLaunchCommandsConfigured,
  LaunchOptionsNotConfigured,
  DuplicateManifestLabelName,
  InvalidFileMapping,
  LocalRootNotConfigured,
  InvalidLaunchOptions,
  LaunchOptionsNotUniquePerPlatform,
  InvalidInstallScripts,
  InstallScriptsAndPostInstallScriptsConfigured,
  InvalidFilePropertyAttributes,
  JsonDeserializationFailed,
  InvalidPlatform,
  InvalidLocale,
  DuplicatePlatformInRoot,
  PathMustStartWithReplacement,
  PathContainsWildcard,
  PathNotFound,
  PathIsRoot,
  HttpServerFailedToStart,
  IncomingMessageFailed,
  HeaderCreateFailed,
  CallbackIncomplete,
  StateMismatch,
  AccessTokenFetchFailed,
  NoIcon,
  ManifestPutFailed,
  UnknownError
};

inline constexpr std::size_t kKindCount = 99;

class TessaronError final : public Failure {
 public:
  // The default kind is UnknownError. Other kinds come from the factories
  // below, which keep each kind's fields in number, order and type.
  TessaronError();

  Kind kind() const noexcept { return kind_; }
  // The kind's pinned numeric code.
  int code() const noexcept;
  // The context map of the host's error report: "description", "version" and
  // the kind's extra keys.
  std::unordered_map<std::string, std::string> context(std::string_view version) const;

  std::string display() const override;
  std::string debug() const override;
  std::string_view name() const override { return "tessaron_error::error::TessaronError"; }

  // The fields in declaration order, and one by name (null when the kind has
  // no such field or it holds another type).
  const std::vector<FieldValue>& fields() const noexcept { return fields_; }
  template <class T>
  const T* field(std::string_view field_name) const {
    const FieldValue* v = find_field(field_name);
    return v ? std::get_if<T>(v) : nullptr;
  }

  // Table data of a kind.
  static std::string_view kind_name(Kind kind) noexcept;
  static int kind_code(Kind kind) noexcept;
  static std::string_view kind_template(Kind kind) noexcept;
  static const std::vector<std::string_view>& kind_field_names(Kind kind) noexcept;

  // One factory per kind, parameters in field order.
  static TessaronError ApplicationNotFound(std::string application_id, std::string branch_id, std::string action);
  static TessaronError BuildNotFound(std::string build_id);
  static TessaronError BranchNotFound();
  static TessaronError RedistributableNotFound();
  static TessaronError ApiError(std::uint64_t code, std::string message, std::string url);
  static TessaronError BadResponse(std::uint16_t status_code, std::string text, std::string url);
  static TessaronError LiveBuildForEnvironmentNotFound();
  static TessaronError ManifestsForEnvironmentNotFound();
  static TessaronError NoManifests();
  static TessaronError ManifestNotFound(std::string manifest_id);
  static TessaronError ManifestReadFailed(std::string path, Error cause);
  static TessaronError FileNotFound(Error cause);
  static TessaronError ManifestGetFailed(Error cause);
  static TessaronError DiskNotUsable();
  static TessaronError DiskSpaceQueryFailed();
  static TessaronError DiskFull(Error cause);
  static TessaronError InvalidDrive(std::string path, Error inner);
  static TessaronError DiskSpaceLow(ByteSize required, ByteSize available, ByteSize total);
  static TessaronError DiskPermissionDenied(std::string path);
  static TessaronError DiskPreparationFailed(Error inner);
  static TessaronError DiskQueryFailed(std::string inner);
  static TessaronError FileCreationFailed();
  static TessaronError ManifestCreateFailed(std::string inner);
  static TessaronError ApplicationLoadFailed(std::string path, Error error);
  static TessaronError MaxRepairAttemptsExceeded();
  static TessaronError SignatureRequestFailed();
  static TessaronError MessageSerializationFailed(std::string message, std::string error);
  static TessaronError ErrorSerializationFailed();
  static TessaronError DownloaderInitializationFailed();
  static TessaronError FileWriterInitializationFailed();
  static TessaronError UploaderInitializationFailed();
  static TessaronError AsyncRuntimeFailed();
  static TessaronError DecompressionFailed();
  static TessaronError CompressionFailed();
  static TessaronError InvalidUrl(std::string url);
  static TessaronError RequestSigningFailed(std::string hash, std::optional<std::string> manifest_id, std::set<std::string> manifest_ids);
  static TessaronError DeserializationFailed(std::string inner, std::string message);
  static TessaronError AppSendFailed();
  static TessaronError ChunkWriteFailed();
  static TessaronError ChunkReadFailed();
  static TessaronError UntrackedFile();
  static TessaronError UninstallFailed(std::string application_id, std::string branch_id, Error inner);
  static TessaronError ApplicationInfoSaveFailed(std::string inner);
  static TessaronError PostInstallFailed(Error inner, std::string name);
  static TessaronError PostInstallCancelled(std::string name);
  static TessaronError ExecutableFailed(std::string name, std::string executable, std::vector<std::string> arguments, std::vector<std::int32_t> expected_codes, std::int32_t actual_code);
  static TessaronError RedistributableInstallFailed(std::string inner);
  static TessaronError GetRedistributablesFailed(std::string inner);
  static TessaronError VerifierFailed(std::string inner);
  static TessaronError ThreadPanic(std::string inner, std::string name);
  static TessaronError BadRegex(std::string inner);
  static TessaronError DownloadClientExited();
  static TessaronError Interrupted();
  static TessaronError MaxRequestRetriesExceeded(std::optional<Error> last_error);
  static TessaronError ElevatedRegistryKeySetFailed(std::optional<std::int32_t> status);
  static TessaronError CredentialsNotFound();
  static TessaronError AuthenticationFailed();
  static TessaronError IoPermissionError(Error cause);
  static TessaronError FileNameTooLong(std::string name);
  static TessaronError UnknownParcelId(std::uint64_t parcel_id);
  static TessaronError NotInstalled();
  static TessaronError LaunchOptionExecutableNotFound(std::string executable);
  static TessaronError NoManifestsToMerge();
  static TessaronError NotDirectory(std::string path);
  static TessaronError ApplicationLockFailed();
  static TessaronError PatchingDisabled();
  static TessaronError InstallDirNotConfigured();
  static TessaronError LocalRootNotRelative(std::string local_root);
  static TessaronError NoParentForPath(std::string local_path);
  static TessaronError PrefixShouldMatch(std::string local_file_path);
  static TessaronError PlatformNotConfigured();
  static TessaronError InvalidManifestConfig(Error cause);
  static TessaronError LaunchOptionsAndLaunchCommandsConfigured();
  static TessaronError LaunchOptionsNotConfigured();
  static TessaronError DuplicateManifestLabelName(std::string name);
  static TessaronError InvalidFileMapping(Error cause);
  static TessaronError LocalRootNotConfigured();
  static TessaronError InvalidLaunchOptions(Error cause);
  static TessaronError LaunchOptionsNotUniquePerPlatform(std::string option, std::string platform);
  static TessaronError InvalidInstallScripts(Error cause);
  static TessaronError InstallScriptsAndPostInstallScriptsConfigured();
  static TessaronError InvalidFilePropertyAttributes(std::vector<std::string> valid, std::string invalid);
  static TessaronError JsonDeserializationFailed(Error cause);
  static TessaronError InvalidPlatform(std::string platform, std::vector<std::string> valid_platforms);
  static TessaronError InvalidLocale(std::string locale, std::vector<std::string> valid_locales);
  static TessaronError DuplicatePlatformInRoot(std::string platform);
  static TessaronError PathMustStartWithReplacement(std::string path, std::vector<std::string> valid_replacements);
  static TessaronError PathContainsWildcard(std::string path);
  static TessaronError PathNotFound(std::string path);
  static TessaronError PathIsRoot(std::string path);
  static TessaronError HttpServerFailedToStart();
  static TessaronError IncomingMessageFailed();
  static TessaronError HeaderCreateFailed();
  static TessaronError CallbackIncomplete();
  static TessaronError StateMismatch();
  static TessaronError AccessTokenFetchFailed();
  static TessaronError NoIcon();
  static TessaronError ManifestPutFailed(std::uint16_t status_code, std::string url);
  static TessaronError UnknownError();

 private:
  TessaronError(Kind kind, std::vector<FieldValue> fields);
  const FieldValue* find_field(std::string_view field_name) const;

  Kind kind_;
  std::vector<FieldValue> fields_;
};

// The code of an error: its outermost failure's kind code, or 9001.
int code(const Error& error) noexcept;
// True exactly when the outermost failure is the kind Interrupted.
bool is_interrupted(const Error& error) noexcept;

// Human-readable byte size: "999 B", "1048.6 KB", "1.5 GB".
std::string human_bytes(std::uint64_t bytes);

}  // namespace tessaron_error
