#include "tessaron/patch/update_driver.hpp"

#include "tessaron_error/failure.hpp"

namespace tessaron::patch::patcher {
namespace {

// The engine's driver. The patch driver and the transfer loop are built
// beside this library; until they are linked in, a patch that reaches them
// fails with this text instead of doing half of its work.
class EnginePatchDriver final : public PatchDriver {
 public:
  void do_patch(PatchRequest) const override { missing("patch driver"); }
  void download(RepairDownloadRequest) const override { missing("transfer loop"); }

 private:
  [[noreturn]] static void missing(const char* what) {
    throw tessaron_error::Error(tessaron_error::IoFailure(
        tessaron_error::IoFailure::Kind::Unsupported, std::string("the ") + what + " is not part of this build"));
  }
};

}  // namespace

const PatchDriver& engine_patch_driver() noexcept {
  static const EnginePatchDriver driver;
  return driver;
}

}  // namespace tessaron::patch::patcher
