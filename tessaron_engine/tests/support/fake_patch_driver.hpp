// Test support: a patch driver that records what update and repair hand it
// and does what the test tells it to instead of patching.
//
//   tessaron::test_support::FakePatchDriver driver;
//   driver.on_download = [&](auto& request) { write the planned chunks ... };
//   patcher::update(..., driver);
//   EXPECT_EQ(driver.patches().size(), 1u);
//
// Without an action, `do_patch` and `download` succeed doing nothing.
// Thread rule: the operation's thread calls the driver while the test thread
// may read what it recorded; a mutex guards the records. Set the actions
// before the driver is used.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tessaron/manifest/manifest.hpp"
#include "tessaron/patch/plan.hpp"
#include "tessaron/patch/update_driver.hpp"

namespace tessaron::test_support {

class FakePatchDriver final : public patch::patcher::PatchDriver {
 public:
  // What one `do_patch` was given (copies).
  struct Patch {
    std::string install_dir;
    manifest::Manifest local;
    manifest::Manifest target;
    std::vector<std::string> manifest_label_ids;
    request_signer::ManifestsIndex manifests_index;
    std::string platform;
  };
  // What one `download` was given.
  struct Download {
    std::string target_dir;
    patch::plan::Plan plan;
    bool has_chunk_index = false;
    patch::Stage stage = patch::Stage::Queued;
  };

  std::function<void(patch::patcher::PatchRequest&)> on_patch;
  std::function<void(patch::patcher::RepairDownloadRequest&)> on_download;

  void do_patch(patch::patcher::PatchRequest request) const override {
    {
      const std::lock_guard lock(mutex_);
      patches_.push_back(Patch{request.install_dir.path().native(), request.local_manifest, request.target_manifest,
                               request.manifest_label_ids,
                               request.manifests_index ? *request.manifests_index : request_signer::ManifestsIndex{},
                               request.platform});
    }
    if (on_patch) on_patch(request);
  }

  void download(patch::patcher::RepairDownloadRequest request) const override {
    {
      const std::lock_guard lock(mutex_);
      downloads_.push_back(Download{request.target_dir.path().native(), request.plan, request.chunk_index.has_value(),
                                    request.stage});
    }
    if (on_download) on_download(request);
  }

  std::vector<Patch> patches() const {
    const std::lock_guard lock(mutex_);
    return patches_;
  }
  std::vector<Download> downloads() const {
    const std::lock_guard lock(mutex_);
    return downloads_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Patch> patches_;
  mutable std::vector<Download> downloads_;
};

}  // namespace tessaron::test_support
