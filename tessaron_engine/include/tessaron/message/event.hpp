// `Event`: what an operation of the engine reports to the application manager,
// and the payload records of the events.
//
// Operations (update, repair, uninstall, cancel) send events through their
// `AppSender`, inside a `Message` (message.hpp). Variants, in tag order:
//
//   tag variant        payload              sent by
//   0   Transition     TransitionEvent      every operation: a stage or progress
//                                           report, also the pausing and paused ones
//   1   UninstallExit  UninstallExitEvent   the end of an uninstall
//   2   CancelExit     CancelExitEvent      the end of a cancel
//   3   UpdateExit     UpdateExitEvent      the end of every update and repair
//   4   Analytics      AnalyticsEvent       a repair's verification loop
//
// Every operation ends with exactly one exit event, its last message. The
// payload types are all distinct, so `std::visit` tells the variants apart.
//
// Text forms for log lines: the variant's name with the payload in
// parentheses, Transition(TransitionEvent { application_id: "1", ... }); a
// record shows every field by name in declaration order, texts quoted. Events
// have no JSON form: they never leave the process. (The record declarations
// below drive the text forms.)
//
// Ownership: an event owns its payload and is moved, never shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tessaron/manifest/manifest.hpp"
#include "tessaron/message/operation_result.hpp"
#include "tessaron/patch/progress.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron_json/codec.hpp"

namespace tessaron::message {

// An operation's report of its stage and progress. The manager copies it into
// the record's `Transition` state. The counters are in the units the host is
// shown (the sender has divided the byte counts by 1024).
struct TransitionEvent {
  std::string application_id;
  std::string branch_id;
  patch::Stage stage = patch::Stage::Queued;
  std::uint64_t disk_progress = 0;
  std::uint64_t network_progress = 0;
  std::uint64_t reader_progress = 0;
  std::uint64_t progress = 0;
  std::uint64_t total = 0;
  // True only in the last transition of an operation that stopped for a pause.
  bool paused = false;

  // The five counters, as the record's `Transition` state takes them.
  patch::Progress progress_counters() const noexcept {
    return patch::Progress{disk_progress, network_progress, reader_progress, progress, total};
  }

  friend bool operator==(const TransitionEvent&, const TransitionEvent&) = default;
};

// The end of an update or a repair: the manifest of the build now installed,
// or the failure (`Interrupted` when paused or cancelled).
// `foreign_directory`: the record's install directory, which has held the
// branch's record, holds it no more (it is gone, another branch's, or a
// folder or link of the user's without it); nothing there was touched,
// `result` holds that refusal (`ApplicationInfoSaveFailed`, 2049), and the
// manager forgets the record as after an uninstall's refusal.
struct UpdateExitEvent {
  std::string application_id;
  std::string branch_id;
  OperationResult<manifest::Manifest> result;
  bool foreign_directory = false;
};

// The end of an uninstall. `foreign_directory`: the record's install
// directory is not the branch's to clean: it holds another branch's record,
// or a record that cannot be read, or it is gone (nothing at its path, a
// link to nothing, a file); nothing there was touched and `result` holds
// that refusal (`ApplicationInfoSaveFailed`, 2049); the record has no
// directory of its own left to clean, and the manager forgets it. (The text
// form leaves the flags out: the refusal in `result` says as much.)
struct UninstallExitEvent {
  std::string application_id;
  std::string branch_id;
  ExitResult result;
  bool foreign_directory = false;
};

// The end of a cancel; `foreign_directory` as for an uninstall.
// `patch_kept`: the cancel was refused on purpose, since "content" may no
// longer match the installed build; the patch stays for a patch or repair to
// finish, and the host is not told (`result` holds the reason, for the log).
// A failure with neither flag is a cancel that went wrong (the journal, the
// lock, a crash): the manager reports it.
// `installed`: after a cancel that went through, the build "content" holds
// now, as "MANIFEST" describes it; none when that cannot be read (or the
// cancel failed). It need not be the build the record calls installed: a
// patch may have completed and cleared its journal without the record being
// saved (a killed host, a failed save).
struct CancelExitEvent {
  std::string application_id;
  std::string branch_id;
  ExitResult result;
  bool foreign_directory = false;
  bool patch_kept = false;
  std::optional<manifest::Manifest> installed = std::nullopt;
};

// A verification pass of a repair found corrupt chunks.
struct VerificationFailureEvent {
  std::string application_id;
  std::string branch_id;
  // Corrupt chunks found by this pass.
  std::size_t corrupted_chunks = 0;
  // Repair downloads made before this pass, counting from 0.
  std::uint64_t repair_attempts = 0;

