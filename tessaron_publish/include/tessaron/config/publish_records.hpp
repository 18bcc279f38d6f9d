// The records that the build-publishing calls of the store's web API
// exchange (builds.hpp, uploads.hpp): what `create_build` and `create_files`
// send, and what they read back.
//
// Request records (written only):
//   ManifestInput    {"label": "...", "platforms": [...], "locales": [...],
//                     "redistributables": [...]}: always all four keys, in
//                     this order, lists in their order (an empty one as []).
//                     It refers to the texts of the `ManifestConfig` it was
//                     made from, unchanged (no copy, check or sorting), and
//                     must not outlive it.
//   CreateFileInput  {"id": "<32 upper-case hex digits>", "md5_hash": "..."}:
//                     "md5_hash" only when there is one (never null); the id
//                     1 is "00000000000000000000000000000001". The md5 text is
//                     the caller's, referred to, sent unchanged.
// Writing fails only for text that is not UTF-8 (the JSON writer's failure).
//
// Answer records (read by the JSON layer's record rules: members in any
// order, unknown keys skipped, a key twice fails, the first missing required
// key fails, null only where a value may be absent; also the array form of
// the fields in the order below):
//   CreateBuildData  build (Build) required; manifest_uploads required
//   ManifestUpload   id required; label (ManifestLabel) required; url
//                     required; redistributable_label_ids: [] when absent,
//                     null fails
//   FileUpload       id: a JSON string holding a hexadecimal number (either
//                     case, leading zeros allowed) that fits in 128 bits,
//                     otherwise "illegal chunk hash value: <text>"; url
//                     required
//
// Thread rule: plain values.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tessaron/api_client/responses.hpp"
#include "tessaron/manifest/chunk_hash.hpp"
#include "tessaron_json/codec.hpp"
#include "tessaron_json/uint128.hpp"

namespace tessaron::config {
struct ManifestConfig;
}  // namespace tessaron::config

namespace tessaron::api_client::responses {

// The 128-bit id under which a file of a build is announced.
using FileId = tessaron_json::uint128;

struct ManifestInput {
  std::string_view label;
  std::span<const std::string> platforms;
  std::span<const std::string> locales;
  std::span<const std::string> redistributables;

  ManifestInput() = default;
  // Refers to the four fields of `config` as they stand.
  explicit ManifestInput(const tessaron::config::ManifestConfig& config);
};

struct CreateFileInput {
  FileId id = 0;
  std::optional<std::string_view> md5_hash;
};

struct ManifestUpload {
  std::string id;
  ManifestLabel label;
  std::string url;
  std::vector<std::string> redistributable_label_ids;
  friend bool operator==(const ManifestUpload&, const ManifestUpload&) = default;
};

struct CreateBuildData {
  Build build;
  std::vector<ManifestUpload> manifest_uploads;
  friend bool operator==(const CreateBuildData&, const CreateBuildData&) = default;
};

struct FileUpload {
  FileId id = 0;
  std::string url;
  friend bool operator==(const FileUpload&, const FileUpload&) = default;
};

}  // namespace tessaron::api_client::responses

namespace tessaron::api_client {
using responses::CreateBuildData;
using responses::CreateFileInput;
using responses::FileId;
using responses::FileUpload;
using responses::ManifestInput;
using responses::ManifestUpload;
}  // namespace tessaron::api_client

// The request records are written, never read.
template <>
struct tessaron_json::Codec<tessaron::api_client::responses::ManifestInput> {
  static void write(Writer& w, const tessaron::api_client::responses::ManifestInput& value);
  static std::string debug(const tessaron::api_client::responses::ManifestInput& value);
};

template <>
struct tessaron_json::Codec<tessaron::api_client::responses::CreateFileInput> {
  static void write(Writer& w, const tessaron::api_client::responses::CreateFileInput& value);
  static std::string debug(const tessaron::api_client::responses::CreateFileInput& value);
};

template <>
struct tessaron_json::Record<tessaron::api_client::responses::ManifestUpload> {
  using T = tessaron::api_client::responses::ManifestUpload;
  static constexpr std::string_view name = "ManifestUpload";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("label", &T::label), required("url", &T::url),
                      defaulted("redistributable_label_ids", &T::redistributable_label_ids));
};

template <>
struct tessaron_json::Record<tessaron::api_client::responses::CreateBuildData> {
  using T = tessaron::api_client::responses::CreateBuildData;
  static constexpr std::string_view name = "CreateBuildData";
  static constexpr auto fields =
      std::make_tuple(required("build", &T::build), required("manifest_uploads", &T::manifest_uploads));
};

template <>
struct tessaron_json::Record<tessaron::api_client::responses::FileUpload> {
  using T = tessaron::api_client::responses::FileUpload;
  static constexpr std::string_view name = "FileUpload";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id, tessaron::manifest::chunk_hash::Codec{}), required("url", &T::url));
};
