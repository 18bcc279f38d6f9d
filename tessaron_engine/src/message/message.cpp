/*
 * Renders a message as its request or event, wrapped in the matching name; whatever is not a
 * request is dereferenced as an event.
 */
#include "tessaron/message/message.hpp"

#include <string>

#include "tessaron_json/json.hpp"

std::string tessaron_json::Codec<tessaron::message::Message>::debug(const tessaron::message::Message& message) {
  if (const auto* request = message.request()) return "Request(" + tessaron_json::debug_string(*request) + ")";
  return "Event(" + tessaron_json::debug_string(*message.event()) + ")";
}
