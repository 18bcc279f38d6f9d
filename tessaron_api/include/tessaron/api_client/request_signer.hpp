// `RequestSigner`: the download signatures of one patch or repair, and the
// signed URL of each chunk it downloads.
//
// Each signature grants read access to the chunks of one manifest. The
// signer keeps, by manifest id, the signatures of the target build's
// manifests and, when the patch needs redistributables, those of the
// redistributables application's live build; the chunk-to-manifest index,
// built with the target manifest and shared read-only, says which manifest
// (and so which signature) each chunk hash belongs to.
//
// Refresh rule: `refresh` fetches when it has never tried, or when the
// client's monotonic clock (the `RetryTiming` of its backoff) now reads
// strictly more than `kRefreshInterval` (60 s) after the last attempt; else
// it does nothing. An attempt counts from its start, failed or not, so a
// signer asked again and again (say after every 403 of the content server)
// asks the store at most once a minute.
//
// A refresh fetches into a new set and replaces the signatures only when
// every fetch succeeded: a failed refresh never leaves the signer with fewer
// or older signatures than it had. When the target build's signatures
// arrived but the redistributables' did not, the fresh ones replace their
// older copies and every other signature stays as it was.
//
// Thread rule: every member may be called from any thread. The signatures
// are an immutable set that a refresh replaces whole: `sign` takes the
// current set under a short lock and never waits for a refresh, so the
// reader signs on its thread while its copy refreshes on a helper thread.
// Refreshes run one at a time (a second waits for the first, then applies
// the rate rule). The engine makes a signer (which refreshes once) on the
// operation thread and hands copies to the transfer; copying, `debug` and
// `last_refresh_attempt` wait for a refresh in progress on the same signer.
// A refresh watches the interrupt of its client (client.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessaron/api_client/client.hpp"
#include "tessaron/api_client/responses.hpp"
#include "tessaron/manifest/chunk_hash.hpp"
#include "tessaron_parcel/traits.hpp"
#include "tessaron_parcel/types.hpp"
#include "thread_utils/mutex.hpp"

namespace tessaron::request_signer {

// The store's application that publishes redistributables: a service
// identifier of the store, given when the engine is built (the CMake setting
// TESSARON_REDISTRIBUTABLES_APPLICATION_ID). Its decimal text is both the
// application id and the branch id under which the engine asks for the
// redistributables' live build and signatures.
std::uint64_t redistributables_application_id() noexcept;
// What stands in for it in a build made without the setting; the store knows
// no such application, so redistributables are then never found.
inline constexpr std::uint64_t kRedistributablesApplicationIdPlaceholder = 999'999'999'999'999'999;
bool redistributables_application_id_is_placeholder() noexcept;

// The locale of the redistributables' live build.
inline constexpr std::string_view kRedistributablesLocale = "en-US";

// Chunk hashes are BLAKE2b digests, uniform already: their low bits spread a
// hash table.
struct ChunkHashHasher {
  std::size_t operator()(manifest::ChunkHash hash) const noexcept { return static_cast<std::size_t>(hash); }
};

// Chunk hash -> id of the manifest whose signature fetches it.
using ManifestsIndex = std::unordered_map<manifest::ChunkHash, std::uint64_t, ChunkHashHasher>;
using SharedManifestsIndex = std::shared_ptr<const ManifestsIndex>;

// Manifest id -> its signature.
using Signatures = std::map<std::uint64_t, api_client::DownloadSignature>;

// The build whose signatures the signer fetches: the fields of the
// application's record that name it.
struct TargetBuild {
  std::string application_id;
  std::string branch_id;
  std::string target_build_id;
  friend bool operator==(const TargetBuild&, const TargetBuild&) = default;
};

class RequestSigner final : public tessaron_parcel::traits::ChunkRequestSigner {
 public:
  static constexpr std::chrono::seconds kRefreshInterval{60};
  using Clock = api_client::backoff::RetryTiming::Clock;

  // Makes the signer and refreshes it once. After a failed refresh (logged,
  // see `refresh`) the signer starts without those signatures, and every
  // `sign` of their chunks fails. A null index is an empty one.
  // Throws: `Interrupted` only, when the client's interrupt ended the
  // refresh: the operation ends there.
  RequestSigner(SharedManifestsIndex manifests_index, TargetBuild target, std::vector<std::string> manifest_label_ids,
                std::vector<std::string> redistributable_label_ids, std::string platform,
                api_client::ApiClient api_client);

