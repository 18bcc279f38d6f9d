/*
 * Turns a chunk's hash into a download URL through two lookups: the manifests index gives the
 * manifest id, and the signatures map gives the signature that builds the URL for that id. The
 * index comes in at construction, while the signatures are fetched over the API by a throttled
 * `refresh`. Signing itself fetches nothing and works from what the last refresh left behind. The
 * signatures come from two sources, the target build and the live build of the redistributables
 * application, and a failure of the second still keeps what the first returned.
 */
#include "tessaron/api_client/request_signer.hpp"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "tessaron/api_client/patch_calls.hpp"
#include "tessaron/util/parse_id.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::request_signer");

namespace tessaron::request_signer {
namespace {

using tessaron_error::TessaronError;
namespace debug_text = tessaron_error::debug_text;

// The setting's text as a number, or nothing when it is not one: digits only,
// at most 64 bits.
constexpr std::optional<std::uint64_t> parse_setting(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 gives exactly the 64-bit maximum and passes;
    // a 6 lowers the limit to 1844674407370955160 and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

#ifdef TESSARON_REDISTRIBUTABLES_APPLICATION_ID
// Evaluated while compiling, so a malformed setting stops the build instead of showing up as a
// failed lookup at run time.
static_assert(parse_setting(TESSARON_REDISTRIBUTABLES_APPLICATION_ID).has_value(),
              "TESSARON_REDISTRIBUTABLES_APPLICATION_ID must be a decimal number of at most 64 bits");
constexpr std::uint64_t kRedistributablesApplicationId = *parse_setting(TESSARON_REDISTRIBUTABLES_APPLICATION_ID);
#else
constexpr std::uint64_t kRedistributablesApplicationId = kRedistributablesApplicationIdPlaceholder;
#endif

// `answer` keyed by manifest id, added to `into` only once every id has
// parsed (a later entry replaces an earlier one).
// Throws: `parse_id`'s failure for an id that is not a decimal 64-bit number.
void add_signatures(Signatures& into, api_client::DownloadSignatures answer) {
  // `parse_id` can throw halfway through the answer. Collecting here first matters to
  // `fetch_signatures`, whose failure path merges `fresh` into the live map and must not pick up
  // half an answer.
  Signatures parsed;
  for (auto& [manifest_id, signature] : answer) {
    parsed.insert_or_assign(util::parse_id(manifest_id), std::move(signature));
  }
  for (auto& [id, signature] : parsed) into.insert_or_assign(id, std::move(signature));
}

}  // namespace

std::uint64_t redistributables_application_id() noexcept { return kRedistributablesApplicationId; }

// Compares values, so a build that sets the id to the placeholder number counts as unset too.
bool redistributables_application_id_is_placeholder() noexcept {
  return kRedistributablesApplicationId == kRedistributablesApplicationIdPlaceholder;
}

// A null index becomes an empty one, so the other methods dereference it without a check and
// `sign` then fails for any chunk. Construction makes API calls through `refresh`, which is why it
// runs in the body, after the members it uses are initialised.
RequestSigner::RequestSigner(SharedManifestsIndex manifests_index, TargetBuild target,
                             std::vector<std::string> manifest_label_ids,
                             std::vector<std::string> redistributable_label_ids, std::string platform,
                             api_client::ApiClient api_client)
    : manifests_index_(manifests_index ? std::move(manifests_index) : std::make_shared<const ManifestsIndex>()),
      target_(std::move(target)),
      manifest_label_ids_(std::move(manifest_label_ids)),
      platform_(std::move(platform)),
      redistributable_label_ids_(std::move(redistributable_label_ids)),
      api_client_(std::move(api_client)) {
  try {
    refresh();
  } catch (const tessaron_error::Error&) {
    // Logged by `refresh`; the signer starts with what it has.
  }
}

void RequestSigner::refresh() {
  const Clock::time_point now = api_client_.backoff().timing().now();
  // The first call always passes. Later ones need strictly more than `refresh_interval_` since the
  // last attempt, and a clock that stands still or reads earlier than that attempt also returns
  // here. A skipped refresh returns normally, so returning does not prove that the signatures are
  // new.
  if (last_refresh_attempt_ && !(now > *last_refresh_attempt_ && now - *last_refresh_attempt_ > refresh_interval_)) {
    return;
  }
  // Recorded before the fetch so that a failed attempt uses up the interval as well; otherwise
  // repeated refusals would hit the API without a pause.
  last_refresh_attempt_ = now;
  try {
    fetch_signatures();
  } catch (const tessaron_error::Error& e) {
    TLOG_WARN("Failed to refresh. error={}", e.debug());
    throw;
  }
}

void RequestSigner::refresh_signatures() {
  try {
    refresh();
  } catch (const tessaron_error::Error&) {
    // Logged by `refresh`. The refused chunk is asked for again after its
    // backoff and asks for another refresh then.
  }
}

void RequestSigner::fetch_signatures() {
  Signatures fresh;
  // A failure here leaves `signatures_` untouched, because only the local map has been written so
  // far.
  add_signatures(fresh, api_client::get_signatures(api_client_, target_.application_id, target_.branch_id,
                                                   target_.target_build_id, manifest_label_ids_));
  if (!redistributable_label_ids_.empty()) {
    try {
      // Only a warning: the lookup below still goes out with the placeholder id.
      if (redistributables_application_id_is_placeholder()) {
        TLOG_WARN("[refresh] the redistributables application id is the placeholder {}: no redistributables "
                  "can be found (set TESSARON_REDISTRIBUTABLES_APPLICATION_ID when building)",
                  kRedistributablesApplicationIdPlaceholder);
      }
      const std::string redistributables = std::to_string(redistributables_application_id());
      const std::optional<api_client::Build> live = api_client::get_live_build_with_environment(
          api_client_, redistributables, redistributables, platform_, kRedistributablesLocale);
      // Having no live build is not an error; it just adds no redistributable signatures.
      if (live) {
        add_signatures(fresh, api_client::get_signatures(api_client_, redistributables, redistributables, live->id,
                                                         redistributable_label_ids_));
      }
    } catch (const tessaron_error::Error&) {
      // The target build's fresh signatures replace their older copies; the
      // redistributables keep theirs.
      for (auto& [id, signature] : fresh) signatures_.insert_or_assign(id, std::move(signature));
      // Passed on so that `refresh` logs it and its caller learns that the refresh was incomplete.
      throw;
    }
  }
  // Replaces the whole map, so ids that the answers no longer name drop out, unlike the merge on
  // the failure path.
  signatures_ = std::move(fresh);
  TLOG_DEBUG("[refresh] signatures={}", signatures_.size());
}

// Many chunks can share a manifest, so ids are deduplicated as numbers before being turned into
// text. The result is in text order: "10" comes before "9".
std::set<std::string> RequestSigner::index_manifest_ids() const {
  std::unordered_set<std::uint64_t> ids;
  for (const auto& [hash, manifest_id] : *manifests_index_) ids.insert(manifest_id);
  std::set<std::string> texts;
  for (const std::uint64_t id : ids) texts.insert(std::to_string(id));
  return texts;
}

// The two failures differ in the manifest id they carry: none when the index does not know the
// chunk, the id when the chunk is known but its manifest has no signature.
std::string RequestSigner::sign(const tessaron_parcel::types::ChunkInfoWithParcelIdentifier& chunk) const {
  const manifest::ChunkHash hash = chunk.get_chunk_hash();
  const auto indexed = manifests_index_->find(hash);
  if (indexed == manifests_index_->end()) {
    tessaron_error::raise(
        TessaronError::RequestSigningFailed(manifest::chunk_hash::to_text(hash), std::nullopt, index_manifest_ids()));
  }
  const auto signature = signatures_.find(indexed->second);
  if (signature == signatures_.end()) {
    tessaron_error::raise(TessaronError::RequestSigningFailed(
        manifest::chunk_hash::to_text(hash), std::to_string(indexed->second), index_manifest_ids()));
  }
  return signature->second.download_url(manifest::chunk_hash::to_text(hash));
}

std::string RequestSigner::debug() const {
  std::string signatures = "{";
  for (const auto& [id, signature] : signatures_) {
    if (signatures.size() > 1) signatures += ", ";
    signatures += std::to_string(id) + ": " + tessaron_json::debug_string(signature);
  }
  signatures += "}";
  const std::string last_attempt =
      last_refresh_attempt_ ? "Some(" + std::to_string(last_refresh_attempt_->time_since_epoch().count()) + "ns)"
                            : std::string("None");
  return "RequestSigner { manifests_index: {" + std::to_string(manifests_index_->size()) +
         " chunks}, signatures: " + signatures + ", application_info: TargetBuild { application_id: " +
         debug_text::of(target_.application_id) + ", branch_id: " + debug_text::of(target_.branch_id) +
         ", target_build_id: " + debug_text::of(target_.target_build_id) +
         " }, manifest_label_ids: " + debug_text::of(manifest_label_ids_) + ", platform: " + debug_text::of(platform_) +
         ", redistributable_label_ids: " + debug_text::of(redistributable_label_ids_) +
         ", last_refresh_attempt: " + last_attempt + ", refresh_interval: " +
         std::to_string(refresh_interval_.count()) + "ns, api_client: " + api_client_.debug() + " }";
}

}  // namespace tessaron::request_signer
