// Analytics events: what the engine tells the host about the life of each
// patch and uninstall, one JSON text per event, through the analytics
// callback the host gave at creation. Fire and forget: nothing waits for them.
//
// The application manager builds each event from a copy of the branch's
// record (`ApplicationInfo`) and a nonce (the `patch_id` of the branch's task:
// the engine instance's identifier, 32 lowercase hex digits), at fixed points:
//
//   event                   name                          sent when
//   PatchStarted            "gl_patch_started"            a patch starts
//   PatchPaused             "gl_patch_paused"             a pause with a current task
//   PatchCancelled          "gl_patch_cancelled"          a cancel of an unfinished record
//   PatchFailed             "gl_patch_failed"             a patch failed (not interrupted)
//   PatchComplete           "gl_patch_complete"           a patch succeeded
//   ApplicationUninstalled  "gl_application_uninstalled"  an uninstall request
//   VerificationFailed      "gl_verification_failed"      a repair pass found corrupt chunks
//
// JSON form (pretty, two-space indent, no trailing line break):
//   {
//     "event_name": "gl_patch_failed",
//     "properties": {
//       "application_id": "1001",        Base
//       "branch_id": "2002",
//       "build_id": null,                (null before the first install completes)
//       "nonce": "0123...",
//       "target_build_id": "3004",       Patch
//       "patch_type": "install",         ("update" once a build is installed)
//       "stage": {"type": "patching"},   PatchStats
//       "progress_percent": 12,
//       "error_code": 9001               the event's own numbers
//     }
//   }
// "properties" holds the members of the event's records merged into one level,
// in field order: ApplicationUninstalled has the 4 Base members, PatchStarted
// and PatchComplete 6, PatchPaused and PatchCancelled 8, PatchFailed 9,
// VerificationFailed 8 ("corrupt_chunks", "attempt_number" after Patch).
//
// Text form (error reports, logs): the variant's name with its record in
// parentheses, e.g. PatchComplete(PatchComplete { base: Base { application_id:
// "1001", ... }, patch: Patch { target_build_id: "3004", patch_type: Update } }).
//
// Thread rule: plain values. `AnalyticsSender` runs on the manager thread and
// calls the host callback and the error report there, holding no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "tessaron/application_info.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_json/codec.hpp"

namespace corvane_tessaron::analytics {

using tessaron::application_info::ApplicationInfo;

// The properties every event carries.
struct Base {
  std::string application_id;
  std::string branch_id;
  // The installed build; absent before the first install completes.
  std::optional<std::string> build_id;
  std::string nonce;

  // The record's three fields and the nonce, copied.
  static Base from(const ApplicationInfo& record, std::string nonce);
};

enum class PatchType : std::uint8_t { Install, Update };

// The patch being made.
struct Patch {
  std::string target_build_id;
  // `Update` when the record has an installed build, `Install` otherwise.
  PatchType patch_type = PatchType::Install;

  static Patch from(const ApplicationInfo& record);
};

// How far the patch got.
struct PatchStats {
  // The stage of the record's `Transition` state; `Planning` when complete.
  tessaron::patch::Stage stage = tessaron::patch::Stage::Planning;
  // 100 when the record is complete or its total is 0; otherwise
  // progress * 100 / total, rounded down (computed without overflow).
  std::uint64_t progress_percent = 0;