  // The same from the application's record (`ApplicationInfo`), of which it
  // keeps the application, branch and target build ids.
  template <class Record>
    requires requires(const Record& r) {
      TargetBuild{r.application_id, r.branch_id, r.target_build_id};
    }
  RequestSigner(SharedManifestsIndex manifests_index, const Record& application_info,
                std::vector<std::string> manifest_label_ids, std::vector<std::string> redistributable_label_ids,
                std::string platform, api_client::ApiClient api_client)
      : RequestSigner(std::move(manifests_index),
                      TargetBuild{application_info.application_id, application_info.branch_id,
                                  application_info.target_build_id},
                      std::move(manifest_label_ids), std::move(redistributable_label_ids), std::move(platform),
                      std::move(api_client)) {}

  // A copy shares the index and holds its own copies of everything else (the
  // client copied as `ApiClient` copies are: a backoff of its own); the
  // signature set is immutable, so the copy shares it until either
  // refreshes. (No move operations: a move copies.)
  RequestSigner(const RequestSigner& other);
  RequestSigner& operator=(const RequestSigner& other);
  ~RequestSigner() override = default;
  RequestSigner clone() const { return *this; }

  // Fetches the signatures anew when the refresh rule (top of this file)
  // allows it, else returns at once:
  //   1. the target build's, for `manifest_label_ids`;
  //   2. with redistributable label ids only: the live build of the
  //      redistributables application for `platform` and "en-US", and when
  //      there is one, its signatures for those ids (a later answer wins for
  //      a manifest id named twice).
  // A failed fetch is logged at warning level, "Failed to refresh. error="
  // and the failure's debug text, and thrown: the API calls' failures as they
  // come (patch_calls.hpp), or the failure of an answer whose manifest id is
  // not a decimal 64-bit number; `Interrupted` (logged at debug level only)
  // when the client's interrupt ended it. On failure the signatures are as
  // the top of this file says.
  void refresh();

  // The reader's ask after the content server refused a signed URL, on a
  // helper thread of the reader: `refresh` under its rule, its failure
  // already logged and not thrown, so that a store hiccup does not end the
  // transfer; the signatures stay as they were. False when the rule held
  // the fetch back, true when it asked the store (whatever came of it).
  bool refresh_signatures() override;

  // The signed URL of the chunk: the URL of its hash (32 upper-case hex
  // digits) under the signature of its manifest.
  // Throws: `RequestSigningFailed` with the hash text, the manifest id
  // (absent when the hash is not in the index) and every manifest id of the
  // index, when the hash is not in the index or its manifest has no
  // signature.
  std::string sign(const tessaron_parcel::types::ChunkInfoWithParcelIdentifier& chunk) const override;

  // A copy of the current signatures.
  Signatures signatures() const;
  const TargetBuild& target() const noexcept { return target_; }
  std::optional<Clock::time_point> last_refresh_attempt() const;

  // "RequestSigner { manifests_index: ..., signatures: ..., ... }", the fields
  // in declaration order; the index as its size.
  std::string debug() const;

 private:
  using SharedSignatures = std::shared_ptr<const Signatures>;

  // Steps 1 and 2 of `refresh`. Requires: refresh_mu_ held.
  void fetch_signatures() REQUIRES(refresh_mu_);
  // The current set, and its replacement.
  SharedSignatures current_signatures() const EXCLUDES(signatures_mu_);
  void publish(Signatures signatures) EXCLUDES(signatures_mu_);
  // Every manifest id of the index, in decimal: the context of a failed `sign`.
  std::set<std::string> index_manifest_ids() const;

  // Constant after construction; the index is shared by copies.
  SharedManifestsIndex manifests_index_;
  TargetBuild target_;
  std::vector<std::string> manifest_label_ids_;
  std::string platform_;
  std::vector<std::string> redistributable_label_ids_;
  std::chrono::nanoseconds refresh_interval_ = kRefreshInterval;

  // Held for a whole refresh (and to copy the members it guards); taken
  // before signatures_mu_ when both are.
  mutable thread_utils::Mutex refresh_mu_;
  std::optional<Clock::time_point> last_refresh_attempt_ GUARDED_BY(refresh_mu_);
  api_client::ApiClient api_client_ GUARDED_BY(refresh_mu_);

  // Held only to read or swap the pointer.
  mutable thread_utils::Mutex signatures_mu_;
  SharedSignatures signatures_ GUARDED_BY(signatures_mu_);  // never null
};

}  // namespace tessaron::request_signer
