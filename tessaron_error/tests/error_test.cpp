/*
 * Pins the observable contract of the error kinds: number, display text, debug text, named fields,
 * context map and backtrace. One static table holds a hand-written expectation per kind, and two
 * tests walk it, one checking the texts and codes of freshly built errors, the other checking that
 * the table matches the enum and that no code repeats. Smaller tests then cover what single rows
 * can't show, such as empty optionals, placeholder-like input, byte rounding and errors wrapped in
 * other errors. Backtrace capture is a switch shared by the tests, so the fixture turns it off
 * before each table test, and the backtrace test turns it off again once it has its sample.
 */
#include "tessaron_error/error.hpp"

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_error/result_ext.hpp"

namespace tessaron_error {
namespace {

// Sample field values: every text field holds its own name and "'s", so that
// the table also shows where a template uses the debug (quoted) form.
std::string s(const char* field) { return std::string(field) + "'s"; }
// Builds a fresh error on each call, so whether it holds a backtrace depends on the capture switch
// at that moment. The expected texts show its two forms: "No such file or directory (os error 2)"
// where a template uses display, and "Os { code: 2, kind: NotFound, ... }" where it uses debug.
Error io() { return io_error(ENOENT); }

// One row of expectations. The kind, code and texts are written out by hand instead of being read
// from the error under test, so a change to a template, a field name or a number fails until the
// row is changed too.
struct KindCase {
  Kind kind;
  // Builds the error when called, not when the table is filled. Nested errors are therefore
  // created inside the running test, after SetUp has switched backtraces off; storing finished
  // errors here would freeze whatever the switch was when the table was first used.
  std::function<TessaronError()> make;
  // Must be unique across the rows, and must be 101, 9001 or within 2001 to 2116; the coverage
  // test checks both.
  int code;
  // Exact user-facing text. A template may print a field plainly, quote it or leave it out:
  // BuildNotFound gives build_id=build_id's, BadRegex gives inner="inner\'s", and
  // ManifestCreateFailed doesn't show its inner text at all. Because each sample value carries its
  // field's name, two string fields printed in each other's place also show up here.
  std::string display;
  // Exact debug text: the kind's name, then its fields in braces, or the bare name when there are
  // no fields. Unlike the display text it shows fields that the template drops. Quotes inside a
  // string are escaped, and since the expectations are raw literals, \' stands for two real
  // characters, a backslash and an apostrophe.
  std::string debug;
};

// One row per kind, in table order.
const std::vector<KindCase>& kind_cases() {
  // Filled once, on the first call, and kept until the program ends, so the returned reference
  // stays valid and the tests share the same rows. Row order matters: row i must hold the kind
  // whose enum value is i, so a new kind goes at its enum position and not simply at the end.
  // Collections are checked for order as well: RequestSigningFailed is given {"m2", "m1"} and must
  // print {"m1", "m2"}, because std::set sorts its strings.
  static const std::vector<KindCase> cases = {
    {Kind::ApplicationNotFound, [] { return TessaronError::ApplicationNotFound(s("application_id"), s("branch_id"), s("action")); }, 101,
     R"x(Application not found. application_id=application_id's branch_id=branch_id's action=action's)x",
     R"x(ApplicationNotFound { application_id: "application_id\'s", branch_id: "branch_id\'s", action: "action\'s" })x"},
    {Kind::BuildNotFound, [] { return TessaronError::BuildNotFound(s("build_id")); }, 2029,
     R"x(Build not found. build_id=build_id's)x",
     R"x(BuildNotFound { build_id: "build_id\'s" })x"},
    {Kind::BranchNotFound, [] { return TessaronError::BranchNotFound(); }, 2068,
     R"x(Branch not found)x",
     R"x(BranchNotFound)x"},
    {Kind::RedistributableNotFound, [] { return TessaronError::RedistributableNotFound(); }, 2079,
     R"x(Redistributable not found)x",
     R"x(RedistributableNotFound)x"},
    {Kind::ApiError, [] { return TessaronError::ApiError(std::uint64_t{7}, s("message"), s("url")); }, 2069,
     R"x(API Error. code=7 message=message's url=url's)x",
     R"x(ApiError { code: 7, message: "message\'s", url: "url\'s" })x"},
    {Kind::BadResponse, [] { return TessaronError::BadResponse(std::uint16_t{404}, s("text"), s("url")); }, 2070,
     R"x(Bad Response. status_code=404 text=text's url=url's)x",
     R"x(BadResponse { status_code: 404, text: "text\'s", url: "url\'s" })x"},
    {Kind::LiveBuildForEnvironmentNotFound, [] { return TessaronError::LiveBuildForEnvironmentNotFound(); }, 2030,
     R"x(Live build not found)x",
     R"x(LiveBuildForEnvironmentNotFound)x"},
    {Kind::ManifestsForEnvironmentNotFound, [] { return TessaronError::ManifestsForEnvironmentNotFound(); }, 2031,
     R"x(Manifests for environment not found)x",
     R"x(ManifestsForEnvironmentNotFound)x"},
    {Kind::NoManifests, [] { return TessaronError::NoManifests(); }, 2065,
     R"x(There were no manifests to patch)x",
     R"x(NoManifests)x"},
    {Kind::ManifestNotFound, [] { return TessaronError::ManifestNotFound(s("manifest_id")); }, 2032,
     R"x(Manifest not found. manifest_id=manifest_id's)x",
     R"x(ManifestNotFound { manifest_id: "manifest_id\'s" })x"},
    {Kind::ManifestReadFailed, [] { return TessaronError::ManifestReadFailed(s("path"), io()); }, 2084,
     R"x(Manifest read failed. path=path's cause=Os { code: 2, kind: NotFound, message: "No such file or directory" })x",
     R"x(ManifestReadFailed { path: "path\'s", cause: Os { code: 2, kind: NotFound, message: "No such file or directory" } })x"},
    {Kind::FileNotFound, [] { return TessaronError::FileNotFound(io()); }, 2081,
     R"x(File not found. cause=No such file or directory (os error 2))x",
     R"x(FileNotFound { cause: Os { code: 2, kind: NotFound, message: "No such file or directory" } })x"},
    {Kind::ManifestGetFailed, [] { return TessaronError::ManifestGetFailed(io()); }, 2033,
     R"x(Failed to get manifests. cause=No such file or directory (os error 2))x",
     R"x(ManifestGetFailed { cause: Os { code: 2, kind: NotFound, message: "No such file or directory" } })x"},
    {Kind::DiskNotUsable, [] { return TessaronError::DiskNotUsable(io()); }, 2021,
     R"x(Disk not usable. cause=No such file or directory (os error 2))x",
     R"x(DiskNotUsable { cause: Os { code: 2, kind: NotFound, message: "No such file or directory" } })x"},
    {Kind::DiskSpaceQueryFailed, [] { return TessaronError::DiskSpaceQueryFailed(); }, 2057,
     R"x(Disk space query failed)x",
     R"x(DiskSpaceQueryFailed)x"},
    {Kind::DiskFull, [] { return TessaronError::DiskFull(io()); }, 2080,
     R"x(Disk is full. cause=No such file or directory (os error 2))x",
     R"x(DiskFull { cause: Os { code: 2, kind: NotFound, message: "No such file or directory" } })x"},
    {Kind::InvalidDrive, [] { return TessaronError::InvalidDrive(s("path"), io()); }, 2078,
     R"x(Invalid drive. path=path's inner=Os { code: 2, kind: NotFound, message: "No such file or directory" })x",
     R"x(InvalidDrive { path: "path\'s", inner: Os { code: 2, kind: NotFound, message: "No such file or directory" } })x"},
    {Kind::DiskSpaceLow, [] { return TessaronError::DiskSpaceLow(ByteSize{1048576}, ByteSize{1023}, ByteSize{5000000}); }, 2022,
     R"x(Disk is low. required=1048.6 KB available=1.0 KB total=5.0 MB)x",
     R"x(DiskSpaceLow { required: 1048.6 KB, available: 1.0 KB, total: 5.0 MB })x"},
    {Kind::DiskPermissionDenied, [] { return TessaronError::DiskPermissionDenied(s("path")); }, 2023,
     R"x(Permission denied. path=path's)x",
     R"x(DiskPermissionDenied { path: "path\'s" })x"},
    {Kind::DiskPreparationFailed, [] { return TessaronError::DiskPreparationFailed(io()); }, 2054,
     R"x(Disk preparation failed. inner=No such file or directory (os error 2))x",
     R"x(DiskPreparationFailed { inner: Os { code: 2, kind: NotFound, message: "No such file or directory" } })x"},
    {Kind::DiskQueryFailed, [] { return TessaronError::DiskQueryFailed(s("inner")); }, 2002,
     R"x(Disk query failed. inner=inner's)x",
     R"x(DiskQueryFailed { inner: "inner\'s" })x"},
    {Kind::FileCreationFailed, [] { return TessaronError::FileCreationFailed(); }, 2001,
     R"x(Failed to create file)x",
     R"x(FileCreationFailed)x"},
    {Kind::ManifestCreateFailed, [] { return TessaronError::ManifestCreateFailed(s("inner")); }, 2044,
     R"x(Failed to create manifest)x",
     R"x(ManifestCreateFailed { inner: "inner\'s" })x"},
    {Kind::ApplicationLoadFailed, [] { return TessaronError::ApplicationLoadFailed(s("path"), io()); }, 2034,
     R"x(Application load failed. path=path's error=No such file or directory (os error 2))x",
     R"x(ApplicationLoadFailed { path: "path\'s", error: Os { code: 2, kind: NotFound, message: "No such file or directory" } })x"},
    {Kind::MaxRepairAttemptsExceeded, [] { return TessaronError::MaxRepairAttemptsExceeded(); }, 2005,
     R"x(Max repair attempts exceeded.)x",
     R"x(MaxRepairAttemptsExceeded)x"},
    {Kind::SignatureRequestFailed, [] { return TessaronError::SignatureRequestFailed(); }, 2038,
     R"x(Signature request failed.)x",
     R"x(SignatureRequestFailed)x"},
    {Kind::MessageSerializationFailed, [] { return TessaronError::MessageSerializationFailed(s("message"), s("error")); }, 2039,
     R"x(Failed to serialize message)x",
     R"x(MessageSerializationFailed { message: "message\'s", error: "error\'s" })x"},
    {Kind::ErrorSerializationFailed, [] { return TessaronError::ErrorSerializationFailed(); }, 2007,
     R"x(Failed to serialize error)x",
     R"x(ErrorSerializationFailed)x"},
    {Kind::DownloaderInitializationFailed, [] { return TessaronError::DownloaderInitializationFailed(); }, 2035,
     R"x(Failed to initialize downloader)x",
     R"x(DownloaderInitializationFailed)x"},
    {Kind::FileWriterInitializationFailed, [] { return TessaronError::FileWriterInitializationFailed(); }, 2037,
     R"x(Failed to initialize file writer)x",
     R"x(FileWriterInitializationFailed)x"},
    {Kind::UploaderInitializationFailed, [] { return TessaronError::UploaderInitializationFailed(); }, 2048,
     R"x(Failed to initialize uploader)x",
     R"x(UploaderInitializationFailed)x"},
    {Kind::AsyncRuntimeFailed, [] { return TessaronError::AsyncRuntimeFailed(); }, 2040,
     R"x(The asynchronous I/O runtime failed.)x",
     R"x(AsyncRuntimeFailed)x"},
    {Kind::DecompressionFailed, [] { return TessaronError::DecompressionFailed(); }, 2041,
     R"x(Failed to decompress)x",
     R"x(DecompressionFailed)x"},
    {Kind::CompressionFailed, [] { return TessaronError::CompressionFailed(); }, 2042,
     R"x(Failed to compress)x",
     R"x(CompressionFailed)x"},
    {Kind::InvalidUrl, [] { return TessaronError::InvalidUrl(s("url")); }, 2043,
     R"x(Invalid url. url=url's)x",
     R"x(InvalidUrl { url: "url\'s" })x"},
    {Kind::RequestSigningFailed, [] { return TessaronError::RequestSigningFailed(s("hash"), std::optional<std::string>(s("manifest_id")), std::set<std::string>{"m2", "m1"}); }, 2020,
     R"x(Failed to sign request)x",
     R"x(RequestSigningFailed { hash: "hash\'s", manifest_id: Some("manifest_id\'s"), manifest_ids: {"m1", "m2"} })x"},
    {Kind::DeserializationFailed, [] { return TessaronError::DeserializationFailed(s("inner"), s("message")); }, 2047,
     R"x(Failed to deserialization url. inner=inner's message=message's)x",
     R"x(DeserializationFailed { inner: "inner\'s", message: "message\'s" })x"},
    {Kind::AppSendFailed, [] { return TessaronError::AppSendFailed(); }, 2016,
     R"x(Failed to send to tessaron app.)x",
     R"x(AppSendFailed)x"},
    {Kind::ChunkWriteFailed, [] { return TessaronError::ChunkWriteFailed(); }, 2045,
     R"x(Failed to write chunk.)x",
     R"x(ChunkWriteFailed)x"},
    {Kind::ChunkReadFailed, [] { return TessaronError::ChunkReadFailed(); }, 2046,
     R"x(Failed to read chunk.)x",
     R"x(ChunkReadFailed)x"},
    {Kind::UntrackedFile, [] { return TessaronError::UntrackedFile(); }, 2060,
     R"x(Attempted to write or commit ranges to an un-tracked file.)x",
     R"x(UntrackedFile)x"},
    {Kind::UninstallFailed, [] { return TessaronError::UninstallFailed(s("application_id"), s("branch_id"), io()); }, 2024,
     R"x(Uninstall failed. application_id="application_id\'s" branch_id="branch_id\'s" inner=Os { code: 2, kind: NotFound, message: "No such file or directory" })x",
     R"x(UninstallFailed { application_id: "application_id\'s", branch_id: "branch_id\'s", inner: Os { code: 2, kind: NotFound, message: "No such file or directory" } })x"},
    {Kind::ApplicationInfoSaveFailed, [] { return TessaronError::ApplicationInfoSaveFailed(s("inner")); }, 2049,
     R"x(Application info save failed. inner=inner's)x",
     R"x(ApplicationInfoSaveFailed { inner: "inner\'s" })x"},
    {Kind::PostInstallFailed, [] { return TessaronError::PostInstallFailed(io(), s("name")); }, 2025,
     R"x(Failed to run post install scripts. inner=No such file or directory (os error 2), name=name's)x",
     R"x(PostInstallFailed { inner: Os { code: 2, kind: NotFound, message: "No such file or directory" }, name: "name\'s" })x"},
    {Kind::PostInstallCancelled, [] { return TessaronError::PostInstallCancelled(s("name")); }, 2066,
     R"x(Post install script was cancelled. name=name's)x",
     R"x(PostInstallCancelled { name: "name\'s" })x"},
    {Kind::ExecutableFailed, [] { return TessaronError::ExecutableFailed(s("name"), s("executable"), std::vector<std::string>{"a", "b'"}, std::vector<std::int32_t>{0, 3010}, std::int32_t{-3}); }, 2083,
     R"x(Executable failed. name=name's executable=executable's arguments=["a", "b\'"] expected_codes=[0, 3010] actual_code=-3)x",
     R"x(ExecutableFailed { name: "name\'s", executable: "executable\'s", arguments: ["a", "b\'"], expected_codes: [0, 3010], actual_code: -3 })x"},
    {Kind::RedistributableInstallFailed, [] { return TessaronError::RedistributableInstallFailed(s("inner")); }, 2026,
     R"x(Failed to install redistributables. inner=inner's)x",
     R"x(RedistributableInstallFailed { inner: "inner\'s" })x"},
    {Kind::GetRedistributablesFailed, [] { return TessaronError::GetRedistributablesFailed(s("inner")); }, 2027,
     R"x(Could not get redistributables. inner=inner's)x",
     R"x(GetRedistributablesFailed { inner: "inner\'s" })x"},
    {Kind::VerifierFailed, [] { return TessaronError::VerifierFailed(s("inner")); }, 2028,
     R"x(Verifier failed. inner=inner's)x",
     R"x(VerifierFailed { inner: "inner\'s" })x"},
    {Kind::ThreadPanic, [] { return TessaronError::ThreadPanic(s("inner"), s("name")); }, 2051,
     R"x(Thread panic. name=name's inner=inner's)x",
     R"x(ThreadPanic { inner: "inner\'s", name: "name\'s" })x"},
    {Kind::BadRegex, [] { return TessaronError::BadRegex(s("inner")); }, 2052,
     R"x(Invalid regex. inner="inner\'s")x",
     R"x(BadRegex { inner: "inner\'s" })x"},
    {Kind::DownloadClientExited, [] { return TessaronError::DownloadClientExited(); }, 2053,
     R"x(Download client exited early)x",
     R"x(DownloadClientExited)x"},
    {Kind::Interrupted, [] { return TessaronError::Interrupted(); }, 2055,
     R"x(Interrupted.)x",
     R"x(Interrupted)x"},
    {Kind::MaxRequestRetriesExceeded, [] { return TessaronError::MaxRequestRetriesExceeded(std::optional<Error>(io())); }, 2058,
     R"x(Max request retries exceeded. last_error=Some(Os { code: 2, kind: NotFound, message: "No such file or directory" }))x",
     R"x(MaxRequestRetriesExceeded { last_error: Some(Os { code: 2, kind: NotFound, message: "No such file or directory" }) })x"},
    {Kind::ElevatedRegistryKeySetFailed, [] { return TessaronError::ElevatedRegistryKeySetFailed(std::optional<std::int32_t>(5)); }, 2059,
     R"x(Failed to set registry keys. status=Some(5))x",
     R"x(ElevatedRegistryKeySetFailed { status: Some(5) })x"},
    {Kind::CredentialsNotFound, [] { return TessaronError::CredentialsNotFound(); }, 2061,
     R"x(No credentials found. Run `login` before proceeding.)x",
     R"x(CredentialsNotFound)x"},
    {Kind::AuthenticationFailed, [] { return TessaronError::AuthenticationFailed(); }, 2063,
     R"x(Authentication failed)x",
     R"x(AuthenticationFailed)x"},
    {Kind::IoPermissionError, [] { return TessaronError::IoPermissionError(io()); }, 2064,
     R"x(IoPermissionError. cause=Os { code: 2, kind: NotFound, message: "No such file or directory" })x",
     R"x(IoPermissionError { cause: Os { code: 2, kind: NotFound, message: "No such file or directory" } })x"},
    {Kind::FileNameTooLong, [] { return TessaronError::FileNameTooLong(s("name")); }, 2072,
     R"x(File name is too long. name="name\'s")x",
     R"x(FileNameTooLong { name: "name\'s" })x"},
    {Kind::UnknownParcelId, [] { return TessaronError::UnknownParcelId(std::uint64_t{7}); }, 2067,
     R"x(Unknown parcel id (7).)x",
     R"x(UnknownParcelId { parcel_id: 7 })x"},
    {Kind::NotInstalled, [] { return TessaronError::NotInstalled(); }, 2074,
     R"x(Not installed.)x",
     R"x(NotInstalled)x"},
    {Kind::LaunchOptionExecutableNotFound, [] { return TessaronError::LaunchOptionExecutableNotFound(s("executable")); }, 2071,
     R"x(Launch option executable not found. executable=executable's)x",
     R"x(LaunchOptionExecutableNotFound { executable: "executable\'s" })x"},
    {Kind::NoManifestsToMerge, [] { return TessaronError::NoManifestsToMerge(); }, 2075,
     R"x(No manifests to merge.)x",
     R"x(NoManifestsToMerge)x"},
    {Kind::NotDirectory, [] { return TessaronError::NotDirectory(s("path")); }, 2077,
     R"x(Path not a directory. Path=path's)x",
     R"x(NotDirectory { path: "path\'s" })x"},
    {Kind::ApplicationLockFailed, [] { return TessaronError::ApplicationLockFailed(); }, 2076,
     R"x(Application lock failed. Tessaron is already performing an operation on this application.)x",
     R"x(ApplicationLockFailed)x"},
    {Kind::PatchingDisabled, [] { return TessaronError::PatchingDisabled(); }, 2082,
     R"x(Application does not support patching.)x",
     R"x(PatchingDisabled)x"},
    {Kind::InstallDirNotConfigured, [] { return TessaronError::InstallDirNotConfigured(); }, 2085,
     R"x(install_dir is not set.)x",
     R"x(InstallDirNotConfigured)x"},
    {Kind::LocalRootNotRelative, [] { return TessaronError::LocalRootNotRelative(s("local_root")); }, 2086,
     R"x(local_root must be relative. local_root=local_root's)x",
     R"x(LocalRootNotRelative { local_root: "local_root\'s" })x"},
    {Kind::NoParentForPath, [] { return TessaronError::NoParentForPath(s("local_path")); }, 2087,
     R"x(No parent for path. local_path=local_path's)x",
     R"x(NoParentForPath { local_path: "local_path\'s" })x"},
    {Kind::PrefixShouldMatch, [] { return TessaronError::PrefixShouldMatch(s("local_file_path")); }, 2088,
     R"x(Prefix should match. local_file_path=local_file_path's)x",
     R"x(PrefixShouldMatch { local_file_path: "local_file_path\'s" })x"},
    {Kind::PlatformNotConfigured, [] { return TessaronError::PlatformNotConfigured(); }, 2089,
     R"x(You must specify at least one platform)x",
     R"x(PlatformNotConfigured)x"},
    {Kind::InvalidManifestConfig, [] { return TessaronError::InvalidManifestConfig(io()); }, 2090,
     R"x(Invalid manifest config. No such file or directory (os error 2))x",
     R"x(InvalidManifestConfig { cause: Os { code: 2, kind: NotFound, message: "No such file or directory" } })x"},
    {Kind::LaunchOptionsAndLaunchCommandsConfigured, [] { return TessaronError::LaunchOptionsAndLaunchCommandsConfigured(); }, 2091,
     R"x(Invalid launch options. Both launch_options and launch_commands are specified. Only specify launch_options. launch_commands is deprecated.)x",
     R"x(LaunchOptionsAndLaunchCommandsConfigured)x"},
    {Kind::LaunchOptionsNotConfigured, [] { return TessaronError::LaunchOptionsNotConfigured(); }, 2092,
     R"x(No launch_options are set for the application. You must set at least one.)x",
     R"x(LaunchOptionsNotConfigured)x"},
    {Kind::DuplicateManifestLabelName, [] { return TessaronError::DuplicateManifestLabelName(s("name")); }, 2093,
     R"x(Duplicate manifest label name. name=name's)x",
     R"x(DuplicateManifestLabelName { name: "name\'s" })x"},
    {Kind::InvalidFileMapping, [] { return TessaronError::InvalidFileMapping(io()); }, 2094,
     R"x(Invalid file mapping. No such file or directory (os error 2))x",
     R"x(InvalidFileMapping { cause: Os { code: 2, kind: NotFound, message: "No such file or directory" } })x"},
    {Kind::LocalRootNotConfigured, [] { return TessaronError::LocalRootNotConfigured(); }, 2095,
     R"x(Missing field local_root)x",
     R"x(LocalRootNotConfigured)x"},
    {Kind::InvalidLaunchOptions, [] { return TessaronError::InvalidLaunchOptions(io()); }, 2096,
     R"x(Invalid launch options. No such file or directory (os error 2))x",
     R"x(InvalidLaunchOptions { cause: Os { code: 2, kind: NotFound, message: "No such file or directory" } })x"},
    {Kind::LaunchOptionsNotUniquePerPlatform, [] { return TessaronError::LaunchOptionsNotUniquePerPlatform(s("option"), s("platform")); }, 2097,
     R"x(Launch options must have unique names per platform. option's is a duplicate on platform platform's.)x",
     R"x(LaunchOptionsNotUniquePerPlatform { option: "option\'s", platform: "platform\'s" })x"},
    {Kind::InvalidInstallScripts, [] { return TessaronError::InvalidInstallScripts(io()); }, 2098,
     R"x(Invalid install scripts. No such file or directory (os error 2))x",
     R"x(InvalidInstallScripts { cause: Os { code: 2, kind: NotFound, message: "No such file or directory" } })x"},
    {Kind::InstallScriptsAndPostInstallScriptsConfigured, [] { return TessaronError::InstallScriptsAndPostInstallScriptsConfigured(); }, 2099,
     R"x(You cannot specify both install_scripts and post_install_scripts. Just specify install_scripts.)x",
     R"x(InstallScriptsAndPostInstallScriptsConfigured)x"},
    {Kind::InvalidFilePropertyAttributes, [] { return TessaronError::InvalidFilePropertyAttributes(std::vector<std::string>{"a", "b'"}, s("invalid")); }, 2100,
     R"x(Invalid file property attributes. Invalid attribute="invalid\'s". Valid attributes=["a", "b\'"])x",
     R"x(InvalidFilePropertyAttributes { valid: ["a", "b\'"], invalid: "invalid\'s" })x"},
    {Kind::JsonDeserializationFailed, [] { return TessaronError::JsonDeserializationFailed(io()); }, 2101,
     R"x(JSON deserialization failed. error=Os { code: 2, kind: NotFound, message: "No such file or directory" })x",
     R"x(JsonDeserializationFailed { cause: Os { code: 2, kind: NotFound, message: "No such file or directory" } })x"},
    {Kind::InvalidPlatform, [] { return TessaronError::InvalidPlatform(s("platform"), std::vector<std::string>{"a", "b'"}); }, 2102,
     R"x(Invalid platform. platform=platform's valid_platforms=["a", "b\'"])x",
     R"x(InvalidPlatform { platform: "platform\'s", valid_platforms: ["a", "b\'"] })x"},
    {Kind::InvalidLocale, [] { return TessaronError::InvalidLocale(s("locale"), std::vector<std::string>{"a", "b'"}); }, 2103,
     R"x(Invalid locale. locale=locale's valid_locales=["a", "b\'"])x",
     R"x(InvalidLocale { locale: "locale\'s", valid_locales: ["a", "b\'"] })x"},
    {Kind::DuplicatePlatformInRoot, [] { return TessaronError::DuplicatePlatformInRoot(s("platform")); }, 2104,
     R"x(Duplicate platform in root. platform=platform's. Consider using multiple roots.)x",
     R"x(DuplicatePlatformInRoot { platform: "platform\'s" })x"},
    {Kind::PathMustStartWithReplacement, [] { return TessaronError::PathMustStartWithReplacement(s("path"), std::vector<std::string>{"a", "b'"}); }, 2105,
     R"x(Invalid path. Path must start with a path replacement. path=path's. Valid path replacements: ["a", "b\'"])x",
     R"x(PathMustStartWithReplacement { path: "path\'s", valid_replacements: ["a", "b\'"] })x"},
    {Kind::PathContainsWildcard, [] { return TessaronError::PathContainsWildcard(s("path")); }, 2106,
     R"x(Paths cannot contain * or **. path=path's)x",
     R"x(PathContainsWildcard { path: "path\'s" })x"},
    {Kind::PathNotFound, [] { return TessaronError::PathNotFound(s("path")); }, 2107,
     R"x(Path does not exist. path=path's)x",
     R"x(PathNotFound { path: "path\'s" })x"},
    {Kind::PathIsRoot, [] { return TessaronError::PathIsRoot(s("path")); }, 2108,
     R"x(Path is root. path=path's)x",
     R"x(PathIsRoot { path: "path\'s" })x"},
    {Kind::HttpServerFailedToStart, [] { return TessaronError::HttpServerFailedToStart(); }, 2109,
     R"x(Failed to start http server.)x",
     R"x(HttpServerFailedToStart)x"},
    {Kind::IncomingMessageFailed, [] { return TessaronError::IncomingMessageFailed(); }, 2110,
     R"x(Failed to receive incoming message.)x",
     R"x(IncomingMessageFailed)x"},
    {Kind::HeaderCreateFailed, [] { return TessaronError::HeaderCreateFailed(); }, 2111,
     R"x(Failed to create header.)x",
     R"x(HeaderCreateFailed)x"},
    {Kind::CallbackIncomplete, [] { return TessaronError::CallbackIncomplete(); }, 2112,
     R"x(Callback incomplete. Corvane may be having API issues.)x",
     R"x(CallbackIncomplete)x"},
    {Kind::StateMismatch, [] { return TessaronError::StateMismatch(); }, 2113,
     R"x(State does not match, something fishy is going on!)x",
     R"x(StateMismatch)x"},
    {Kind::AccessTokenFetchFailed, [] { return TessaronError::AccessTokenFetchFailed(); }, 2114,
     R"x(Failed to get access token.)x",
     R"x(AccessTokenFetchFailed)x"},
    {Kind::NoIcon, [] { return TessaronError::NoIcon(); }, 2115,
     R"x(No icon.)x",
     R"x(NoIcon)x"},
    {Kind::ManifestPutFailed, [] { return TessaronError::ManifestPutFailed(std::uint16_t{404}, s("url")); }, 2116,
     R"x(Error putting manifest! status_code=404 url=url's.)x",
     R"x(ManifestPutFailed { status_code: 404, url: "url\'s" })x"},
    {Kind::UnknownError, [] { return TessaronError::UnknownError(); }, 9001,
     R"x(Unknown error)x",
     R"x(UnknownError)x"},
  };
  return cases;
}

// Base for tests that compare exact debug text. With capture on, an error's debug form has its
// backtrace appended, also when it sits in a field of another error, and no fixed string could
// match that. The alias below lets the suite run under its own name while using this SetUp.
class BacktraceOff : public ::testing::Test {
 protected:
  // GoogleTest runs this before each test of the fixture, so the result doesn't depend on which
  // test ran earlier. Nothing restores the previous setting afterwards; capture simply stays off.
  void SetUp() override { set_backtrace_capture(false); }
};

using KindTableTest = BacktraceOff;

// Checks each row twice: first on the bare kind, then on the same kind wrapped in an Error, which
// must pass the code and display text through unchanged. The checks are EXPECT and not ASSERT, so
// one wrong row doesn't hide failures in later ones.
TEST_F(KindTableTest, EveryKindHasItsCodeMessageAndDebugText) {
  for (const KindCase& c : kind_cases()) {
    const TessaronError kind = c.make();
    // Adds the kind's name to failure messages for the rest of this iteration; without it a failed
    // comparison would point to the same line for whichever row was wrong.
    SCOPED_TRACE(std::string(TessaronError::kind_name(c.kind)));
    // Compares the tag written in the row with the one the factory really produced, which catches
    // a copied row where only one of the two was changed.
    EXPECT_EQ(kind.kind(), c.kind);
    EXPECT_EQ(kind.code(), c.code);
    EXPECT_EQ(kind.display(), c.display);
    EXPECT_EQ(kind.debug(), c.debug);
    // The name is that of the error type as a whole, the same for each kind. The name of the
    // single kind comes from kind_name, used for the trace above.
    EXPECT_EQ(kind.name(), "tessaron_error::error::TessaronError");
    EXPECT_EQ(kind.cause(), nullptr);  // nested error fields are not a cause

    // Wrapping adds no layer of its own to the text or the cause chain: the wrapped kind is the
    // outermost failure, so code() finds its number and cause() is still null.
    const Error raised(kind);
    EXPECT_EQ(code(raised), c.code);
    EXPECT_EQ(raised.display(), c.display);
    // what() returns a C string, so the characters are compared with STREQ; EXPECT_EQ on two char
    // pointers would compare addresses.
    EXPECT_STREQ(raised.what(), c.display.c_str());
    EXPECT_EQ(raised.cause(), nullptr);
  }
}

// Shows that the table is complete, and so that the test above really reaches each kind. A
// matching size together with row i holding enum value i leaves no room for a missing, repeated or
// misplaced kind.
TEST_F(KindTableTest, TableCoversEveryKindOnceWithUniquePinnedCodes) {
  // Has to be an ASSERT: the loop indexes the table up to kKindCount, and with fewer rows it would
  // read past the end of the vector.
  ASSERT_EQ(kind_cases().size(), kKindCount);
  std::set<int> codes;
  for (std::size_t i = 0; i < kKindCount; ++i) {
    const KindCase& c = kind_cases()[i];
    // A row inserted at the wrong place fails here and at the rows shifted by it. The first index
    // reported is where the order breaks.
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i) << "table order";
    // Looks the code up from the enum value alone, with no error built. Together with the code()
    // check in the previous test, this ties the static lookup and the instance method to the same
    // number.
    EXPECT_EQ(TessaronError::kind_code(c.kind), c.code);
    // insert returns a pair whose second member is false if the value was already in the set, so
    // reusing a code, say 2029 for a second kind, fails at the later of the two rows.
    EXPECT_TRUE(codes.insert(c.code).second) << "duplicate code " << c.code;
    // The bounds are the lowest and highest codes of the main block, 2001 for FileCreationFailed
    // and 2116 for ManifestPutFailed. Gaps such as 2003 are allowed. A new kind numbered 2117
    // fails here until the upper bound is raised with it.
    EXPECT_TRUE(c.code == 101 || c.code == 9001 || (c.code >= 2001 && c.code <= 2116)) << c.code;
  }
}

// Pins the default state and a few numbers directly, apart from the table, so that editing a row
// and the implementation together can't quietly change them. A default-constructed error is a
// valid UnknownError, not an empty object. Its 9001 is also what code() gives for an Error whose
// outermost failure is not a kind, so the number alone doesn't tell the two apart.
TEST_F(KindTableTest, DefaultKindAndWellKnownCodes) {
  EXPECT_EQ(TessaronError().kind(), Kind::UnknownError);
  EXPECT_EQ(TessaronError().code(), 9001);
  EXPECT_EQ(TessaronError().display(), "Unknown error");
  EXPECT_EQ(TessaronError::ApplicationNotFound("a", "b", "c").code(), 101);
  EXPECT_EQ(TessaronError::Interrupted().code(), 2055);
}

// Covers formatting that the table can't, since its optionals and collections are filled: an
// absent optional prints None where a present one prints Some(...), an empty set prints {} and an
// empty list prints [].
TEST_F(KindTableTest, ByteSizesNestedErrorsOptionalsAndCollectionsFormatExactly) {
  // Sizes print in steps of 1000 with one decimal: 1048576 / 1000 = 1048.576 becomes 1048.6 KB,
  // 1023 / 1000 = 1.023 becomes 1.0 KB, and 5000000 / 1000000 becomes 5.0 MB.
  EXPECT_EQ(TessaronError::DiskSpaceLow(ByteSize{1048576}, ByteSize{1023}, ByteSize{5000000}).display(),
            "Disk is low. required=1048.6 KB available=1.0 KB total=5.0 MB");
  // The arguments are (inner, name), but the message prints the name first. Both are strings, so
  // the compiler can't catch a swap; the distinct values here do.
  EXPECT_EQ(TessaronError::ThreadPanic("boom", "parcel-downloader").display(),
            "Thread panic. name=parcel-downloader inner=boom");
  EXPECT_EQ(TessaronError::DiskFull(io()).debug(),
            R"(DiskFull { cause: Os { code: 2, kind: NotFound, message: "No such file or directory" } })");
  // This template uses the quoted form for the ids and the debug form for the nested error, where
  // most others that show an id print it bare.
  EXPECT_EQ(TessaronError::UninstallFailed("app", "br", io()).display(),
            R"(Uninstall failed. application_id="app" branch_id="br" inner=Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  // An absent optional still keeps its label in the message; only the value changes to None.
  EXPECT_EQ(TessaronError::MaxRequestRetriesExceeded(std::nullopt).display(),
            "Max request retries exceeded. last_error=None");
  EXPECT_EQ(TessaronError::ElevatedRegistryKeySetFailed(std::nullopt).debug(),
            "ElevatedRegistryKeySetFailed { status: None }");
  EXPECT_EQ(TessaronError::RequestSigningFailed("h", std::nullopt, {}).debug(),
            R"(RequestSigningFailed { hash: "h", manifest_id: None, manifest_ids: {} })");
  EXPECT_EQ(TessaronError::InvalidPlatform("x", {}).display(), "Invalid platform. platform=x valid_platforms=[]");
}

// Guards against expanding a template by repeated search and replace, where text that came from a
// field could be taken for another placeholder.
TEST_F(KindTableTest, FieldValuesAreNotReadAsTemplates) {
  // A field whose text looks like a placeholder is shown as it stands.
  EXPECT_EQ(TessaronError::BuildNotFound("{build_id}").display(), "Build not found. build_id={build_id}");
  // The harder case: the nested text itself contains {cause}, the very placeholder it is being put
  // into. If the result were scanned again, the cause would be inserted into itself; the expected
  // text shows a single substitution with the inner braces left alone.
  EXPECT_EQ(TessaronError::InvalidManifestConfig(Error(TessaronError::BuildNotFound("{cause}"))).display(),
            "Invalid manifest config. Build not found. build_id={cause}");
}

// field<T>(name) returns a pointer to the stored value, or null if this kind has no field of that
// name or the field is of another type. Callers must therefore check the pointer before reading
// through it, and must ask for the exact stored type.
TEST_F(KindTableTest, FieldsCanBeReadByName) {
  const TessaronError kind = TessaronError::ThreadPanic("boom", "worker");
  // ASSERT stops the test before the next line would read through a null pointer.
  ASSERT_NE(kind.field<std::string>("name"), nullptr);
  EXPECT_EQ(*kind.field<std::string>("name"), "worker");
  EXPECT_EQ(*kind.field<std::string>("inner"), "boom");
  // Other kinds do have a path field, but this one doesn't, so the lookup is made per kind and not
  // against all known field names.
  EXPECT_EQ(kind.field<std::string>("path"), nullptr);
  // The field exists but holds a string. A wrong type gives null; nothing is converted or thrown.
  EXPECT_EQ(kind.field<std::uint64_t>("name"), nullptr);
}

// The context map holds description and version for each case, plus extra keys picked per kind. It
// is not a dump of the fields: ApplicationNotFound leaves out its action, and BuildNotFound and
// ExecutableFailed add nothing although they have fields, while PostInstallFailed does add its
// name.
TEST(ErrorContextTest, KindsAddTheirKeys) {
  struct Case {
    TessaronError kind;
    // Just the keys expected beyond description and version; an empty map means the kind adds
    // none.
    std::unordered_map<std::string, std::string> extra;
  };
  // Sizes in the context are whole units of 1024 bytes with the remainder dropped, unlike the
  // rounded, 1000-based sizes in the display text. For DiskSpaceLow, 1048576 / 1024 = 1024, 1023 /
  // 1024 = 0 and 5000000 / 1024 = 4882. Anything under 1024 bytes is thus reported as "0".
  const std::vector<Case> cases = {
      {TessaronError::ApplicationNotFound("app", "branch", "patch"),
       {{"application_id", "app"}, {"branch_id", "branch"}}},
      {TessaronError::InvalidDrive("/mnt/x", io()), {{"path", "/mnt/x"}}},
      {TessaronError::DiskSpaceLow(ByteSize{1048576}, ByteSize{1023}, ByteSize{5000000}),
       {{"required", "1024"}, {"available", "0"}, {"total", "4882"}}},
      {TessaronError::DiskPermissionDenied("/d"), {{"path", "/d"}}},
      {TessaronError::PostInstallFailed(io(), "setup"), {{"name", "setup"}}},
      {TessaronError::NotDirectory("/f"), {{"path", "/f"}}},
      {TessaronError::BuildNotFound("b"), {}},
      {TessaronError::Interrupted(), {}},
      {TessaronError::ExecutableFailed("n", "e", {}, {}, 1), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.debug());
    std::unordered_map<std::string, std::string> expected = c.extra;
    // Taken from the error itself, so the loop only proves that description equals the display
    // text. The literal check after the loop pins what that text is.
    expected["description"] = c.kind.display();
    expected["version"] = "1.10.2";
    // Compares whole maps, so an unexpected additional key fails just as a missing one does. The
    // version must come back exactly as passed in.
    EXPECT_EQ(c.kind.context("1.10.2"), expected);
  }
  // Shows both size formats side by side in one map: the description keeps the readable 1048.6 KB
  // while the required key holds 1024.
  EXPECT_EQ(TessaronError::DiskSpaceLow(ByteSize{1048576}, ByteSize{1023}, ByteSize{5000000})
                .context("v")
                .at("description"),
            "Disk is low. required=1048.6 KB available=1.0 KB total=5.0 MB");
}

// The unit is chosen with a logarithm to base 1024, but the value is divided by a power of 1000,
// so the number before the unit can reach 1000 or more. Values below 1000 print as plain bytes
// without a decimal, and from 1000 on the unit is at least KB.
TEST(HumanBytesTest, PowersOfThousandWithTheLogOf1024) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // Worked rows: 1000000 has a base-1024 log of about 1.99, which is cut to 1, so it is divided by
  // 1000 and prints 1000.0 KB and not 1.0 MB. 1500000 has a log of about 2.05, hence 1.5 MB. Exact
  // powers of 1024 land just under the whole number and stay in the smaller unit, as 1073741824
  // does with 1073.7 MB. The largest 64-bit value has a log of 6.4 and prints 18.4 EB, so the top
  // of the range is covered.
  const Case cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1023, "1.0 KB"},
      {1024, "1.0 KB"},
      {1000000, "1000.0 KB"},
      {1048575, "1048.6 KB"},
      {1048576, "1048.6 KB"},  // just below 2 with the literal constant
      {1500000, "1.5 MB"},
      {123456789, "123.5 MB"},
      {1073741824, "1073.7 MB"},
      {1500000000, "1.5 GB"},
      {999999999999, "1000.0 GB"},
      {1099511627776, "1099.5 GB"},
      {18446744073709551615ULL, "18.4 EB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(human_bytes(c.bytes), c.text) << c.bytes;
  }
}

// code() and is_interrupted() look at the outermost failure and don't search the causes or fields
// below it. Code that adds context to an interruption therefore hides it: whoever needs to tell an
// interruption apart has to test for it before the error is wrapped.
TEST(ErrorCodeTest, OnlyTheOutermostFailureCounts) {
  const Error interrupted(TessaronError::Interrupted());
  // Annotating returns a new Error around the old one. The original stays as it was, and the first
  // row below still expects 2055 from it.
  const Error wrapped = annotate(interrupted, "tessaron::util::json_utils:27", "/x");
  struct Case {
    const char* what;
    Error error;
    int code;
    bool interrupted;
  };
  // Three rows carry the same Interrupted error inside something else and none reports 2055. Under
  // an annotation or a foreign failure the outermost layer is no kind, which gives the fallback
  // 9001; inside ManifestGetFailed the outer kind answers with its own 2033.
  const std::vector<Case> cases = {
      {"Interrupted", interrupted, 2055, true},
      {"wrapped Interrupted", wrapped, 9001, false},
      {"I/O failure", io(), 9001, false},
      {"foreign failure", Error(ForeignFailure("example::ForeignError", "locked", "Locked")), 9001, false},
      {"foreign failure over a kind", Error(ForeignFailure("x", "y", "z", interrupted)), 9001, false},
      {"another kind", Error(TessaronError::BuildNotFound("b")), 2029, false},
      {"kind holding Interrupted", Error(TessaronError::ManifestGetFailed(interrupted)), 2033, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(code(c.error), c.code);
    // Checked apart from the code so that the two functions can't drift: in these rows
    // is_interrupted is true just where the code is 2055.
    EXPECT_EQ(is_interrupted(c.error), c.interrupted);
  }
}

// Capture is decided when an error is created, not when it is printed. Errors made while the
// switch is off have an empty backtrace, and one made while it is on keeps its trace after the
// switch goes off again.
TEST(BacktraceTest, CapturedOnlyWhenSwitchedOnAndShownAfterTheDebugText) {
  set_backtrace_capture(false);
  const Error quiet = io();
  EXPECT_EQ(quiet.backtrace(), "");
  // Without a trace, debug() is the failure's own debug text with nothing added, not even the
  // blank line that separates the two parts otherwise.
  EXPECT_EQ(quiet.debug(), quiet.failure().debug());

  set_backtrace_capture(true);
  const Error loud = io();
  // Switched off straight after the sample is made and before the first ASSERT. A failed ASSERT
  // leaves the function at once, and capture would otherwise stay on for whatever test runs next.
  set_backtrace_capture(false);
  // An empty trace would make the comparisons below fail for a confusing reason, so the test stops
  // here if nothing was captured.
  ASSERT_FALSE(loud.backtrace().empty());
  EXPECT_EQ(loud.debug(), loud.failure().debug() + "\n\n" + loud.backtrace());
  // An error field's debug form carries its backtrace.
  EXPECT_EQ(TessaronError::DiskFull(loud).debug(), "DiskFull { cause: " + loud.debug() + " }");
  // The display text never does.
  EXPECT_EQ(TessaronError::DiskFull(loud).display(), "Disk is full. cause=No such file or directory (os error 2)");
  // Copies share the captured backtrace.
  const Error copy = loud;
  // Compares addresses, not text: both objects must return a reference to the same string. Copying
  // an Error thus doesn't duplicate the trace, and a change that returned it by value or stored it
  // per copy would break this line.
  EXPECT_EQ(&copy.backtrace(), &loud.backtrace());
}

}  // namespace
}  // namespace tessaron_error
