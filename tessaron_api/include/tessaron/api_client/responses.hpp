// The records of the store's web-API answers, and the signed chunk URL.
//
// Reading: every record below but `DownloadSignature` is read by the JSON
// layer, from a whole text (`tessaron_json::from_str<Build>(text)`) or from an
// answer's body (`response.json<Build>()`, tessaron_http/response.hpp); both
// follow the same rules: the value must be one object (whitespace around it,
// nothing else); keys are compared exactly; unknown keys are skipped with
// their values; a defined key twice fails ("duplicate field `k`"); the first
// missing required key in declaration order fails ("missing field `k`");
// null is a value only for the optional fields; a default applies only to an
// absent key; identifiers are JSON strings, never numbers. Top-level lists
// (`std::vector<Build>`, `std::vector<Branch>`, `std::vector<ManifestLabel>`)
// and the signature answer (`DownloadSignatureResponses`) read by the same
// rules. A failed read gives no record. Failures end " at line L column C".
//
// Fields (key, presence when absent, null):
//   Build             id required; source_build_id optional; application_id
//                     default ""; manifests required; status required;
//                     created_at default ""; creation_branch default (the empty
//                     Branch); version optional
//   ManifestMetadata  id required; label required; platforms default [];
//                     locales default []
//   ManifestLabel     id required; name default ""; application_id required
//   Branch            id required; name required; live_build_id optional;
//                     created_at default ""
//   APIError          code (u64) required; message required
//   DownloadSignatureResponse  expires (i32) required; signature required;
//                     endpoint required
// Debug text: "Build { id: \"1\", ... }", fields in declaration order.
//
// Thread rule: plain values; `download_url` only reads its signature.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tessaron/api_client/enums.hpp"
#include "tessaron_json/codec.hpp"

namespace tessaron::api_client::responses {

using enums::BuildStatus;

struct Branch {
  std::string id;
  std::string name;
  std::optional<std::string> live_build_id;
  std::string created_at;
  friend bool operator==(const Branch&, const Branch&) = default;
};

struct ManifestLabel {
  std::string id;
  std::string name;
  std::string application_id;
  friend bool operator==(const ManifestLabel&, const ManifestLabel&) = default;
};

struct ManifestMetadata {
  std::string id;
  ManifestLabel label;
  std::vector<std::string> platforms;
  std::vector<std::string> locales;
  friend bool operator==(const ManifestMetadata&, const ManifestMetadata&) = default;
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

  bool is_ready() const noexcept { return status == BuildStatus::Ready; }
  bool is_invalid() const noexcept { return status == BuildStatus::Invalid; }
  friend bool operator==(const Build&, const Build&) = default;
};

// The body the store sends with a failed request.
struct APIError {
  std::uint64_t code = 0;
  std::string message;
  friend bool operator==(const APIError&, const APIError&) = default;
};

// One value of the download-signature answer.
struct DownloadSignatureResponse {
  std::int32_t expires = 0;
  std::string signature;
  std::string endpoint;
  friend bool operator==(const DownloadSignatureResponse&, const DownloadSignatureResponse&) = default;
};

// The download-signature answer: manifest id -> its signature.
using DownloadSignatureResponses = std::map<std::string, DownloadSignatureResponse>;

// Signed read access to the content of one manifest, as the engine keeps it
// (built from an answer entry, never read from JSON).
struct DownloadSignature {
  std::string user_id;
  std::string application_id;
  std::string manifest_id;
  std::string branch_id;
  std::int32_t expires = 0;
  std::string signature;
  std::string endpoint;

  // The signed URL of chunk `hash` (32 upper-case hex digits) on the content
  // server: endpoint "/apps/" application_id "/blocks/" hash "?" and the
  // signed query (below) with this signature's user id. The endpoint, the
  // application id and the hash go in as they are; nothing is added or
  // removed at the joins (an endpoint ending in "/" gives "//apps/").
  std::string download_url(std::string_view hash) const;

  // Appends the signed query: "user_id=" U "&expires=" E "&signature=" S
  // "&manifest_id=" M "&branch_id=" B, each value form-encoded (expires in
  // decimal, "-" when negative); `user_id` is given since the manifest
  // download signs with the client's user id rather than this one.
  void append_signed_query(std::string& out, std::string_view user_id) const;

  friend bool operator==(const DownloadSignature&, const DownloadSignature&) = default;
};

}  // namespace tessaron::api_client::responses

namespace tessaron::api_client {
using responses::APIError;
using responses::Branch;
using responses::Build;
using responses::DownloadSignature;
using responses::DownloadSignatureResponse;
using responses::DownloadSignatureResponses;
using responses::ManifestLabel;
using responses::ManifestMetadata;
}  // namespace tessaron::api_client

template <>
struct tessaron_json::Record<tessaron::api_client::responses::Branch> {
  using T = tessaron::api_client::responses::Branch;
  static constexpr std::string_view name = "Branch";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("name", &T::name),
                      optional("live_build_id", &T::live_build_id), defaulted("created_at", &T::created_at));
};

template <>
struct tessaron_json::Record<tessaron::api_client::responses::ManifestLabel> {
  using T = tessaron::api_client::responses::ManifestLabel;
  static constexpr std::string_view name = "ManifestLabel";
  static constexpr auto fields = std::make_tuple(required("id", &T::id), defaulted("name", &T::name),
                                                 required("application_id", &T::application_id));
};

template <>
struct tessaron_json::Record<tessaron::api_client::responses::ManifestMetadata> {
  using T = tessaron::api_client::responses::ManifestMetadata;
  static constexpr std::string_view name = "ManifestMetadata";
  static constexpr auto fields = std::make_tuple(required("id", &T::id), required("label", &T::label),
                                                 defaulted("platforms", &T::platforms),
                                                 defaulted("locales", &T::locales));
};

template <>
struct tessaron_json::Record<tessaron::api_client::responses::Build> {
  using T = tessaron::api_client::responses::Build;
  static constexpr std::string_view name = "Build";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), optional("source_build_id", &T::source_build_id),
      defaulted("application_id", &T::application_id), required("manifests", &T::manifests),
      required("status", &T::status), defaulted("created_at", &T::created_at),
      defaulted("creation_branch", &T::creation_branch), optional("version", &T::version));
};

template <>
struct tessaron_json::Record<tessaron::api_client::responses::APIError> {
  using T = tessaron::api_client::responses::APIError;
  static constexpr std::string_view name = "APIError";
  static constexpr auto fields = std::make_tuple(required("code", &T::code), required("message", &T::message));
};

template <>
struct tessaron_json::Record<tessaron::api_client::responses::DownloadSignatureResponse> {
  using T = tessaron::api_client::responses::DownloadSignatureResponse;
  static constexpr std::string_view name = "DownloadSignatureResponse";
  static constexpr auto fields = std::make_tuple(required("expires", &T::expires),
                                                 required("signature", &T::signature),
                                                 required("endpoint", &T::endpoint));
};

// For the debug text (and tests); the engine never reads or writes one as JSON.
template <>
struct tessaron_json::Record<tessaron::api_client::responses::DownloadSignature> {
  using T = tessaron::api_client::responses::DownloadSignature;
  static constexpr std::string_view name = "DownloadSignature";
  static constexpr auto fields = std::make_tuple(
      required("user_id", &T::user_id), required("application_id", &T::application_id),
      required("manifest_id", &T::manifest_id), required("branch_id", &T::branch_id),
      required("expires", &T::expires), required("signature", &T::signature), required("endpoint", &T::endpoint));
};