  friend bool operator==(const VerificationFailureEvent&, const VerificationFailureEvent&) = default;
};

// An analytics report of an operation; one variant, `VerificationFailed`.
// Text form: VerificationFailed(VerificationFailureEvent { ... }).
class AnalyticsEvent : public std::variant<VerificationFailureEvent> {
 public:
  using Base = std::variant<VerificationFailureEvent>;
  using Base::Base;
};

class Event
    : public std::variant<TransitionEvent, UninstallExitEvent, CancelExitEvent, UpdateExitEvent, AnalyticsEvent> {
 public:
  using Base =
      std::variant<TransitionEvent, UninstallExitEvent, CancelExitEvent, UpdateExitEvent, AnalyticsEvent>;
  using Base::Base;

  // The variant's name: "Transition", ..., "Analytics".
  std::string_view name() const noexcept;
  // The identifiers of the branch the event is about.
  const std::string& application_id() const noexcept;
  const std::string& branch_id() const noexcept;
};

// The variant names, in tag order.
inline constexpr std::string_view kEventNames[] = {"Transition", "UninstallExit", "CancelExit", "UpdateExit",
                                                   "Analytics"};

// The field codec of an exit event's result: a text form only.
struct ResultText {
  template <class T>
  static std::string debug(const OperationResult<T>& result) {
    return tessaron_json::Codec<OperationResult<T>>::debug(result);
  }
};

}  // namespace tessaron::message

template <>
struct tessaron_json::Record<tessaron::message::TransitionEvent> {
  using T = tessaron::message::TransitionEvent;
  static constexpr std::string_view name = "TransitionEvent";
  static constexpr auto fields = std::make_tuple(
      tessaron_json::required("application_id", &T::application_id),
      tessaron_json::required("branch_id", &T::branch_id), tessaron_json::required("stage", &T::stage),
      tessaron_json::required("disk_progress", &T::disk_progress),
      tessaron_json::required("network_progress", &T::network_progress),
      tessaron_json::required("reader_progress", &T::reader_progress),
      tessaron_json::required("progress", &T::progress), tessaron_json::required("total", &T::total),
      tessaron_json::required("paused", &T::paused));
};

namespace tessaron::message {
// The fields of the three exit events: the branch, then the result.
template <class T>
constexpr auto exit_event_fields() {
  return std::make_tuple(tessaron_json::required("application_id", &T::application_id),
                         tessaron_json::required("branch_id", &T::branch_id),
                         tessaron_json::required("result", &T::result, ResultText{}));
}
}  // namespace tessaron::message

template <>
struct tessaron_json::Record<tessaron::message::UpdateExitEvent> {
  static constexpr std::string_view name = "UpdateExitEvent";
  static constexpr auto fields = tessaron::message::exit_event_fields<tessaron::message::UpdateExitEvent>();
};

template <>
struct tessaron_json::Record<tessaron::message::UninstallExitEvent> {
  static constexpr std::string_view name = "UninstallExitEvent";
  static constexpr auto fields = tessaron::message::exit_event_fields<tessaron::message::UninstallExitEvent>();
};

template <>
struct tessaron_json::Record<tessaron::message::CancelExitEvent> {
  static constexpr std::string_view name = "CancelExitEvent";
  static constexpr auto fields = tessaron::message::exit_event_fields<tessaron::message::CancelExitEvent>();
};

template <>
struct tessaron_json::Record<tessaron::message::VerificationFailureEvent> {
  using T = tessaron::message::VerificationFailureEvent;
  static constexpr std::string_view name = "VerificationFailureEvent";
  static constexpr auto fields = std::make_tuple(
      tessaron_json::required("application_id", &T::application_id),
      tessaron_json::required("branch_id", &T::branch_id),
      tessaron_json::required("corrupted_chunks", &T::corrupted_chunks),
      tessaron_json::required("repair_attempts", &T::repair_attempts));
};

// Text forms only.
template <>
struct tessaron_json::Codec<tessaron::message::AnalyticsEvent> {
  static std::string debug(const tessaron::message::AnalyticsEvent& event);
};
template <>
struct tessaron_json::Codec<tessaron::message::Event> {
  static std::string debug(const tessaron::message::Event& event);
};
