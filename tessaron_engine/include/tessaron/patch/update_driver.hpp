// `PatchDriver`: the two steps of the patching engine that update and repair
// hand their work to, behind one small interface so that the assembly of the
// target manifest and the repair loop can be run against a fake.
//
//   do_patch  brings an install directory from its installed manifest to a
//             target manifest: journal, planning, disk, transfer, moving the
//             rebuilt files into "content", removing the obsolete ones,
//             writing "MANIFEST" (the patch driver).
//   download  one transfer of a plan into a directory, without a journal: a
//             repair pass writes the corrupt chunks back in place (the
//             transfer loop).
//
// `engine_patch_driver` is the engine's own: it calls the patch driver's
// `do_patch` (driver.hpp) and the transfer loop's `download`
// (transfer_loop.hpp) with these arguments. Tests give update and repair a
// fake instead.
//
// Thread rule: the driver keeps no state between calls; each call runs on
// the operation's thread and owns what it starts (journal, transfer threads)
// until it returns.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "tessaron/api_client/client.hpp"
#include "tessaron/api_client/request_signer.hpp"
#include "tessaron/application_info.hpp"
#include "tessaron/interrupt.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron/patch/driver.hpp"
#include "tessaron/patch/plan.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron/patch/transfer_leftovers.hpp"
#include "tessaron_parcel/reader/chunk_index.hpp"

namespace tessaron::patch::app_sender {
class AppSender;
}  // namespace tessaron::patch::app_sender

namespace tessaron::patch::patcher {

// What `do_patch` is given. The references live as long as the call.
struct PatchRequest {
  application_info::ApplicationInfo record;
  app_sender::AppSender& app_sender;
  absolute_path::AbsolutePath install_dir;
  // The installed manifest (the empty default when nothing is installed) and
  // the manifest to install.
  const manifest::Manifest& local_manifest;
  const manifest::Manifest& target_manifest;
  // `install_dir`/"MANIFEST", written last.
  absolute_path::AbsolutePath manifest_path;
  // Chunk hash -> manifest id, for the request signer.
  request_signer::SharedManifestsIndex manifests_index;
  std::vector<std::string> manifest_label_ids;
  std::string platform;
  api_client::ApiClient& api_client;
  interrupt::Interrupt interrupt;
  // What stopped transfers left, shared across the engine's operations; the
  // default shares nothing.
  TransferLeftovers leftovers;
};

// What one repair download is given.
struct RepairDownloadRequest {
  // The directory the chunks are written into, at the places of the plan.
  absolute_path::AbsolutePath target_dir;
  app_sender::AppSender& app_sender;
  plan::Plan plan;
  // Where chunks still intact on disk are taken from instead of the network;
  // none for none. A copy shares the index.
  std::optional<tessaron_parcel::reader::chunk_index::ChunkIndex> chunk_index;
  request_signer::RequestSigner request_signer;
  // The stage shown during the transfer.
  Stage stage = Stage::Repairing;
  interrupt::Interrupt interrupt;
  // As in `PatchRequest`.
  TransferLeftovers leftovers;
};

class PatchDriver {
 public:
  virtual ~PatchDriver() = default;

  // Throws: the patch's failure (`Interrupted` for a pause or cancel).
  virtual void do_patch(PatchRequest request) const = 0;
  // Throws: the transfer's failure (`Interrupted` for a pause or cancel).
  virtual void download(RepairDownloadRequest request) const = 0;
};

// The engine's driver over `environment` (driver.hpp): tests and benchmarks
// give it a file system that fails or smaller transfer settings. Repair
// downloads use the environment's transfer settings. Each store a request's
// leftovers hold replaces the environment's for its transfer.
class EnginePatchDriver final : public PatchDriver {
 public:
  explicit EnginePatchDriver(DriverEnvironment environment = {}) : environment_(std::move(environment)) {}

  void do_patch(PatchRequest request) const override;
  void download(RepairDownloadRequest request) const override;

 private:
  DriverEnvironment environment_;
};

// The engine's driver with the system's environment. Lives for the whole
// process.
const PatchDriver& engine_patch_driver() noexcept;

}  // namespace tessaron::patch::patcher
