/*
 * Checks how a target manifest is assembled from a scripted store: which manifests are merged,
 * which manifest id each chunk is indexed under, and which requests are sent. The fixture scripts
 * the build lookup, the signature answer and the manifest downloads, and make() then runs
 * make_manifest against them, so a test has to script its answers before calling make().
 * Redistributables belong to a second application, whose requests follow those of the own build.
 * The last test calls add_manifest_to_index directly, without a store.
 */
#include "tessaron/patch/update_manifest.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_client/patch_calls_support.hpp"
#include "support/manifest_records.hpp"
#include "tessaron/api_client/request_signer.hpp"
#include "tessaron/manifest/manifest_merge.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_logging/testing/log_capture.hpp"

namespace tessaron::patch {
namespace {

using api_client::test_support::kind_of;
using api_client::test_support::signature_answer;
using manifest::Chunk;
using manifest::Manifest;
using tessaron_error::Error;
using tessaron_error::Kind;
using tessaron_error::testing::failure_of;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;
using tessaron_testing::FakeAnswer;
using test_support::file_with;

const std::string kRedist = std::to_string(request_signer::redistributables_application_id());

// The size is summed from `m.files` after the move, because the parameter `files` no longer holds
// the entries by then.
Manifest manifest_of(std::vector<std::string> ids, std::map<std::string, manifest::File> files) {
  Manifest m;
  m.ids = std::move(ids);
  m.files = std::move(files);
  for (const auto& [path, file] : m.files) m.size += file.size;
  return m;
}

// An install script for `platform`; done when `done` (a condition that
// reads as met on this platform: one key whose expected value is empty).
manifest::ExecutableCommand script(bool done) {
  manifest::ExecutableCommand c = test_support::command("setup.sh");
  // Without a condition the script counts as still to run: one script(false) for win64 is enough
  // to keep a redistributable in the merge.
  if (done) c.completion_conditions.registry_keys.push_back(registry::RegistryKey{"HKLM\\done", "", std::nullopt});
  return c;
}

// Each pair is a manifest id and its label id, and every manifest is for win64, the platform
// make() asks for. The strings are pasted in unescaped, so they must need no JSON escaping. An
// empty list gives "manifests":[].
std::string build_json(const std::string& application, const std::string& build,
                       const std::vector<std::pair<std::string, std::string>>& manifest_labels) {
  std::string json = R"({"id":")" + build + R"(","application_id":")" + application + R"(","status":"READY","manifests":[)";
  for (std::size_t i = 0; i < manifest_labels.size(); ++i) {
    if (i != 0) json += ",";
    json += R"({"id":")" + manifest_labels[i].first + R"(","label":{"id":")" + manifest_labels[i].second +
            R"(","application_id":")" + application + R"("},"platforms":["win64"]})";
  }
  return json + "]}";
}

// The record's ids 10, 20 and 30 are repeated in the paths that serve_target() scripts; change one
// and the other has to follow.
class MakeManifestTest : public api_client::test_support::StoreClientTest {
 protected:
  MakeManifestTest() {
    record.application_id = "10";
    record.branch_id = "20";
    record.target_build_id = "30";
    // The capture is one instance for the whole process, so messages of earlier tests would
    // otherwise still be in it.
    LogCapture::instance().clear();
  }

  // Build 30 of application 10 lists `manifests` (id, label); each of
  // `served` is signed and served.
  void serve_target(const std::vector<std::pair<std::string, std::string>>& manifests,
                    const std::vector<Manifest>& served) {
    // The build may list more manifests than are served: a listed one that no test asks for needs
    // no download script.
    store.script("GET", "/applications/10/branches/20/builds/30", {FakeAnswer::json(200, build_json("10", "30", manifests))});
    serve_signed("10", "30", served);
  }

  // Reads the first id of each manifest, so each needs at least one. The signature answer names
  // just these ids: m40 and m42 give "40" and "42".
  void serve_signed(const std::string& application, const std::string& build, const std::vector<Manifest>& served) {
    std::vector<std::string> ids;
    for (const Manifest& m : served) {
      ids.push_back(m.ids.front());
      store.script("GET", "/apps/" + application + "/builds/" + build + "/manifests/" + m.ids.front() + "/metadata/MANIFEST",
                   {FakeAnswer::json(200, tessaron_json::to_string(m))});
    }
    store.script("POST", "/applications/" + application + "/download-signatures", {signature_answer(ids, "s", store.url())});
  }

  // The redistributables application's live build 90 serves `served`.
  void serve_redistributables(const std::vector<Manifest>& served) {
    // The live build lists no manifests of its own. The redistributables are asked for by the
    // label ids in the base manifest, and the signature answer names the manifests to fetch.
    store.script("GET", "/applications/" + kRedist + "/branches/" + kRedist + "/builds/live",
                 {FakeAnswer::json(200, build_json(kRedist, "90", {}))});
    serve_signed(kRedist, "90", served);
  }

