/*
 * Names requests and renders their debug text, and reads secret text from JSON. The request codec
 * combines the variant's name with its payload's own debug text.
 */
#include "tessaron/message/request.hpp"

#include <string>

#include "tessaron/message/overloaded.hpp"
#include "tessaron_json/json.hpp"

namespace {

// "Name(payload)".
std::string with_payload(std::string_view name, const std::string& payload) {
  std::string out(name);
  out += '(';
  out += payload;
  out += ')';
  return out;
}

}  // namespace

namespace tessaron::message {

// `kRequestNames` must follow the order of the variant's alternatives, as the index selects the
// name.
std::string_view Request::name() const noexcept { return kRequestNames[index()]; }

// A number is refused with a fixed message that does not repeat its digits. It is skipped first,
// so the failure is raised with the reader past the value.
std::string SecretText::read(tessaron_json::Reader& r) {
  if (r.peek() == tessaron_json::Peek::Number) {
    r.skip_value();
    r.fail_here("invalid type: number, expected a string");
  }
  return tessaron_json::Codec<std::string>::read(r);
}

}  // namespace tessaron::message

std::string tessaron_json::Codec<tessaron::message::RunLaunchSetupRequest>::debug(
    const tessaron::message::RunLaunchSetupRequest& request) {
  // The identifiers unquoted, the reply function never shown.
  return "RunLaunchSetupRequest { application_id: " + request.application_id +
         ", branch_id: " + request.branch_id + " }";
}

std::string tessaron_json::Codec<tessaron::message::Request>::debug(const tessaron::message::Request& request) {
  using namespace tessaron::message;
  const std::string_view name = request.name();
  // The exact overloads win over the generic one: three requests print as a bare name, and
  // `Uninstall` and `Cancel` show only their branch.
  return std::visit(
      Overloaded{
          [&](const Resume&) { return std::string(name); },
          [&](const Pause&) { return std::string(name); },
          [&](const Stop&) { return std::string(name); },
          [&](const Uninstall& u) { return with_payload(name, tessaron_json::debug_string(u.branch)); },
          [&](const Cancel& c) { return with_payload(name, tessaron_json::debug_string(c.branch)); },
          [&](const auto& payload) { return with_payload(name, tessaron_json::debug_string(payload)); },
      },
      static_cast<const Request::Base&>(request));
}
