/*
 * Maps a parsed command to its outcome without sending anything itself. A directory query is
 * answered on the spot through the supplied function, while the other commands become a message
 * wrapped in the result for the caller to send. The result's type also tells the caller whether
 * the answer is due now or comes later through the reply function.
 */
#include "corvane_tessaron/command_handler.hpp"

#include <string>
#include <utility>

#include "tessaron/message/overloaded.hpp"
#include "tessaron/util/size_as_kb.hpp"

namespace corvane_tessaron::command {
namespace {

namespace message = tessaron::message;
using tessaron::message::Message;

// Both sizes go through size_as_kb and are carried as decimal strings, not numbers.
DirectoryAnswer answer_directory(const std::string& path, const DirectoryQuery& query_directory) {
  const DirectoryInfo info = query_directory(absolute_path::AbsolutePath::with_path(path));
  return DirectoryAnswer{info.has_permission, std::to_string(tessaron::util::size_as_kb(info.drive.available)),
                         std::to_string(tessaron::util::size_as_kb(info.drive.total))};
}

SendRequest send(message::Request request) { return SendRequest{Message(std::move(request))}; }

}  // namespace

// The command is taken by value so that handlers can move its payload out. Only RunLaunchSetup
// consumes the reply; for other commands it is dropped unused.
CommandResult handle(Command command, message::ReplyFunction reply, const DirectoryQuery& query_directory) {
  return std::visit(
      message::Overloaded{
          [&](QueryDirectory& q) -> CommandResult { return answer_directory(q.path, query_directory); },
          [](Resume&) -> CommandResult { return send(message::Resume{}); },
          [](Pause&) -> CommandResult { return send(message::Pause{}); },
          [](SetTargetManifestRequest& r) -> CommandResult { return send(std::move(r)); },
          [](SetCurrentTaskRequest& r) -> CommandResult { return send(std::move(r)); },
          [](SetCredentialsRequest& r) -> CommandResult { return send(std::move(r)); },
          [](Uninstall& b) -> CommandResult {
            // The cast selects the branch part of the command, which is all the message takes
            // over.
            return send(message::Uninstall{std::move(static_cast<ApplicationBranch&>(b))});
          },
          [](Cancel& b) -> CommandResult {
            return send(message::Cancel{std::move(static_cast<ApplicationBranch&>(b))});
          },
          [&](RunLaunchSetup& b) -> CommandResult {
            // The reply moves into the message, so whoever receives the message holds the means to
            // answer.
            return SendRequestDeferCallback{Message(message::RunLaunchSetupRequest{
                std::move(b.application_id), std::move(b.branch_id), std::move(reply)})};
          },
      },
      static_cast<Command::Base&>(command));
}

}  // namespace corvane_tessaron::command