  TargetManifest make(const std::vector<std::string>& target_ids) {
    api_client::ApiClient c = client();
    return make_manifest(c, record, target_ids, "win64");
  }

  // Counts the live-build and signature requests of that application; manifest downloads go under
  // "/apps/" and are not included.
  std::size_t redistributable_requests() const { return store.count("*", "/applications/" + kRedist + "*"); }

  application_info::ApplicationInfo record;
};

TEST_F(MakeManifestTest, MergesTheManifestsOfTheTargetIdsAndIndexesTheirChunks) {
  // Both manifests hold "same" with different chunks. The merged manifest has one entry for it,
  // yet the index expects 0xC under 40 and 0xD under 42, so it is filled from each manifest and
  // not from the merge.
  const Manifest m40 = manifest_of({"40"}, {{"a", file_with({Chunk{0xA, 4, 2}})}, {"same", file_with({Chunk{0xC, 1, 1}})}});
  const Manifest m42 = manifest_of({"42"}, {{"b", file_with({Chunk{0xB, 5, 3}})}, {"same", file_with({Chunk{0xD, 2, 2}})}});
  serve_target({{"40", "50"}, {"41", "51"}, {"42", "52"}}, {m40, m42});

  const TargetManifest target = make({"42", "40"});

  // The labels follow the build's order, not the order of the ids asked for.
  EXPECT_EQ(target.manifest_label_ids, (std::vector<std::string>{"50", "52"}));
  const auto requests = store.requests();
  ASSERT_GE(requests.size(), 2u);
  // Request 0 is the build lookup and request 1 asks for the signatures. Label 51 is absent
  // because manifest 41 was not asked for.
  EXPECT_EQ(requests[1].body, R"({"manifest_label_ids":["50","52"]})");

  EXPECT_EQ(target.manifest, manifest::merge_many({m40, m42}));
  const request_signer::ManifestsIndex expected = {{0xA, 40}, {0xC, 40}, {0xB, 42}, {0xD, 42}};
  EXPECT_EQ(*target.manifests_index, expected);
  EXPECT_EQ(redistributable_requests(), 0u) << "no redistributable label, no request";
}

TEST_F(MakeManifestTest, NoManifestForTheIdsAskedForFails) {
  // The build lists 40 and the test asks for 41, so no label is left to request.
  serve_target({{"40", "50"}}, {});
  const Error e = failure_of([&] { make({"41"}); });
  EXPECT_EQ(kind_of(e), Kind::NoManifests);
  EXPECT_EQ(e.display(), "There were no manifests to patch");
}

TEST_F(MakeManifestTest, StoreFailuresOfTheOwnBuildPassUnchanged) {
  // A 404 here keeps its own kind, while a failure among the redistributables is wrapped in
  // another error.
  store.script("GET", "/applications/10/branches/20/builds/30", {FakeAnswer::json(404, "")});
  EXPECT_EQ(kind_of(failure_of([&] { make({"40"}); })), Kind::BuildNotFound);
}

TEST_F(MakeManifestTest, AddsOnlyTheRedistributablesThatStillHaveAScriptToRun) {
  Manifest base = manifest_of({"40"}, {{"game", file_with({Chunk{0x1, 4, 4}})}});
  // A redistributable label in the base manifest is what sets off the second lookup.
  base.redistributable_label_ids = {"60"};
  serve_target({{"40", "50"}}, {base});

  Manifest needed = manifest_of({"91"}, {{"redist/vc.exe", file_with({Chunk{0x2, 3, 3}, Chunk{0x1, 4, 4}})}});
  // One of the two scripts is done and the other is not; a single unfinished one keeps the whole
  // manifest.
  needed.post_install_scripts["win64"] = {script(true), script(false)};
  Manifest complete = manifest_of({"92"}, {{"redist/dx.exe", file_with({Chunk{0x3, 3, 3}})}});
  complete.post_install_scripts["win64"] = {script(true)};
  Manifest other_platform = manifest_of({"93"}, {{"redist/mac.pkg", file_with({Chunk{0x4, 3, 3}})}});
  // The script is unfinished but belongs to another platform, so it does not count for win64.
  other_platform.post_install_scripts["osx"] = {script(false)};
  serve_redistributables({needed, complete, other_platform});

  const TargetManifest target = make({"40"});

  EXPECT_EQ(target.manifest, manifest::merge(base, needed));
  // The redistributable is indexed last: its manifest wins the shared chunk.
  const request_signer::ManifestsIndex expected = {{0x1, 91}, {0x2, 91}};
  EXPECT_EQ(*target.manifests_index, expected);

  // Requests 0 to 2 are the own build, its signatures and the download of manifest 40; 3 is the
  // live redistributables build and 4 its signatures.
  const auto live = store.requests()[3];
  EXPECT_EQ(live.line(), "GET /applications/" + kRedist + "/branches/" + kRedist +
                             "/builds/live?platform=win64&locale=en-US");
  EXPECT_EQ(store.requests()[4].body, R"({"manifest_label_ids":["60"]})");
}

