// The one table of the kinds of `TessaronError` (error.hpp), from which the
// `Kind` enumeration, the kind count, the table of names, codes and message
// templates, and the factories are all made.
//
// One row per kind, in table order (the order of `Kind`):
//   KIND(Name, code, "message template", FIELD(type, name) ...)
// - code: pinned; the host and its crash reports rely on it, so never change
//   or reuse one.
// - message template: {field} is the field's display form, {field:debug} its
//   debug form; everything else is literal.
// - FIELD: each field in order, with the C++ type of its factory parameter and
//   value; a kind without fields leaves the last argument empty.
//
// Use: define KIND and FIELD as macros of your own and expand
// TESSARON_ERROR_KINDS(KIND, FIELD).
#pragma once

// clang-format off
#define TESSARON_ERROR_KINDS(KIND, FIELD) \
  KIND(ApplicationNotFound, 101, "Application not found. application_id={application_id} branch_id={branch_id} action={action}", FIELD(std::string, application_id) FIELD(std::string, branch_id) FIELD(std::string, action)) \
  KIND(BuildNotFound, 2029, "Build not found. build_id={build_id}", FIELD(std::string, build_id)) \
  KIND(BranchNotFound, 2068, "Branch not found", ) \
  KIND(RedistributableNotFound, 2079, "Redistributable not found", ) \
  KIND(ApiError, 2069, "API Error. code={code} message={message} url={url}", FIELD(std::uint64_t, code) FIELD(std::string, message) FIELD(std::string, url)) \
  KIND(BadResponse, 2070, "Bad Response. status_code={status_code} text={text} url={url}", FIELD(std::uint16_t, status_code) FIELD(std::string, text) FIELD(std::string, url)) \
  KIND(LiveBuildForEnvironmentNotFound, 2030, "Live build not found", ) \
  KIND(ManifestsForEnvironmentNotFound, 2031, "Manifests for environment not found", ) \
  KIND(NoManifests, 2065, "There were no manifests to patch", ) \
  KIND(ManifestNotFound, 2032, "Manifest not found. manifest_id={manifest_id}", FIELD(std::string, manifest_id)) \
  KIND(ManifestReadFailed, 2084, "Manifest read failed. path={path} cause={cause:debug}", FIELD(std::string, path) FIELD(Error, cause)) \
  KIND(FileNotFound, 2081, "File not found. cause={cause}", FIELD(Error, cause)) \
  KIND(ManifestGetFailed, 2033, "Failed to get manifests. cause={cause}", FIELD(Error, cause)) \
  KIND(DiskNotUsable, 2021, "Disk not usable. cause={cause}", FIELD(Error, cause)) \
  KIND(DiskSpaceQueryFailed, 2057, "Disk space query failed", ) \
  KIND(DiskFull, 2080, "Disk is full. cause={cause}", FIELD(Error, cause)) \
  KIND(InvalidDrive, 2078, "Invalid drive. path={path} inner={inner:debug}", FIELD(std::string, path) FIELD(Error, inner)) \
  KIND(DiskSpaceLow, 2022, "Disk is low. required={required} available={available} total={total}", FIELD(ByteSize, required) FIELD(ByteSize, available) FIELD(ByteSize, total)) \
  KIND(DiskPermissionDenied, 2023, "Permission denied. path={path}", FIELD(std::string, path)) \
  KIND(DiskPreparationFailed, 2054, "Disk preparation failed. inner={inner}", FIELD(Error, inner)) \
  KIND(DiskQueryFailed, 2002, "Disk query failed. inner={inner}", FIELD(std::string, inner)) \
  KIND(FileCreationFailed, 2001, "Failed to create file", ) \
  KIND(ManifestCreateFailed, 2044, "Failed to create manifest", FIELD(std::string, inner)) \
  KIND(ApplicationLoadFailed, 2034, "Application load failed. path={path} error={error}", FIELD(std::string, path) FIELD(Error, error)) \
  KIND(MaxRepairAttemptsExceeded, 2005, "Max repair attempts exceeded.", ) \
  KIND(SignatureRequestFailed, 2038, "Signature request failed.", ) \
  KIND(MessageSerializationFailed, 2039, "Failed to serialize message", FIELD(std::string, message) FIELD(std::string, error)) \
  KIND(ErrorSerializationFailed, 2007, "Failed to serialize error", ) \
  KIND(DownloaderInitializationFailed, 2035, "Failed to initialize downloader", ) \
  KIND(FileWriterInitializationFailed, 2037, "Failed to initialize file writer", ) \
  KIND(UploaderInitializationFailed, 2048, "Failed to initialize uploader", ) \
  KIND(AsyncRuntimeFailed, 2040, "The asynchronous I/O runtime failed.", ) \
  KIND(DecompressionFailed, 2041, "Failed to decompress", ) \
  KIND(CompressionFailed, 2042, "Failed to compress", ) \
  KIND(InvalidUrl, 2043, "Invalid url. url={url}", FIELD(std::string, url)) \
  KIND(RequestSigningFailed, 2020, "Failed to sign request", FIELD(std::string, hash) FIELD(std::optional<std::string>, manifest_id) FIELD(std::set<std::string>, manifest_ids)) \
  KIND(DeserializationFailed, 2047, "Failed to deserialization url. inner={inner} message={message}", FIELD(std::string, inner) FIELD(std::string, message)) \
  KIND(AppSendFailed, 2016, "Failed to send to tessaron app.", ) \
  KIND(ChunkWriteFailed, 2045, "Failed to write chunk.", ) \
  KIND(ChunkReadFailed, 2046, "Failed to read chunk.", ) \
  KIND(UntrackedFile, 2060, "Attempted to write or commit ranges to an un-tracked file.", ) \
  KIND(UninstallFailed, 2024, "Uninstall failed. application_id={application_id:debug} branch_id={branch_id:debug} inner={inner:debug}", FIELD(std::string, application_id) FIELD(std::string, branch_id) FIELD(Error, inner)) \
  KIND(ApplicationInfoSaveFailed, 2049, "Application info save failed. inner={inner}", FIELD(std::string, inner)) \
  KIND(PostInstallFailed, 2025, "Failed to run post install scripts. inner={inner}, name={name}", FIELD(Error, inner) FIELD(std::string, name)) \
  KIND(PostInstallCancelled, 2066, "Post install script was cancelled. name={name}", FIELD(std::string, name)) \
  KIND(ExecutableFailed, 2083, "Executable failed. name={name} executable={executable} arguments={arguments:debug} expected_codes={expected_codes:debug} actual_code={actual_code}", FIELD(std::string, name) FIELD(std::string, executable) FIELD(std::vector<std::string>, arguments) FIELD(std::vector<std::int32_t>, expected_codes) FIELD(std::int32_t, actual_code)) \
  KIND(RedistributableInstallFailed, 2026, "Failed to install redistributables. inner={inner}", FIELD(std::string, inner)) \
  KIND(GetRedistributablesFailed, 2027, "Could not get redistributables. inner={inner}", FIELD(std::string, inner)) \
  KIND(VerifierFailed, 2028, "Verifier failed. inner={inner}", FIELD(std::string, inner)) \
  KIND(ThreadPanic, 2051, "Thread panic. name={name} inner={inner}", FIELD(std::string, inner) FIELD(std::string, name)) \
  KIND(BadRegex, 2052, "Invalid regex. inner={inner:debug}", FIELD(std::string, inner)) \
  KIND(DownloadClientExited, 2053, "Download client exited early", ) \
  KIND(Interrupted, 2055, "Interrupted.", ) \
  KIND(MaxRequestRetriesExceeded, 2058, "Max request retries exceeded. last_error={last_error:debug}", FIELD(std::optional<Error>, last_error)) \
  KIND(ElevatedRegistryKeySetFailed, 2059, "Failed to set registry keys. status={status:debug}", FIELD(std::optional<std::int32_t>, status)) \
  KIND(CredentialsNotFound, 2061, "No credentials found. Run `login` before proceeding.", ) \
  KIND(AuthenticationFailed, 2063, "Authentication failed", ) \
  KIND(IoPermissionError, 2064, "IoPermissionError. cause={cause:debug}", FIELD(Error, cause)) \
  KIND(FileNameTooLong, 2072, "File name is too long. name={name:debug}", FIELD(std::string, name)) \
  KIND(UnknownParcelId, 2067, "Unknown parcel id ({parcel_id}).", FIELD(std::uint64_t, parcel_id)) \
  KIND(NotInstalled, 2074, "Not installed.", ) \
  KIND(LaunchOptionExecutableNotFound, 2071, "Launch option executable not found. executable={executable}", FIELD(std::string, executable)) \
  KIND(NoManifestsToMerge, 2075, "No manifests to merge.", ) \
  KIND(NotDirectory, 2077, "Path not a directory. Path={path}", FIELD(std::string, path)) \
  KIND(ApplicationLockFailed, 2076, "Application lock failed. Tessaron is already performing an operation on this application.", ) \
  KIND(PatchingDisabled, 2082, "Application does not support patching.", ) \
  KIND(InstallDirNotConfigured, 2085, "install_dir is not set.", ) \
  KIND(LocalRootNotRelative, 2086, "local_root must be relative. local_root={local_root}", FIELD(std::string, local_root)) \
  KIND(NoParentForPath, 2087, "No parent for path. local_path={local_path}", FIELD(std::string, local_path)) \
  KIND(PrefixShouldMatch, 2088, "Prefix should match. local_file_path={local_file_path}", FIELD(std::string, local_file_path)) \
  KIND(PlatformNotConfigured, 2089, "You must specify at least one platform", ) \
  KIND(InvalidManifestConfig, 2090, "Invalid manifest config. {cause}", FIELD(Error, cause)) \
  KIND(LaunchOptionsAndLaunchCommandsConfigured, 2091, "Invalid launch options. Both launch_options and launch_commands are specified. Only specify launch_options. launch_commands is deprecated.", ) \
  KIND(LaunchOptionsNotConfigured, 2092, "No launch_options are set for the application. You must set at least one.", ) \
  KIND(DuplicateManifestLabelName, 2093, "Duplicate manifest label name. name={name}", FIELD(std::string, name)) \
  KIND(InvalidFileMapping, 2094, "Invalid file mapping. {cause}", FIELD(Error, cause)) \
  KIND(LocalRootNotConfigured, 2095, "Missing field local_root", ) \
  KIND(InvalidLaunchOptions, 2096, "Invalid launch options. {cause}", FIELD(Error, cause)) \
  KIND(LaunchOptionsNotUniquePerPlatform, 2097, "Launch options must have unique names per platform. {option} is a duplicate on platform {platform}.", FIELD(std::string, option) FIELD(std::string, platform)) \
  KIND(InvalidInstallScripts, 2098, "Invalid install scripts. {cause}", FIELD(Error, cause)) \
  KIND(InstallScriptsAndPostInstallScriptsConfigured, 2099, "You cannot specify both install_scripts and post_install_scripts. Just specify install_scripts.", ) \
  KIND(InvalidFilePropertyAttributes, 2100, "Invalid file property attributes. Invalid attribute={invalid:debug}. Valid attributes={valid:debug}", FIELD(std::vector<std::string>, valid) FIELD(std::string, invalid)) \
  KIND(JsonDeserializationFailed, 2101, "JSON deserialization failed. error={cause:debug}", FIELD(Error, cause)) \
  KIND(InvalidPlatform, 2102, "Invalid platform. platform={platform} valid_platforms={valid_platforms:debug}", FIELD(std::string, platform) FIELD(std::vector<std::string>, valid_platforms)) \
  KIND(InvalidLocale, 2103, "Invalid locale. locale={locale} valid_locales={valid_locales:debug}", FIELD(std::string, locale) FIELD(std::vector<std::string>, valid_locales)) \
  KIND(DuplicatePlatformInRoot, 2104, "Duplicate platform in root. platform={platform}. Consider using multiple roots.", FIELD(std::string, platform)) \
  KIND(PathMustStartWithReplacement, 2105, "Invalid path. Path must start with a path replacement. path={path}. Valid path replacements: {valid_replacements:debug}", FIELD(std::string, path) FIELD(std::vector<std::string>, valid_replacements)) \
  KIND(PathContainsWildcard, 2106, "Paths cannot contain * or **. path={path}", FIELD(std::string, path)) \
  KIND(PathNotFound, 2107, "Path does not exist. path={path}", FIELD(std::string, path)) \
  KIND(PathIsRoot, 2108, "Path is root. path={path}", FIELD(std::string, path)) \
  KIND(HttpServerFailedToStart, 2109, "Failed to start http server.", ) \
  KIND(IncomingMessageFailed, 2110, "Failed to receive incoming message.", ) \
  KIND(HeaderCreateFailed, 2111, "Failed to create header.", ) \
  KIND(CallbackIncomplete, 2112, "Callback incomplete. Corvane may be having API issues.", ) \
  KIND(StateMismatch, 2113, "State does not match, something fishy is going on!", ) \
  KIND(AccessTokenFetchFailed, 2114, "Failed to get access token.", ) \
  KIND(NoIcon, 2115, "No icon.", ) \
  KIND(ManifestPutFailed, 2116, "Error putting manifest! status_code={status_code} url={url}.", FIELD(std::uint16_t, status_code) FIELD(std::string, url)) \
  KIND(UnknownError, 9001, "Unknown error", )
// clang-format on
