/*
 * Turns a chunk into a download URL by two lookups: the manifests index gives the chunk's manifest
 * id, and the signature held for that id builds the URL. The constructor asks the store for
 * signatures once, and `refresh_signatures` asks again later, limited by the refresh interval.
 * Signatures live in an immutable map behind a shared pointer, so `sign` works on one snapshot
 * while a refresh prepares the next. `refresh_mu_` covers the attempt time and the API client,
 * `signatures_mu_` only the pointer. Code that needs both takes `refresh_mu_` first.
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
#include "thread_utils/mutex.hpp"

TESSARON_LOG_TARGET("tessaron::request_signer");

namespace tessaron::request_signer {
namespace {

using tessaron_error::TessaronError;
namespace debug_text = tessaron_error::debug_text;

// The setting's text as a number, or nothing when it is not one: digits only,
// at most 64 bits.
constexpr std::optional<std::uint64_t> parse_setting(std::string_view text) {
  // Without this test an empty setting would skip the loop and come out as 0.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 passes and gives UINT64_MAX, while digit 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

#ifdef TESSARON_REDISTRIBUTABLES_APPLICATION_ID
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
  Signatures parsed;
  for (auto& [manifest_id, signature] : answer) {
    parsed.insert_or_assign(util::parse_id(manifest_id), std::move(signature));
  }
  // No id is parsed from here on, so a bad id leaves `into` as it was. `fetch_signatures` relies
  // on this when it merges `fresh` after a failure.
  for (auto& [id, signature] : parsed) into.insert_or_assign(id, std::move(signature));
}

}  // namespace

std::uint64_t redistributables_application_id() noexcept { return kRedistributablesApplicationId; }

// Compares values, so a build that sets the placeholder's own number counts as a placeholder too.
bool redistributables_application_id_is_placeholder() noexcept {
  return kRedistributablesApplicationId == kRedistributablesApplicationIdPlaceholder;
}

// A null index becomes an empty one and the signatures start as an empty map, so the other methods
// dereference both pointers without a test. The first refresh runs in the body, once the members
// it uses exist; with no earlier attempt recorded, the interval cannot hold it back.
RequestSigner::RequestSigner(SharedManifestsIndex manifests_index, TargetBuild target,
                             std::vector<std::string> manifest_label_ids,
                             std::vector<std::string> redistributable_label_ids, std::string platform,
                             api_client::ApiClient api_client)
    : manifests_index_(manifests_index ? std::move(manifests_index) : std::make_shared<const ManifestsIndex>()),
      target_(std::move(target)),
      manifest_label_ids_(std::move(manifest_label_ids)),
      platform_(std::move(platform)),
      redistributable_label_ids_(std::move(redistributable_label_ids)),
      api_client_(std::move(api_client)),
      signatures_(std::make_shared<const Signatures>()) {
  try {
    refresh();
  } catch (const tessaron_error::Error& e) {
    // A pause or cancel ends the operation here; any other failure was
    // logged by `refresh`, and the signer starts with what it has.
    if (tessaron_error::is_interrupted(e)) throw;
  }
}

RequestSigner::RequestSigner(const RequestSigner& other)
    : manifests_index_(other.manifests_index_),
      target_(other.target_),
      manifest_label_ids_(other.manifest_label_ids_),
      platform_(other.platform_),
      redistributable_label_ids_(other.redistributable_label_ids_),
      refresh_interval_(other.refresh_interval_),
      // The object being made is seen by no other thread: its own lock is
      // not needed (the analysis cannot tell).
      api_client_([&]() NO_THREAD_SAFETY_ANALYSIS {
        // Client and attempt time are read under one lock, so they belong together; the wait lasts
        // as long as a refresh running in `other`. `last_refresh_attempt_` must be declared before
        // `api_client_`, or its own later initialization would wipe the value set here.
        const thread_utils::MutexLock lock(other.refresh_mu_);
        last_refresh_attempt_ = other.last_refresh_attempt_;
        return other.api_client_;
      }()),
      signatures_(other.current_signatures()) {}

// `copy` is this call's own: nobody else can hold its locks (the analysis
// cannot tell).
RequestSigner& RequestSigner::operator=(const RequestSigner& other) NO_THREAD_SAFETY_ANALYSIS {
  if (this == &other) return *this;
  // Copying first means the locks of `other` are released before this object's are taken. Two
  // threads running a = b and b = a therefore never hold one signer's lock while waiting for the
  // other's.
  RequestSigner copy(other);
  const thread_utils::MutexLock refresh_lock(refresh_mu_);
  const thread_utils::MutexLock signatures_lock(signatures_mu_);
  manifests_index_ = std::move(copy.manifests_index_);
  target_ = std::move(copy.target_);
  manifest_label_ids_ = std::move(copy.manifest_label_ids_);
  platform_ = std::move(copy.platform_);
  redistributable_label_ids_ = std::move(copy.redistributable_label_ids_);
  refresh_interval_ = copy.refresh_interval_;
  last_refresh_attempt_ = copy.last_refresh_attempt_;
  api_client_ = std::move(copy.api_client_);
  signatures_ = std::move(copy.signatures_);
  return *this;
}

// The lock covers only the pointer copy. The map behind it is const and stays alive as long as the
// caller keeps the result, even if `publish` swaps in a new one meanwhile.
RequestSigner::SharedSignatures RequestSigner::current_signatures() const {
  const thread_utils::MutexLock lock(signatures_mu_);
  return signatures_;
}

// Replaces the whole map rather than adding to it: ids missing from `signatures` are gone for
// later readers. The new map is built before locking, which keeps `sign` from waiting on the
// allocation.
void RequestSigner::publish(Signatures signatures) {
  auto fresh = std::make_shared<const Signatures>(std::move(signatures));
  const thread_utils::MutexLock lock(signatures_mu_);
  signatures_ = std::move(fresh);
}

Signatures RequestSigner::signatures() const { return *current_signatures(); }

// `refresh` holds this lock during its requests, so a call made meanwhile waits for them to end.
std::optional<RequestSigner::Clock::time_point> RequestSigner::last_refresh_attempt() const {
  const thread_utils::MutexLock lock(refresh_mu_);
  return last_refresh_attempt_;
}

void RequestSigner::refresh() {
  // Held across the requests, so concurrent callers queue up here. When the first one finishes,
  // the next finds its attempt time and normally returns without asking the store again.
  const thread_utils::MutexLock lock(refresh_mu_);
  const Clock::time_point now = api_client_.backoff().timing().now();
  // The interval must be exceeded, not just reached: with an interval of 10 and an attempt at 100,
  // 110 returns and 111 goes on. A clock that has not moved forward also returns, so each recorded
  // attempt differs from the one before, which `refresh_signatures` depends on.
  if (last_refresh_attempt_ && !(now > *last_refresh_attempt_ && now - *last_refresh_attempt_ > refresh_interval_)) {
    return;
  }
  // Recorded before the fetch, so a failed attempt uses up the interval just like a successful
  // one.
  last_refresh_attempt_ = now;
  try {
    fetch_signatures();
  } catch (const tessaron_error::Error& e) {
    if (tessaron_error::is_interrupted(e)) {
      TLOG_DEBUG("[refresh] interrupted.");
    } else {
      TLOG_WARN("Failed to refresh. error={}", e.debug());
    }
    throw;
  }
}

// Tells whether an attempt began between the two reads, not whether it succeeded: a failed fetch
// also gives true. An attempt by another thread in that time counts as well.
bool RequestSigner::refresh_signatures() {
  // `refresh` records the start of every attempt it lets through: a new one
  // means the store was asked.
  const std::optional<Clock::time_point> before = last_refresh_attempt();
  try {
    refresh();
  } catch (const tessaron_error::Error&) {
    // Logged by `refresh`. The refused chunk is asked for again after its
    // backoff and asks for another refresh then.
  }
  return last_refresh_attempt() != before;
}

void RequestSigner::fetch_signatures() {
  Signatures fresh;
  // A failure here leaves the method before anything is published, so the previous signatures stay
  // in use.
  add_signatures(fresh, api_client::get_signatures(api_client_, target_.application_id, target_.branch_id,
                                                   target_.target_build_id, manifest_label_ids_));
  if (!redistributable_label_ids_.empty()) {
    try {
      if (redistributables_application_id_is_placeholder()) {
        TLOG_WARN("[refresh] the redistributables application id is the placeholder {}: no redistributables "
                  "can be found (set TESSARON_REDISTRIBUTABLES_APPLICATION_ID when building)",
                  kRedistributablesApplicationIdPlaceholder);
      }
      const std::string redistributables = std::to_string(redistributables_application_id());
      // The redistributables' application id doubles as their branch id, here and in the request
      // for signatures.
      const std::optional<api_client::Build> live = api_client::get_live_build_with_environment(
          api_client_, redistributables, redistributables, platform_, kRedistributablesLocale);
      // With no live build, `fresh` holds the target build's signatures alone, and publishing it
      // drops redistributables signatures kept from before.
      if (live) {
        add_signatures(fresh, api_client::get_signatures(api_client_, redistributables, redistributables, live->id,
                                                         redistributable_label_ids_));
      }
    } catch (const tessaron_error::Error&) {
      // The target build's fresh signatures replace their older copies; the
      // redistributables keep theirs.
      Signatures merged = *current_signatures();
      for (auto& [id, signature] : fresh) merged.insert_or_assign(id, std::move(signature));
      publish(std::move(merged));
      throw;
    }
  }
  // Counted first, since `fresh` is moved from on the next line.
  const std::size_t count = fresh.size();
  publish(std::move(fresh));
  TLOG_DEBUG("[refresh] signatures={}", count);
}

// Lists the known manifest ids for the signing errors. Many chunks share a manifest, so the
// numbers are made unique before being turned into text; the result is in text order, "10" before
// "9".
std::set<std::string> RequestSigner::index_manifest_ids() const {
  std::unordered_set<std::uint64_t> ids;
  for (const auto& [hash, manifest_id] : *manifests_index_) ids.insert(manifest_id);
  std::set<std::string> texts;
  for (const std::uint64_t id : ids) texts.insert(std::to_string(id));
  return texts;
}

std::string RequestSigner::sign(const tessaron_parcel::types::ChunkInfoWithParcelIdentifier& chunk) const {
  const manifest::ChunkHash hash = chunk.get_chunk_hash();
  const auto indexed = manifests_index_->find(hash);
  if (indexed == manifests_index_->end()) {
    // The missing manifest id tells this case, a chunk outside the index, from the one below,
    // where the manifest is known but has no signature.
    tessaron_error::raise(
        TessaronError::RequestSigningFailed(manifest::chunk_hash::to_text(hash), std::nullopt, index_manifest_ids()));
  }
  // Kept in a local because `signature` points into this map; a refresh could otherwise free it
  // before the URL is built. Only `signatures_mu_` is taken, so signing does not wait for a
  // refresh in progress.
  const SharedSignatures current = current_signatures();
  const auto signature = current->find(indexed->second);
  if (signature == current->end()) {
    tessaron_error::raise(TessaronError::RequestSigningFailed(
        manifest::chunk_hash::to_text(hash), std::to_string(indexed->second), index_manifest_ids()));
  }
  return signature->second.download_url(manifest::chunk_hash::to_text(hash));
}

std::string RequestSigner::debug() const {
  const thread_utils::MutexLock lock(refresh_mu_);
  std::string signatures = "{";
  for (const auto& [id, signature] : *current_signatures()) {
    // A size above 1 means an entry already follows the opening brace, so a separator is due.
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
