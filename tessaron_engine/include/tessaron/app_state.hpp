// The state of one installed application branch: at rest, or in the middle of
// an operation with its stage and progress.
//
// It is the `state` member of `ApplicationInfo` and is saved with it in
// "application_info.json", so that a client restarted during a patch shows the
// stage and progress it had reached.
//
// JSON form: an object tagged by "type".
//   {"type": "complete"}
//   {"type": "transition", "stage": {"type": "patching"}, "disk_progress": 1,
//    "network_progress": 2, "reader_progress": 3, "progress": 4, "total": 5,
//    "paused": false}
// The writer puts "type" first and then, for a transition, all seven members in
// that order, always. The reader finds "type" wherever it stands; it must occur
// once, as "transition" or "complete" exactly (case matters). A complete state
// ignores every other member. A transition ignores unknown members, refuses a
// known one given twice and a null for any of them; an absent
// "reader_progress" reads as 0, any other absent member fails the read, the
// first absent one in member order being the one named.
//
// Thread rule: a plain value, copied whole with its record; never shared.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "tessaron/patch/progress.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron_json/record.hpp"

namespace tessaron::application_info {

// An operation (install, update, repair, uninstall) is under way. The counters
// are those of the operation's last report, already in the units the host is
// shown.
struct Transition {
  patch::Stage stage = patch::Stage::Queued;
  std::uint64_t disk_progress = 0;
  std::uint64_t network_progress = 0;
  std::uint64_t reader_progress = 0;
  std::uint64_t progress = 0;
  std::uint64_t total = 0;
  bool paused = false;

  // The transition of a stage with the counters of `p`.
  static Transition of(patch::Stage stage, const patch::Progress& p, bool paused) {
    return Transition{stage,      p.disk_progress, p.network_progress, p.reader_progress,
                      p.progress, p.total,         paused};
  }

  friend bool operator==(const Transition&, const Transition&) = default;
};

// Nothing is in progress; the installed files are whole. Carries nothing.
struct Complete {
  friend bool operator==(const Complete&, const Complete&) = default;
};

// Declared in the order Transition, Complete: the order of the alternatives
// that the reader's unknown-variant text lists.
class AppState : public std::variant<Transition, Complete> {
 public:
  using Base = std::variant<Transition, Complete>;

  // A new state is `Complete`.
  AppState() : Base(Complete{}) {}
  AppState(Complete c) : Base(c) {}      // NOLINT(google-explicit-constructor)
  AppState(Transition t) : Base(t) {}    // NOLINT(google-explicit-constructor)

  bool is_complete() const noexcept { return std::holds_alternative<Complete>(*this); }
  // The transition, or null when complete.
  const Transition* transition() const noexcept { return std::get_if<Transition>(this); }
  Transition* transition() noexcept { return std::get_if<Transition>(this); }
  // True for a transition held by a pause; false when complete.
  bool is_paused() const noexcept {
    const Transition* t = transition();
    return t != nullptr && t->paused;
  }

  friend bool operator==(const AppState& a, const AppState& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

// Text form for log lines: "Complete", or
//   Transition { stage: Patching, disk_progress: 1, network_progress: 2,
//                reader_progress: 3, progress: 4, total: 5, paused: false }
std::string debug_string(const AppState& state);

}  // namespace tessaron::application_info

template <>
struct tessaron_json::Record<tessaron::application_info::Transition> {
  using T = tessaron::application_info::Transition;
  static constexpr std::string_view name = "Transition";
  static constexpr auto fields = std::make_tuple(
      tessaron_json::required("stage", &T::stage),
      tessaron_json::required("disk_progress", &T::disk_progress),
      tessaron_json::required("network_progress", &T::network_progress),
      // The one member that may be absent (it reads as 0); null is still refused.
      tessaron_json::defaulted("reader_progress", &T::reader_progress),
      tessaron_json::required("progress", &T::progress),
      tessaron_json::required("total", &T::total),
      tessaron_json::required("paused", &T::paused));
};

template <>
struct tessaron_json::Record<tessaron::application_info::Complete> {
  static constexpr std::string_view name = "Complete";
  static constexpr auto fields = std::make_tuple();
};

template <>
struct tessaron_json::Tagged<tessaron::application_info::AppState> {
  static constexpr std::string_view name = "AppState";
  static constexpr std::string_view tag = "type";
  static constexpr auto alternatives = std::make_tuple(
      tessaron_json::alternative<tessaron::application_info::Transition>("transition"),
      tessaron_json::alternative<tessaron::application_info::Complete>("complete"));
};
