/*
 * Asks a running fake store for download access, and sets up a store that serves one or two
 * releases. The request posts a build's manifest labels with curl and turns the JSON answer into
 * ready query strings keyed by manifest id. The constructor plans and writes a tree, publishes it,
 * may do the same for a second version into the same output, and starts the store last, when that
 * output is complete.
 */
#include "tessaron_testing/test_build_store.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tessaron_testing/process.hpp"

namespace tessaron_testing {

std::map<std::string, ContentAccess> request_content_access(const FakeStore& store, const PublishedBuild& build) {
  using Json = nlohmann::json;
  Json labels = Json::array();
  for (const PublishedManifest& m : build.manifests) labels.push_back(m.label_id);
  const std::string url = store.url() + signatures_url_path(build.application_id) +
                          "?branch_id=" + build.branch_id + "&build_id=" + build.build_id;
  // --data-binary makes this a POST. --fail gives a non-zero exit for an HTTP error, whose body
  // would otherwise go to the parser as if it were an answer.
  const Json answer = Json::parse(output_of({"curl", "--silent", "--show-error", "--fail", "--max-time", "10",
                                             "-H", "Content-Type: application/json", "--data-binary",
                                             Json{{"manifest_label_ids", labels}}.dump(), url}));
  std::map<std::string, ContentAccess> access;
  for (const auto& [manifest_id, entry] : answer.items()) {
    ContentAccess a;
    a.endpoint = entry.at("endpoint").get<std::string>();
    a.expires = entry.at("expires").get<std::int64_t>();
    a.signature = entry.at("signature").get<std::string>();
    // The "7" is no part of the message that download_signature signs.
    a.query = signed_query("7", a.expires, a.signature, manifest_id, build.branch_id);
    access.emplace(manifest_id, std::move(a));
  }
  return access;
}

// out_ and first_tree_ read dir_ during initialisation, and first_plan_ is used at once in the
// body, so dir_ must be declared before those two paths.
ServedBuilds::ServedBuilds(const ServedBuildsOptions& options)
    : dir_("tessaron-served-builds"),
      out_(dir_.path() / "out"),
      first_tree_(dir_.path() / "tree1"),
      first_plan_(plan_tree(options.seed, options.size)) {
  write_tree(first_plan_, first_tree_);
  PublishOptions release = release_options(1);
  release.chunk_size = options.chunk_size;
  // The publisher signs with the key the store is given, so that both agree on each signature.
  release.signing_secret = options.store.signing_secret;
  first_ = publish_build(first_tree_, out_, release);
  if (options.second_version) {
    second_plan_ = plan_second_version(first_plan_);
    write_tree(*second_plan_, second_tree());
    PublishOptions next = release_options(2);
    next.chunk_size = options.chunk_size;
    next.signing_secret = options.store.signing_secret;
    second_ = publish_build(second_tree(), out_, next);
  }
  store_ = std::make_unique<FakeStore>(out_, options.store);
}

std::string ServedBuilds::blocks_path() const { return "/apps/" + first_.application_id + "/blocks/"; }

}  // namespace tessaron_testing
