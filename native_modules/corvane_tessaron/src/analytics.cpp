/*
 * Turns an application record into analytics events and hands them to the host as JSON. Each
 * from() function builds one event from the shared blocks Base, Patch and PatchStats, so a new
 * kind of event needs little more than a choice of blocks. The sender looks up the record, lets
 * the caller build the event from it, serializes it with to_json and calls the analytics callback.
 * An event that cannot be serialized goes to the error callback instead, together with the record.
 */
#include "corvane_tessaron/analytics.hpp"

#include <limits>
#include <tuple>
#include <utility>

#include "tessaron_error/error.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_json/uint128.hpp"

namespace corvane_tessaron::analytics {
namespace {

using tessaron_json::Writer;

// The event names, in tag order.
constexpr std::string_view kEventNames[] = {
    "gl_patch_started",  "gl_patch_paused",           "gl_patch_cancelled",    "gl_patch_failed",
    "gl_patch_complete", "gl_application_uninstalled", "gl_verification_failed"};
// Indexed by the same variant index as kEventNames, so both tables must follow the order of the
// alternatives in Event: index 3 gives "gl_patch_failed" there and "PatchFailed" here.
constexpr std::string_view kVariantNames[] = {"PatchStarted",  "PatchPaused",           "PatchCancelled",
                                              "PatchFailed",   "PatchComplete",         "ApplicationUninstalled",
                                              "VerificationFailed"};

// Writes the fields of `record` as members of the object the caller opened,
// each field that is itself a record (Base, Patch, PatchStats) merged in as its
// own members: the one level of "properties".
template <class R>
void write_merged(Writer& w, const R& record);

// A member that has a Record of its own gets no key: its fields land beside those of its parent.
// Two merged records must therefore not share a field name, or the object would hold that key
// twice.
template <class R, class Field>
void write_merged_field(Writer& w, const R& record, const Field& field) {
  using Member = typename Field::Member;
  const Member& value = record.*field.member;
  if constexpr (tessaron_json::HasRecord<Member>) {
    write_merged(w, value);
  } else {
    w.field_key(field.name);
    tessaron_json::Codec<Member>::write(w, value);
  }
}

template <class R>
void write_merged(Writer& w, const R& record) {
  // The comma fold runs left to right, so members appear in the order of the Record's fields
  // tuple.
  std::apply([&](const auto&... field) { (write_merged_field(w, record, field), ...); },
             tessaron_json::Record<R>::fields);
}

}  // namespace

Base Base::from(const ApplicationInfo& record, std::string nonce) {
  return Base{record.application_id, record.branch_id, record.build_id, std::move(nonce)};
}

// A record without a build_id has nothing installed yet and counts as an Install; with one, the
// same target is an Update.
Patch Patch::from(const ApplicationInfo& record) {
  return Patch{record.target_build_id, record.build_id ? PatchType::Update : PatchType::Install};
}

// Gives the stage and the share done in whole percent, rounded down: progress 50 of total 150
// gives 33. Progress beyond total is not cut to 100, so 300 of 200 gives 150. With no transition
// in the record the result is Planning at 100.
PatchStats PatchStats::from(const ApplicationInfo& record) {
  const tessaron::application_info::Transition* transition = record.state.transition();
  if (transition == nullptr) return PatchStats{tessaron::patch::Stage::Planning, 100};
  // Keeps the division below from dividing by zero; a stage with nothing to do counts as complete.
  if (transition->total == 0) return PatchStats{transition->stage, 100};
  // In 128 bits: progress * 100 would wrap in 64 for a counter above 2^64 / 100
  // (a damaged record), giving a plainly wrong share; the quotient itself only
  // exceeds 64 bits when progress is far beyond total, and then saturates.
  const tessaron_json::uint128 percent =
      static_cast<tessaron_json::uint128>(transition->progress) * 100 / transition->total;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return PatchStats{transition->stage, percent > kMax ? kMax : static_cast<std::uint64_t>(percent)};
}

PatchStarted PatchStarted::from(const ApplicationInfo& record, std::string nonce) {
  return PatchStarted{Base::from(record, std::move(nonce)), Patch::from(record)};
}

PatchPaused PatchPaused::from(const ApplicationInfo& record, std::string nonce) {
  return PatchPaused{Base::from(record, std::move(nonce)), Patch::from(record), PatchStats::from(record)};
}

PatchCancelled PatchCancelled::from(const ApplicationInfo& record, std::string nonce) {
  return PatchCancelled{Base::from(record, std::move(nonce)), Patch::from(record), PatchStats::from(record)};
}

// Takes the failure only for its numeric code; the error's text does not enter the event.
PatchFailed PatchFailed::from(const ApplicationInfo& record, std::string nonce, const tessaron_error::Error& failure) {
  return PatchFailed{Base::from(record, std::move(nonce)), Patch::from(record), PatchStats::from(record),
                     static_cast<std::uint32_t>(tessaron_error::code(failure))};
}

PatchComplete PatchComplete::from(const ApplicationInfo& record, std::string nonce) {
  return PatchComplete{Base::from(record, std::move(nonce)), Patch::from(record)};
}

ApplicationUninstalled ApplicationUninstalled::from(const ApplicationInfo& record, std::string nonce) {
  return ApplicationUninstalled{Base::from(record, std::move(nonce))};
}

VerificationFailed VerificationFailed::from(const ApplicationInfo& record, std::string nonce,
                                            std::size_t corrupt_chunks, std::uint64_t attempt_number) {
  return VerificationFailed{Base::from(record, std::move(nonce)), Patch::from(record), corrupt_chunks,
                            attempt_number};
}

std::string_view Event::event_name() const noexcept { return kEventNames[index()]; }

std::string_view Event::variant_name() const noexcept { return kVariantNames[index()]; }

std::string to_json(const Event& event) {
  std::string text;
  text.reserve(128);
  Writer w(text, /*pretty=*/true);
  w.begin_object();
  w.field_key("event_name");
  w.string(event.event_name());
  w.field_key("properties");
  w.begin_object();
  // The cast gives std::visit the underlying variant, and the lambda is instantiated once per
  // event type, so the fields to write are chosen at compile time.
  std::visit([&](const auto& record) { write_merged(w, record); }, static_cast<const Event::Variant&>(event));
  w.end_object();
  w.end_object();
  w.finish();
  return text;
}

AnalyticsSender::AnalyticsSender(AnalyticsCallback analytics_callback, ErrorReport handle_error)
    : analytics_callback_(std::move(analytics_callback)), handle_error_(std::move(handle_error)) {}

// The text is built inside the try, but the callback runs after it, so an error thrown by the
// host's callback is not reported as a serialization failure.
void AnalyticsSender::send_analytics(const Event& event, const ApplicationInfo& record) const {
  std::string text;
  try {
    text = to_json(event);
  } catch (const tessaron_error::Error& failure) {
    // The event's debug text goes into the error because there is no JSON to show; the event
    // itself is then dropped.
    handle_error_(tessaron_error::Error(tessaron_error::TessaronError::MessageSerializationFailed(
                      tessaron_json::debug_string(event), failure.debug())),
                  "send_analytics", &record);
    return;
  }
  analytics_callback_(text);
}

// Returns false, without calling build, when the branch has no record. True means a record was
// found, not that the host received the event: send_analytics may have reported an error instead.
bool AnalyticsSender::send_for_branch(const RecordLookup& lookup, std::string_view application_id,
                                      std::string_view branch_id,
                                      const std::function<Event(const ApplicationInfo& record)>& build) const {
  const std::optional<ApplicationInfo> record = lookup(application_id, branch_id);
  if (!record) return false;
  // The same record builds the event and serves as error context, so both describe the same
  // moment.
  send_analytics(build(*record), *record);
  return true;
}

}  // namespace corvane_tessaron::analytics

std::string tessaron_json::Codec<corvane_tessaron::analytics::Event>::debug(
    const corvane_tessaron::analytics::Event& event) {
  // Wraps the record's own debug text in the variant name, giving PatchStarted(...) for a
  // PatchStarted event.
  const std::string record = std::visit([](const auto& r) { return tessaron_json::debug_string(r); },
                                        static_cast<const corvane_tessaron::analytics::Event::Variant&>(event));
  return std::string(event.variant_name()) + "(" + record + ")";
}
