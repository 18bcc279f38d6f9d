#include "tessaron/patch/update_driver.hpp"

#include <memory>
#include <utility>

#include "tessaron/patch/transfer_loop.hpp"

namespace tessaron::patch::patcher {

namespace {

// `environment` with the transfer keeping what it leaves in `leftovers`.
DriverEnvironment with_leftovers(const DriverEnvironment& environment, const TransferLeftovers& leftovers) {
  DriverEnvironment out = environment;
  leftovers.apply_to(out.transfer.reader);
  return out;
}

}  // namespace

void EnginePatchDriver::do_patch(PatchRequest request) const {
  patcher::do_patch(std::move(request.record), request.app_sender, request.install_dir, request.local_manifest,
                    request.target_manifest, request.manifest_path, std::move(request.manifests_index),
                    std::move(request.manifest_label_ids), std::move(request.platform), request.api_client,
                    std::move(request.interrupt), with_leftovers(environment_, request.leftovers));
}

void EnginePatchDriver::download(RepairDownloadRequest request) const {
  // A repair writes in place and keeps no journal: an interrupted repair
  // verifies everything again next time. The installed files are the
  // user's: a link the user made there (a file kept on another drive) is
  // written through, as the user chose.
  TransferConfig transfer = with_leftovers(environment_, request.leftovers).transfer;
  transfer.writer.follow_links = true;
  patcher::download(request.target_dir, request.app_sender, std::move(request.plan), std::nullopt,
                    std::move(request.chunk_index),
                    std::make_unique<request_signer::RequestSigner>(std::move(request.request_signer)), request.stage,
                    request.interrupt, std::move(transfer));
}

const PatchDriver& engine_patch_driver() noexcept {
  static const EnginePatchDriver driver;
  return driver;
}

}  // namespace tessaron::patch::patcher