TEST_F(MakeManifestTest, NoRedistributableToInstallLeavesTheBaseAlone) {
  Manifest base = manifest_of({"40"}, {{"game", file_with({Chunk{0x1, 4, 4}})}});
  base.redistributable_label_ids = {"60"};

  struct Case {
    const char* name;
    std::function<void()> serve;
  };
  Manifest complete = manifest_of({"92"}, {{"redist/dx.exe", file_with({Chunk{0x3, 3, 3}})}});
  complete.post_install_scripts["win64"] = {script(true)};
  const std::vector<Case> cases = {
      {"no live build",
       [this] {
         // A missing live build means there is nothing to install here, unlike the 404 for the own
         // build, which is a failure.
         store.script("GET", "/applications/" + kRedist + "/branches/" + kRedist + "/builds/live",
                        {FakeAnswer::status(404)});
       }},
      {"every script complete", [&] { serve_redistributables({complete}); }},
  };
  for (const Case& c : cases) {
    // Each case starts from a reset store, so the own build is scripted again before the case adds
    // its redistributables.
    store.reset();
    serve_target({{"40", "50"}}, {base});
    c.serve();
    const TargetManifest target = make({"40"});
    EXPECT_EQ(target.manifest, base) << c.name;
    EXPECT_EQ(*target.manifests_index, (request_signer::ManifestsIndex{{0x1, 40}})) << c.name;
    // Proves the redistributables were looked up, so the unchanged manifest comes from the answer
    // and not from a skipped lookup.
    EXPECT_GE(redistributable_requests(), 1u) << c.name;
  }
}

TEST_F(MakeManifestTest, AnyRedistributablesFailureFailsTheWholeAssembly) {
  Manifest base = manifest_of({"40"}, {{"game", file_with({Chunk{0x1, 4, 4}})}});
  base.redistributable_label_ids = {"60"};
  serve_target({{"40", "50"}}, {base});
  store.script("GET", "/applications/" + kRedist + "/branches/" + kRedist + "/builds/live",
               {FakeAnswer::json(200, build_json(kRedist, "90", {}))});
  // The live build answers normally, so the failure comes from the signature request alone.
  store.script("POST", "/applications/" + kRedist + "/download-signatures",
               {FakeAnswer::json(500, R"({"code":10036,"message":"gone"})")});

  const Error e = failure_of([&] { make({"40"}); });
  ASSERT_EQ(kind_of(e), Kind::GetRedistributablesFailed);
  EXPECT_EQ(e.display(), "Could not get redistributables. inner=RedistributableNotFound");
}

TEST(AddManifestToIndexTest, IndexesOneIdAndSkipsOthers) {
  LogCapture::instance().clear();
  // Chunk 0x1 starts under id 7 and must end under 8: a manifest indexed later replaces the
  // earlier owner of a shared chunk.
  request_signer::ManifestsIndex index = {{0x1, 7}};
  add_manifest_to_index(index, manifest_of({"8"}, {{"a", file_with({Chunk{0x1, 1, 1}, Chunk{0x2, 1, 1}})}}));
  EXPECT_EQ(index, (request_signer::ManifestsIndex{{0x1, 8}, {0x2, 8}}));

  // A chunk can be filed under one id only, so a manifest with two is logged and skipped, and 0x3
  // never enters the index.
  const Manifest two_ids = manifest_of({"8", "9"}, {{"b", file_with({Chunk{0x3, 1, 1}})}});
  add_manifest_to_index(index, two_ids);
  EXPECT_EQ(index.size(), 2u);
  const auto info = LogCapture::instance().messages(Level::Info, "tessaron::patch");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0], "Unexpected manifest with multiple ids " + tessaron_json::debug_string(two_ids));

  // The index stores numeric ids, so "x1" is an error; the size stays 2 because chunk 0x4 is not
  // added.
  const Error e = failure_of([&] { add_manifest_to_index(index, manifest_of({"x1"}, {{"c", file_with({Chunk{0x4, 1, 1}})}})); });
  EXPECT_EQ(e.display(), "Failed to parse id. id=\"x1\"");
  EXPECT_EQ(index.size(), 2u);
}

}  // namespace
}  // namespace tessaron::patch
