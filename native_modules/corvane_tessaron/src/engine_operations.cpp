// The operations the engine starts: the patching engine's update, repair,
// uninstall, cancel and launch setup are plugged in here. Until an operation
// is part of the build it ends at once with a failure that says so, as an
// operation that could not start would (operations.hpp).
#include <utility>

#include "corvane_tessaron/launch_setup_reply.hpp"
#include "corvane_tessaron/operations.hpp"
#include "tessaron/message/event.hpp"
#include "tessaron_error/failure.hpp"

namespace corvane_tessaron::application_manager {
namespace {

using tessaron::application_info::ApplicationInfo;
using tessaron::message::MessageSender;

tessaron_error::Error unavailable(std::string_view operation) {
  const std::string text = "the patching engine's " + std::string(operation) + " is not part of this build";
  return tessaron_error::Error(
      tessaron_error::ForeignFailure("corvane_tessaron::OperationUnavailable", text, "OperationUnavailable(" + text + ")"));
}

class EngineOperations final : public Operations {
 public:
  void update(PatchOperation operation) override { end_patch(std::move(operation), "update"); }
  void repair(PatchOperation operation) override { end_patch(std::move(operation), "repair"); }
  void uninstall(MessageSender sender, ApplicationInfo record) override {
    sender.send(tessaron::message::UninstallExitEvent{record.application_id, record.branch_id,
                                                      unavailable("uninstall")});
  }
  void cancel(MessageSender sender, ApplicationInfo record) override {
    sender.send(tessaron::message::CancelExitEvent{record.application_id, record.branch_id, unavailable("cancel")});
  }
  void run_launch_setup(const absolute_path::AbsolutePath& install_dir, const std::string& platform,
                        const tessaron::message::ReplyFunction& reply) override {
    launch_setup_reply::run_launch_setup(install_dir, platform, reply);
  }

 private:
  static void end_patch(PatchOperation operation, std::string_view name) {
    const ApplicationInfo& record = operation.record;
    operation.sender.send(
        tessaron::message::UpdateExitEvent{record.application_id, record.branch_id, unavailable(name)});
  }
};

}  // namespace

std::shared_ptr<Operations> engine_operations() { return std::make_shared<EngineOperations>(); }

}  // namespace corvane_tessaron::application_manager
