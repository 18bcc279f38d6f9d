#include "corvane_tessaron/command.hpp"

#include <string>
#include <utility>

#include "tessaron/message/overloaded.hpp"
#include "tessaron_json/json.hpp"

namespace corvane_tessaron::command {

Command Command::read(std::string_view text) { return tessaron_json::from_str<Command>(text); }

std::string_view Command::name() const noexcept { return kCommandNames[index()]; }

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
  r.set_offset(scan.replay_from);
  try {
    Command command = detail::read_alternative<Command>(r, scan.index, scan.array_form, tag,
                                                        std::make_index_sequence<detail::alternative_count<Command>()>{});
    r.set_offset(scan.end);
    return command;
  } catch (ReadFailure&) {
    r.set_offset(scan.end);
    throw;
  }
}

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
