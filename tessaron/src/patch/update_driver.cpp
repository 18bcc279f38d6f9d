#include "tessaron/patch/update_driver.hpp"

#include <memory>
#include <utility>

#include "tessaron/patch/driver.hpp"
#include "tessaron/patch/transfer_loop.hpp"

namespace tessaron::patch::patcher {
namespace {

class EnginePatchDriver final : public PatchDriver {
 public:
  void do_patch(PatchRequest request) const override {
    patcher::do_patch(std::move(request.record), request.app_sender, request.install_dir, request.local_manifest,
                      request.target_manifest, request.manifest_path, std::move(request.manifests_index),
                      std::move(request.manifest_label_ids), std::move(request.platform), request.api_client,
                      std::move(request.interrupt));
  }

  void download(RepairDownloadRequest request) const override {
    patcher::download(request.target_dir, request.app_sender, std::move(request.plan), std::nullopt,
                      std::move(request.chunk_index),
                      std::make_unique<request_signer::RequestSigner>(std::move(request.request_signer)),
                      request.stage, request.interrupt);
  }
};

}  // namespace

const PatchDriver& engine_patch_driver() noexcept {
  static const EnginePatchDriver driver;
  return driver;
}

}  // namespace tessaron::patch::patcher
