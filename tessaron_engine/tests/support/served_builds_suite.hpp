// Test support: a suite of tests sharing one fake store that serves a small
// published test build (and its second version when asked), and the records
// that name it.
//
//   class RepairTest : public test_support::ServedBuildsSuite<512 * 1024> {};
//   TEST_F(RepairTest, ...) {
//     auto record = record_of(served().first(), install_path);
//     auto client = store_client();
//   }
//
// Publishing takes a moment, so it happens once per suite; each test starts
// with the store's counters and scripts reset.
// Thread rule: test code; the store answers any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "absolute_path/absolute_path.hpp"
#include "tessaron/api_client/client.hpp"
#include "tessaron/application_info.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron_testing/test_build_store.hpp"

namespace tessaron::test_support {

// The manifest of `build` as the content server serves it.
inline manifest::Manifest published_manifest(const tessaron_testing::PublishedBuild& build) {
  return manifest::Manifest::read(absolute_path::AbsolutePath::with_path(build.manifests.at(0).file));
}

// A record of `build`'s branch, installed at `install_path`, whose target is
// `build`.
inline application_info::ApplicationInfo record_of(const tessaron_testing::PublishedBuild& build,
                                                   const std::filesystem::path& install_path) {
  application_info::ApplicationInfo record;
  record.application_id = build.application_id;
  record.branch_id = build.branch_id;
  record.target_build_id = build.build_id;
  record.target_manifest_ids = {build.manifests.at(0).id};
  record.install_path = install_path.native();
  return record;
}

// A tree of `TreeBytes` in 16 KiB chunks, published and served.
template <std::uint64_t TreeBytes, bool SecondVersion = false>
class ServedBuildsSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    tessaron_testing::ServedBuildsOptions options;
    options.size = TreeBytes;
    options.chunk_size = 16 * 1024;
    options.second_version = SecondVersion;
    served_ = std::make_unique<tessaron_testing::ServedBuilds>(options);
  }
  static void TearDownTestSuite() { served_.reset(); }

 protected:
  ServedBuildsSuite() { served_->store().reset(); }

  static tessaron_testing::ServedBuilds& served() { return *served_; }

  // A client of the store with plain credentials.
  static api_client::ApiClient store_client() { return api_client::ApiClient(store_config()); }
  static api_client::config::Config store_config() {
    return api_client::config::Config::new_from_client("token", "7", served_->store().url());
  }

 private:
  static inline std::unique_ptr<tessaron_testing::ServedBuilds> served_;
};

}  // namespace tessaron::test_support
