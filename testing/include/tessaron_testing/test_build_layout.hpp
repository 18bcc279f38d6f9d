// Where a published test build lies on disk, and at which URL paths a server
// hands it to the engine.
//
// A publish (test_build.hpp) writes into one output directory OUT, shared by
// every build and application published there:
//
//   OUT/content/                 the content server's document root
//     apps/APP/blocks/HASH       one chunk: a single zstd frame of its bytes,
//                                named by the 32 upper-case hex digits of the
//                                16-byte BLAKE2b of the uncompressed bytes;
//                                shared by every build of APP
//     apps/APP/builds/BUILD/manifests/MANIFEST_ID/metadata/MANIFEST
//                                the manifest as plain compact JSON text
//   OUT/store/                   the store API's answers, one file per GET path
//     applications/APP/branches/BRANCH/builds/BUILD
//                                the build record (JSON)
//     applications/APP/branches/BRANCH/builds/live
//                                the live build of the branch: the last build
//                                published with `live` set
//     applications/APP/download-signatures/BUILD
//                                the signature answer for every manifest of
//                                BUILD: {"MANIFEST_ID": {"expires": N,
//                                "signature": "...", "endpoint": "..."}, ...}
//
// Serving it:
// - Content: a static server whose root is OUT/content answers the engine's
//   chunk and manifest requests as they are: the engine asks for
//   ENDPOINT + "/apps/APP/blocks/HASH?user_id=...&expires=...&signature=...
//   &manifest_id=...&branch_id=..." and ENDPOINT + "/apps/APP/builds/BUILD/
//   manifests/MANIFEST_ID/metadata/MANIFEST?" + the same five pairs, and a
//   static server ignores the query. For nginx: `root OUT/content;` in the
//   server block, nothing else. ENDPOINT is the server's base URL, with any
//   path prefix the server strips.
// - Store: GET ENDPOINT/applications/APP/branches/BRANCH/builds/BUILD and
//   .../builds/live (whatever the platform and locale query) are the files
//   above. POST ENDPOINT/applications/APP/download-signatures?branch_id=BRANCH
//   &build_id=BUILD with {"manifest_label_ids": [...]} answers the entries of
//   the signature file whose manifests carry one of the asked labels (the
//   build record maps each manifest id to its label id). The signature files
//   hold `kContentEndpointPlaceholder` as "endpoint" unless the publish was
//   given the content server's URL: a server replaces it with its own URL
//   (a plain text replacement in the file) before answering.
// - Signatures are checkable: `download_signature` below, a keyed BLAKE2b
//   that Python's hashlib reproduces. A server may refuse a chunk or manifest
//   request whose `signature` is not the one for its `manifest_id` and
//   `expires`, or whose `expires` has passed.
//
// Every path component below is an identifier that `check_id` accepts, so no
// path leaves OUT and no URL needs escaping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tessaron_testing {

inline constexpr std::string_view kContentDir = "content";
inline constexpr std::string_view kStoreDir = "store";

// What the signature answers name as the content server until a server puts
// its own base URL in its place.
inline constexpr std::string_view kContentEndpointPlaceholder = "@CONTENT_ENDPOINT@";

// The key builds are signed with unless their publish is given another; the
// fake store (fake_store.hpp) checks signatures with it by default.
inline constexpr std::string_view kTestSigningSecret = "tessaron-test-build-secret";

// The name of a chunk: the 16-byte BLAKE2b (unkeyed) of its uncompressed
// bytes, as 32 upper-case hex digits in digest byte order.
std::string chunk_hash_text(std::span<const std::byte> bytes);
std::string chunk_hash_text(std::string_view bytes);

// The signature the test store hands out for one manifest: the standard
// base64 (with padding) of the 16-byte BLAKE2b keyed with `secret` over
// APP "\n" BRANCH "\n" MANIFEST_ID "\n" EXPIRES (decimal). In Python:
//   base64.b64encode(hashlib.blake2b(msg, key=secret, digest_size=16).digest())
// Requires: `secret` is 1 to 64 bytes (throws std::invalid_argument otherwise).
std::string download_signature(std::string_view secret, std::string_view application_id,
                               std::string_view branch_id, std::string_view manifest_id,
                               std::int32_t expires);

// Throws std::invalid_argument naming `what` and `id` unless `id` is 1 to 64
// characters of [A-Za-z0-9._-] and not "." or "..": what every application,
// branch, build, manifest and label id must be to become a path component
// and an unescaped URL segment.
void check_id(std::string_view what, std::string_view id);

// URL paths, to be appended to a server's base URL (each begins with "/").
std::string block_url_path(std::string_view application_id, std::string_view hash);
std::string manifest_url_path(std::string_view application_id, std::string_view build_id,
                              std::string_view manifest_id);
std::string build_url_path(std::string_view application_id, std::string_view branch_id,
                           std::string_view build_id);
std::string live_build_url_path(std::string_view application_id, std::string_view branch_id);
std::string signatures_url_path(std::string_view application_id);

// Files under OUT.
std::filesystem::path block_file(const std::filesystem::path& out, std::string_view application_id,
                                 std::string_view hash);
std::filesystem::path manifest_file(const std::filesystem::path& out, std::string_view application_id,
                                    std::string_view build_id, std::string_view manifest_id);
std::filesystem::path build_file(const std::filesystem::path& out, std::string_view application_id,
                                 std::string_view branch_id, std::string_view build_id);
std::filesystem::path live_build_file(const std::filesystem::path& out, std::string_view application_id,
                                      std::string_view branch_id);
std::filesystem::path signatures_file(const std::filesystem::path& out, std::string_view application_id,
                                      std::string_view build_id);

}  // namespace tessaron_testing
