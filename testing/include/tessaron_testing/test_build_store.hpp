// One call for end-to-end tests: a seeded test tree published as release 1
// (and, when asked, its second version as release 2, which becomes the live
// build), served by a fake store with its content server.
//
//   tessaron_testing::ServedBuildsOptions options;
//   options.second_version = true;
//   tessaron_testing::ServedBuilds served(options);
//   engine config: api_endpoint = served.store().url(), application and branch
//   ids of served.first(), target build served.second()->build_id ...
//   served.store().inject(Fault::status(served.blocks_path() + "*", 503, 3));
//   ... run the engine ...
//   EXPECT_EQ(served.store().count("GET", served.blocks_path() + "*"), ...);
//
// Everything lives in one temporary directory (the trees under "tree1" and
// "tree2", the published output under "out"), removed with the object.
//
// Thread rule: as FakeStore.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tessaron_testing/fake_store.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "tessaron_testing/test_build.hpp"
#include "tessaron_testing/test_build_content.hpp"

namespace tessaron_testing {

struct ServedBuildsOptions {
  std::uint64_t seed = 1;
  std::uint64_t size = 2 * 1024 * 1024;   // of the first tree
  std::uint64_t chunk_size = 64 * 1024;
  bool second_version = false;
  StoreOptions store;
};

// Read access to one manifest's content, as a signature answer grants it.
struct ContentAccess {
  std::string endpoint;  // the content server's base URL
  std::int64_t expires = 0;
  std::string signature;
  std::string query;  // `signed_query` of the above, for user "7"
};

// Asks `store` (with curl) for the signatures of every manifest of `build`,
// as the engine does: manifest id -> its access.
// Throws std::exception (curl's failure, or the JSON parser's) when the store
// does not answer 200 with a signature answer.
std::map<std::string, ContentAccess> request_content_access(const FakeStore& store, const PublishedBuild& build);

class ServedBuilds {
 public:
  // Throws: what `plan_tree`, `write_tree`, `publish_build` and `FakeStore`
  // throw; nothing is left behind.
  explicit ServedBuilds(const ServedBuildsOptions& options = {});

  FakeStore& store() noexcept { return *store_; }
  const std::filesystem::path& out() const noexcept { return out_; }
  const TreePlan& first_plan() const noexcept { return first_plan_; }
  const std::filesystem::path& first_tree() const noexcept { return first_tree_; }
  const PublishedBuild& first() const noexcept { return first_; }
  // Only with `second_version`.
  const std::optional<TreePlan>& second_plan() const noexcept { return second_plan_; }
  const std::optional<PublishedBuild>& second() const noexcept { return second_; }
  std::filesystem::path second_tree() const { return dir_.path() / "tree2"; }

  // "/apps/APP/blocks/": the path of every block of the builds, for faults
  // and counts (append "*").
  std::string blocks_path() const;

 private:
  TempDir dir_;
  std::filesystem::path out_;
  std::filesystem::path first_tree_;
  TreePlan first_plan_;
  PublishedBuild first_;
  std::optional<TreePlan> second_plan_;
  std::optional<PublishedBuild> second_;
  std::unique_ptr<FakeStore> store_;
};

}  // namespace tessaron_testing
