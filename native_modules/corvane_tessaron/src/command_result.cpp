/*
 * Produces the JSON text for command results. Only a directory answer has a form of its own; the
 * two results that carry a message throw instead, and default_result_json supplies a text that
 * depends on no result.
 */
#include "corvane_tessaron/command_result.hpp"

#include "tessaron/message/overloaded.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_json/json.hpp"

namespace corvane_tessaron::command {
namespace {

// The failure is not tied to any input text, so its line and column are both 0.
[[noreturn]] void fail_unserializable(std::string_view variant) {
  throw tessaron_error::Error(tessaron_json::JsonError(
      "the enum variant CommandResult::" + std::string(variant) + " cannot be serialized", 0, 0));
}

}  // namespace

// Callers must check which alternative is held first, because a result carrying a message ends in
// an exception.
std::string CommandResult::to_json() const {
  return std::visit(tessaron::message::Overloaded{
                        [](const DirectoryAnswer& answer) {
                          tessaron_json::Writer w(true);
                          w.begin_object();
                          w.key("type");
                          w.string("QueryDirectory");
                          w.key("has_permission");
                          w.boolean(answer.has_permission);
                          w.key("available_kb");
                          w.string(answer.available_kb);
                          w.key("total_kb");
                          w.string(answer.total_kb);
                          w.end_object();
                          return w.take();
                        },
                        [](const SendRequest&) -> std::string { fail_unserializable("SendRequest"); },
                        [](const SendRequestDeferCallback&) -> std::string {
                          // The lambda spells out its return type because it has no return
                          // statement: it would otherwise deduce void, and std::visit needs one
                          // common type from all handlers.
                          fail_unserializable("SendRequestDeferCallback");
                        },
                    },
                    static_cast<const Base&>(*this));
}

std::string default_result_json() { return tessaron_json::to_string_pretty(DefaultResult{}); }

}  // namespace corvane_tessaron::command
