/*
 * Reads the name, identifiers and debug text of an event whatever its payload type, by visiting
 * the underlying variant. Analytics events nest one level deeper, so they get a branch of their
 * own.
 */
#include "tessaron/message/event.hpp"

#include <string>

#include "tessaron/message/overloaded.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron::message {

// The table is indexed by variant position, so `kEventNames` must keep the order of the
// alternatives.
std::string_view Event::name() const noexcept { return kEventNames[index()]; }

// The reference points into this event's payload and must not outlive it.
const std::string& Event::application_id() const noexcept {
  return std::visit(
      Overloaded{
          [](const AnalyticsEvent& a) -> const std::string& { return std::get<0>(a).application_id; },
          [](const auto& payload) -> const std::string& { return payload.application_id; },
      },
      static_cast<const Base&>(*this));
}

const std::string& Event::branch_id() const noexcept {
  return std::visit(
      Overloaded{
          [](const AnalyticsEvent& a) -> const std::string& { return std::get<0>(a).branch_id; },
          [](const auto& payload) -> const std::string& { return payload.branch_id; },
      },
      static_cast<const Base&>(*this));
}

}  // namespace tessaron::message

// The name is fixed because only element 0 is read here and in the identifier accessors.
std::string tessaron_json::Codec<tessaron::message::AnalyticsEvent>::debug(
    const tessaron::message::AnalyticsEvent& event) {
  return "VerificationFailed(" + tessaron_json::debug_string(std::get<0>(event)) + ")";
}

std::string tessaron_json::Codec<tessaron::message::Event>::debug(const tessaron::message::Event& event) {
  const std::string payload = std::visit([](const auto& p) { return tessaron_json::debug_string(p); },
                                         static_cast<const tessaron::message::Event::Base&>(event));
  return std::string(event.name()) + "(" + payload + ")";
}