  static PatchStats from(const ApplicationInfo& record);
};

struct PatchStarted {
  Base base;
  Patch patch;
  static PatchStarted from(const ApplicationInfo& record, std::string nonce);
};

struct PatchPaused {
  Base base;
  Patch patch;
  PatchStats stats;
  static PatchPaused from(const ApplicationInfo& record, std::string nonce);
};

struct PatchCancelled {
  Base base;
  Patch patch;
  PatchStats stats;
  static PatchCancelled from(const ApplicationInfo& record, std::string nonce);
};

struct PatchFailed {
  Base base;
  Patch patch;
  PatchStats stats;
  // The failure's code: its kind's code, 9001 for a foreign failure.
  std::uint32_t error_code = 0;
  static PatchFailed from(const ApplicationInfo& record, std::string nonce, const tessaron_error::Error& failure);
};

struct PatchComplete {
  Base base;
  Patch patch;
  static PatchComplete from(const ApplicationInfo& record, std::string nonce);
};

struct ApplicationUninstalled {
  Base base;
  static ApplicationUninstalled from(const ApplicationInfo& record, std::string nonce);
};

struct VerificationFailed {
  Base base;
  Patch patch;
  // Corrupt chunks found by the pass.
  std::size_t corrupt_chunks = 0;
  // The pass's number, from 1 (repair attempts before it plus 1).
  std::uint64_t attempt_number = 0;
  static VerificationFailed from(const ApplicationInfo& record, std::string nonce, std::size_t corrupt_chunks,
                                 std::uint64_t attempt_number);
};

// Not the operation `Event` of the message vocabulary: an event for the host.
class Event : public std::variant<PatchStarted, PatchPaused, PatchCancelled, PatchFailed, PatchComplete,
                                  ApplicationUninstalled, VerificationFailed> {
 public:
  using Variant = std::variant<PatchStarted, PatchPaused, PatchCancelled, PatchFailed, PatchComplete,
                               ApplicationUninstalled, VerificationFailed>;
  using Variant::Variant;

  // "gl_patch_started", ...
  std::string_view event_name() const noexcept;
  // "PatchStarted", ...
  std::string_view variant_name() const noexcept;
};

// The event as pretty JSON.
// Throws `tessaron_error::Error` holding the JSON writer's failure (a text
// that is not valid UTF-8); nothing else.
std::string to_json(const Event& event);

// The host's analytics callback: takes the JSON text, valid for the call only.
using AnalyticsCallback = std::function<void(std::string_view json)>;
// The manager's error report (`handle_error`): the failure, the source text of
// the step that failed and the record it concerns, if any.
using ErrorReport =
    std::function<void(const tessaron_error::Error& error, std::string_view source, const ApplicationInfo* record)>;
// The manager's record lookup: a copy of the branch's record, or nothing when
// the branch has none.
using RecordLookup =
    std::function<std::optional<ApplicationInfo>(std::string_view application_id, std::string_view branch_id)>;

// Sends events to the host on behalf of the application manager.
class AnalyticsSender {
 public:
  AnalyticsSender(AnalyticsCallback analytics_callback, ErrorReport handle_error);

  // Writes `event` and hands the text to the analytics callback. When it
  // cannot be written, nothing reaches the callback: the failure is reported
  // through the error report as `MessageSerializationFailed` (2039; `message`
  // the event's text form, `error` the writer failure's debug text) with the
  // source "send_analytics" and `record`, the record the event was built from.
  // Never throws for a writer failure.
  void send_analytics(const Event& event, const ApplicationInfo& record) const;

  // The road of every event: looks up a copy of the branch's record; a missing
  // record sends nothing and reports nothing. Otherwise builds the event from
  // the copy with `build` and sends it as `send_analytics` does. True when the
  // record was found.
  bool send_for_branch(const RecordLookup& lookup, std::string_view application_id, std::string_view branch_id,
                       const std::function<Event(const ApplicationInfo& record)>& build) const;

 private:
  AnalyticsCallback analytics_callback_;
  ErrorReport handle_error_;
};

}  // namespace corvane_tessaron::analytics

// The record declarations drive the text forms; an event's JSON form is
// `to_json`, which merges the records into one level.
template <>
struct tessaron_json::StringEnum<corvane_tessaron::analytics::PatchType> {
  using PatchType = corvane_tessaron::analytics::PatchType;
  static constexpr std::string_view name = "PatchType";
  static constexpr tessaron_json::EnumName<PatchType> values[] = {
      {PatchType::Install, "install", "Install"},
      {PatchType::Update, "update", "Update"},
  };
};

template <>
struct tessaron_json::Record<corvane_tessaron::analytics::Base> {
  using T = corvane_tessaron::analytics::Base;
  static constexpr std::string_view name = "Base";
  static constexpr auto fields = std::make_tuple(
      tessaron_json::required("application_id", &T::application_id),
      tessaron_json::required("branch_id", &T::branch_id), tessaron_json::optional("build_id", &T::build_id),
      tessaron_json::required("nonce", &T::nonce));
};

