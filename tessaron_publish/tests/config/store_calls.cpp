/*
 * Gives twelve client functions one common shape, client in and text out, so that a test can loop
 * over them without knowing their argument or result types. The table is built on first use and
 * then stays; a row is picked by name or by iterating, and running it through outcome() turns a
 * result or a thrown tessaron_error::Error into one comparable line. The rows capture nothing:
 * they draw on the header's constants and on the lists and helpers below. Clients made by the
 * fixture share its fake clock.
 */
#include "config/store_calls.hpp"

#include <algorithm>
#include <optional>

#include "tessaron/config/application_icon.hpp"
#include "tessaron/config/branches.hpp"
#include "tessaron/config/builds.hpp"
#include "tessaron/config/manifest_labels.hpp"
#include "tessaron/config/uploads.hpp"
#include "tessaron/manifest/chunk_hash.hpp"

namespace tessaron::api_client::test_support {
namespace {

using client::ApiClient;

// The texts a ManifestInput of the calls refers to.
const std::vector<std::string> kPlatforms = {"linux"};
const std::vector<std::string> kNone;

// The returned input only refers to its texts, so they come from a literal and from lists at
// namespace scope. A local vector here would be gone by the time the request is written.
std::vector<ManifestInput> manifests() {
  ManifestInput input;
  input.label = "base";
  input.platforms = kPlatforms;
  input.locales = kNone;
  input.redistributables = kNone;
  return {input};
}

// One file without a hash and one with, so that a single request carries both forms.
std::vector<CreateFileInput> files() {
  return {CreateFileInput{1, std::nullopt}, CreateFileInput{0xABC, "d41d8cd98f00b204e9800998ecf8427e"}};
}

template <class T>
std::string ids(const std::vector<T>& records) {
  std::string out = "[";
  // The text starts as "[", so a length above 1 means that an id has already been written and a
  // comma is due. Ids 3 and 4 give "[3,4]", no records give "[]".
  for (const T& r : records) out += (out.size() > 1 ? "," : "") + r.id;
  return out + "]";
}

}  // namespace

const std::vector<StoreCall>& store_calls() {
  using namespace client;
  static const std::vector<StoreCall> calls = {
      {"get_latest_build", "GET", "/applications/7/branches/8/builds/latest", "retried",
       [](ApiClient& c) {
         const auto build = get_latest_build(c, kApplicationId, kBranchId);
         return build ? "build " + build->id : std::string("none");
       }},
      {"list_builds", "GET", "/applications/7/branches/8/builds", "retried",
       [](ApiClient& c) { return "builds " + ids(list_builds(c, kApplicationId, kBranchId)); }},
      {"list_manifest_labels", "GET", "/applications/7/manifest-labels", "retried",
       [](ApiClient& c) { return "labels " + ids(list_manifest_labels(c, kApplicationId)); }},
      {"list_branches", "GET", "/applications/7/branches", "retried",
       [](ApiClient& c) { return "branches " + ids(list_branches(c, kApplicationId)); }},
      {"create_branch", "POST", "/applications/7/branches", "single",
       [](ApiClient& c) {
         const Branch b = create_branch(c, kApplicationId, "main");
         return "branch " + b.id + " " + b.name;
       }},
      {"delete_build", "DELETE", "/applications/7/builds/42", "single",
       [](ApiClient& c) {
         // Deleting takes the numeric build id, 42, whereas publishing and creating files take the
         // text id "b-1"; the paths in the rows differ accordingly.
         delete_build(c, kApplicationId, kBuildId);
         return std::string("done");
       }},
      {"delete_branch", "DELETE", "/applications/7/branches/8", "single",
       [](ApiClient& c) {
         delete_branch(c, kApplicationId, kBranchId);
         return std::string("done");
       }},
      {"promote_branch", "PUT", "/applications/7/branches/8/promote/9", "single",
       [](ApiClient& c) {
         promote_branch(c, kApplicationId, kBranchId, kTargetBranchId);
         return std::string("done");
       }},
      {"get_application_icon", "GET", "/applications/7/assets/abc.png", "retried",
       [](ApiClient& c) {
         // The application id is passed as text here, and the 64 does not show up in the row's
         // path.
         const auto icon = get_application_icon(c, "7", "abc", 64);
         return icon ? "icon " + std::to_string(icon->size()) + " bytes" : std::string("none");
       }},
      {"create_build", "POST", "/applications/7/branches/8/builds", "single",
       [](ApiClient& c) {
         const CreateBuildData data = create_build(c, kApplicationId, kBranchId, manifests(), std::nullopt);
         return "build " + data.build.id + " uploads " + ids(data.manifest_uploads);
       }},
      {"publish_build", "POST", "/applications/7/branches/8/builds/b-1/publish", "single",
       [](ApiClient& c) {
         publish_build(c, kApplicationId, kBranchId, kBuildIdText);
         return std::string("done");
       }},
      {"create_files", "POST", "/applications/7/builds/b-1/files", "create_files",
       [](ApiClient& c) {
         std::string out = "files";
         for (const auto& [id, url] : create_files(c, kApplicationId, kBuildIdText, files())) {
           // Ids are printed in decimal, so 0xABC with the URL "u" adds " 2748=u".
           out += " " + manifest::chunk_hash::to_decimal(id) + "=" + url;
         }
         return out;
       }},
  };
  return calls;
}

const StoreCall& store_call(std::string_view name) {
  const auto& calls = store_calls();
  const auto it = std::find_if(calls.begin(), calls.end(), [&](const StoreCall& c) { return c.name == name; });
  // A mistyped name throws instead of returning an empty row. The reference returned otherwise
  // stays valid, since the table is static.
  if (it == calls.end()) throw std::invalid_argument("no call " + std::string(name));
  return *it;
}

// Exceptions of other types are not turned into text but pass through to the test.
std::string outcome(const StoreCall& call, client::ApiClient& api, const std::string& url) {
  std::string text;
  try {
    text = "ok " + call.run(api);
  } catch (const tessaron_error::Error& e) {
    const auto* kind = e.as<tessaron_error::TessaronError>();
    text = std::string(kind ? tessaron_error::TessaronError::kind_name(kind->kind()) : e.failure().name()) + ": " +
           e.display();
  }
  // The search resumes where the replacement was put, so the URL must not be empty or occur inside
  // "{url}" itself, or the loop would not end. Results are rewritten as well as failures, which
  // matters for the upload URLs of create_files.
  for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url, at)) {
    text.replace(at, url.size(), "{url}");
  }
  return text;
}

// UnknownError is thus ambiguous: it may be the error's own kind or stand for a failure that is no
// TessaronError.
tessaron_error::Kind kind_of(const tessaron_error::Error& e) {
  const auto* k = e.as<tessaron_error::TessaronError>();
  return k ? k->kind() : tessaron_error::Kind::UnknownError;
}

client::ApiClient StoreCallTest::client_for(std::string endpoint) {
  return client::ApiClient(config::Config{std::move(endpoint), credentials::PlainCredentials{"u1", "tok"}}, timing);
}

}  // namespace tessaron::api_client::test_support
