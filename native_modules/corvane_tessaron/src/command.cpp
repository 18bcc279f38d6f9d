/*
 * Turns command text into a Command and back into a readable form. Reading goes through the Codec,
 * which first scans for the command's name and then reads the payload for the alternative that
 * name selects. The same declared tables of alternatives and fields also yield the list of known
 * member names, so a field added to a table appears in that list with no further edit here.
 */
#include "corvane_tessaron/command.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tessaron/message/overloaded.hpp"
#include "tessaron_json/json.hpp"

namespace corvane_tessaron::command {

Command Command::read(std::string_view text) { return tessaron_json::from_str<Command>(text); }

// The variant's index selects the name, so kCommandNames must stay in the same order as the
// variant's alternatives.
std::string_view Command::name() const noexcept { return kCommandNames[index()]; }

namespace {

template <class T>
struct Unoptional {
  using type = T;
};
// Strips one optional layer, so that an optional enum field is still recognised as a string enum
// in add_field.
template <class T>
struct Unoptional<std::optional<T>> {
  using type = T;
};

// A linear search drops duplicates while keeping first-seen order; a name shared by two commands
// is listed once.
void add_name(std::vector<std::string_view>& names, std::string_view name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// Lists the field's name and, for a string enum, each spelling its value can take in JSON.
template <class Field>
void add_field(std::vector<std::string_view>& names, const Field& field) {
  add_name(names, field.name);
  using Value = typename Unoptional<typename Field::Member>::type;
  if constexpr (tessaron_json::HasStringEnum<Value>) {
    for (const auto& value : tessaron_json::StringEnum<Value>::values) add_name(names, value.json);
  }
}

template <class Alternative>
void add_alternative(std::vector<std::string_view>& names, const Alternative&) {
  std::apply([&](const auto&... field) { (add_field(names, field), ...); },
             tessaron_json::Record<typename Alternative::Type>::fields);
}

}  // namespace

// The list is built on the first call and kept in a static, so the returned span stays valid after
// the call.
std::span<const std::string_view> command_member_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    std::apply([&](const auto&... alternative) { (add_alternative(out, alternative), ...); },
               tessaron_json::Tagged<Command>::alternatives);
    return out;
  }();
  return names;
}

}  // namespace corvane_tessaron::command

namespace tessaron_json {

using corvane_tessaron::command::Command;

Command Codec<Command>::read(Reader& r) {
  // The object (or array) is scanned for the name first, with every failure
  // of its own text positioned; the payload is then read again from the kept
  // members in content mode, where failures carry no position.
  constexpr std::string_view tag = corvane_tessaron::command::kCommandTag;
  const auto& names = detail::alternative_names<Command>();
  const detail::TagScan scan = detail::scan_tagged(r, tag, names.data(), names.size(), expected());
  detail::ContentModeGuard guard(r);
  // The scan has already moved the reader, so it is taken back to where the payload's replay
  // starts.
  r.set_offset(scan.replay_from);
  try {
    Command command = detail::read_alternative<Command>(r, scan.index, scan.array_form, tag,
                                                        std::make_index_sequence<detail::alternative_count<Command>()>{});
    // The replay can stop short of the command's end, so the offset is set to the end found by the
    // scan; the caller then continues after the whole value.
    r.set_offset(scan.end);
    return command;
  } catch (ReadFailure&) {
    // A failed payload also leaves the reader at the command's end before the failure travels on.
    r.set_offset(scan.end);
    throw;
  }
}

// Commands without a payload print as the bare name, the others as name(payload). The
// ApplicationBranch handler serves every command derived from that type, and the name in front
// tells them apart.
std::string Codec<Command>::debug(const Command& command) {
  using namespace corvane_tessaron::command;
  const std::string name(command.name());
  const auto with_payload = [&](const std::string& payload) { return name + "(" + payload + ")"; };
  return std::visit(
      tessaron::message::Overloaded{
          [&](const Resume&) { return name; },
          [&](const Pause&) { return name; },
          [&](const QueryDirectory& q) { return with_payload(debug_string(q.path)); },
          [&](const ApplicationBranch& branch) { return with_payload(debug_string(branch)); },
          [&](const SetTargetManifestRequest& r) { return with_payload(debug_string(r)); },
          [&](const SetCurrentTaskRequest& r) { return with_payload(debug_string(r)); },
          [&](const SetCredentialsRequest& r) { return with_payload(debug_string(r)); },
      },
      static_cast<const Command::Base&>(command));
}

}  // namespace tessaron_json
