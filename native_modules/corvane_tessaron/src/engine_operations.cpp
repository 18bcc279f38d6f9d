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

class EngineOperations final : public Operations {
 public:
  void update(PatchOperation op) override {
    tessaron::update(std::move(op.sender), op.record, std::move(op.platform), std::move(op.api), op.interrupt);
  }
  void repair(PatchOperation op) override {
    tessaron::repair(std::move(op.sender), op.record, std::move(op.platform), std::move(op.api), op.interrupt);
  }
  void uninstall(MessageSender sender, ApplicationInfo record) override { tessaron::uninstall(record, sender); }
  void cancel(MessageSender sender, ApplicationInfo record) override { tessaron::cancel(record, sender); }
  void run_launch_setup(const absolute_path::AbsolutePath& install_dir, const std::string& platform,
                        const tessaron::message::ReplyFunction& reply) override {
    launch_setup_reply::run_launch_setup(install_dir, platform, reply);
  }
};

}  // namespace

std::shared_ptr<Operations> engine_operations() { return std::make_shared<EngineOperations>(); }

}  // namespace corvane_tessaron::application_manager
