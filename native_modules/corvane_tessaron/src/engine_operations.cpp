// The operations the engine starts: the patching engine's update, repair,
// uninstall and cancel (tessaron/operations.hpp), and the launch setup with
// its replies (launch_setup_reply.hpp).
#include <utility>

#include "corvane_tessaron/launch_setup_reply.hpp"
#include "corvane_tessaron/operations.hpp"
#include "tessaron/operations.hpp"

namespace corvane_tessaron::application_manager {
namespace {

using tessaron::application_info::ApplicationInfo;
using tessaron::message::MessageSender;

// One per engine: the operations it starts share what stopped transfers
// left (the bodies so far of cut transfers, the chunks fetched but not yet
// written), so that a paused patch's resume (a new operation) fetches only
// what had not arrived.
class EngineOperations final : public Operations {
 public:
  void update(PatchOperation op) override {
    tessaron::update(std::move(op.sender), op.record, std::move(op.platform), std::move(op.api), op.interrupt,
                     options_);
  }
  void repair(PatchOperation op) override {
    tessaron::repair(std::move(op.sender), op.record, std::move(op.platform), std::move(op.api), op.interrupt,
                     options_);
  }
  // The manager starts these once a running patch of the branch has ended:
  // what its transfers left can no longer serve (at most one patch runs at a
  // time, so nothing else is in the stores but what a patch of another branch,
  // stopped for this one's, left; that one fetches it again).
  void uninstall(MessageSender sender, ApplicationInfo record) override {
    options_.leftovers.clear();
    tessaron::uninstall(record, sender);
  }
  void cancel(MessageSender sender, ApplicationInfo record) override {
    options_.leftovers.clear();
    tessaron::cancel(record, sender);
  }
  void run_launch_setup(const absolute_path::AbsolutePath& install_dir, const std::string& platform,
                        const tessaron::message::ReplyFunction& reply) override {
    launch_setup_reply::run_launch_setup(install_dir, platform, reply);
  }

 private:
  tessaron::OperationOptions options_ = [] {
    tessaron::OperationOptions options;
    options.leftovers = tessaron::patch::patcher::TransferLeftovers::make();
    return options;
  }();
};

}  // namespace

std::shared_ptr<Operations> engine_operations() { return std::make_shared<EngineOperations>(); }

}  // namespace corvane_tessaron::application_manager