template <>
struct tessaron_json::Record<corvane_tessaron::analytics::Patch> {
  using T = corvane_tessaron::analytics::Patch;
  static constexpr std::string_view name = "Patch";
  static constexpr auto fields = std::make_tuple(tessaron_json::required("target_build_id", &T::target_build_id),
                                                 tessaron_json::required("patch_type", &T::patch_type));
};

template <>
struct tessaron_json::Record<corvane_tessaron::analytics::PatchStats> {
  using T = corvane_tessaron::analytics::PatchStats;
  static constexpr std::string_view name = "PatchStats";
  static constexpr auto fields = std::make_tuple(tessaron_json::required("stage", &T::stage),
                                                 tessaron_json::required("progress_percent", &T::progress_percent));
};

namespace corvane_tessaron::analytics::detail {
// The fields the event records share, in their order.
template <class T>
constexpr auto base_patch_fields() {
  return std::make_tuple(tessaron_json::required("base", &T::base), tessaron_json::required("patch", &T::patch));
}
template <class T>
constexpr auto base_patch_stats_fields() {
  return std::tuple_cat(base_patch_fields<T>(), std::make_tuple(tessaron_json::required("stats", &T::stats)));
}
}  // namespace corvane_tessaron::analytics::detail

template <>
struct tessaron_json::Record<corvane_tessaron::analytics::PatchStarted> {
  static constexpr std::string_view name = "PatchStarted";
  static constexpr auto fields =
      corvane_tessaron::analytics::detail::base_patch_fields<corvane_tessaron::analytics::PatchStarted>();
};

template <>
struct tessaron_json::Record<corvane_tessaron::analytics::PatchPaused> {
  static constexpr std::string_view name = "PatchPaused";
  static constexpr auto fields =
      corvane_tessaron::analytics::detail::base_patch_stats_fields<corvane_tessaron::analytics::PatchPaused>();
};

template <>
struct tessaron_json::Record<corvane_tessaron::analytics::PatchCancelled> {
  static constexpr std::string_view name = "PatchCancelled";
  static constexpr auto fields =
      corvane_tessaron::analytics::detail::base_patch_stats_fields<corvane_tessaron::analytics::PatchCancelled>();
};

template <>
struct tessaron_json::Record<corvane_tessaron::analytics::PatchFailed> {
  using T = corvane_tessaron::analytics::PatchFailed;
  static constexpr std::string_view name = "PatchFailed";
  static constexpr auto fields =
      std::tuple_cat(corvane_tessaron::analytics::detail::base_patch_stats_fields<T>(),
                     std::make_tuple(tessaron_json::required("error_code", &T::error_code)));
};

template <>
struct tessaron_json::Record<corvane_tessaron::analytics::PatchComplete> {
  static constexpr std::string_view name = "PatchComplete";
  static constexpr auto fields =
      corvane_tessaron::analytics::detail::base_patch_fields<corvane_tessaron::analytics::PatchComplete>();
};

template <>
struct tessaron_json::Record<corvane_tessaron::analytics::ApplicationUninstalled> {
  using T = corvane_tessaron::analytics::ApplicationUninstalled;
  static constexpr std::string_view name = "ApplicationUninstalled";
  static constexpr auto fields = std::make_tuple(tessaron_json::required("base", &T::base));
};

template <>
struct tessaron_json::Record<corvane_tessaron::analytics::VerificationFailed> {
  using T = corvane_tessaron::analytics::VerificationFailed;
  static constexpr std::string_view name = "VerificationFailed";
  static constexpr auto fields =
      std::tuple_cat(corvane_tessaron::analytics::detail::base_patch_fields<T>(),
                     std::make_tuple(tessaron_json::required("corrupt_chunks", &T::corrupt_chunks),
                                     tessaron_json::required("attempt_number", &T::attempt_number)));
};

// The text form of an event: Name(record).
template <>
struct tessaron_json::Codec<corvane_tessaron::analytics::Event> {
  static std::string debug(const corvane_tessaron::analytics::Event& event);
};
