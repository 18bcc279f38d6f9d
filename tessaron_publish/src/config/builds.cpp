/*
 * Creates, lists, publishes and deletes builds over the store's web API, and looks up a branch's
 * latest one. Most URLs extend the builds path of a branch; deletion addresses the build directly
 * under the application. Listing, creating and publishing turn an unaccepted status into the
 * shared error answer before any body is read, whereas the latest-build lookup has its own status
 * rules.
 */
#include "tessaron/config/builds.hpp"

#include <string>
#include <utility>

#include "config/request_frame.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron::api_client::client {

using tessaron_http::Method;
using tessaron_http::Response;
namespace frame = request_frame;

namespace {

// Branch 7 gives a path ending in "/branches/7/builds"; callers append "/latest" or a build id to
// it.
std::string branch_builds_url(const ApiClient& client, std::uint64_t application_id, std::uint64_t branch_id) {
  return frame::application_url(client, application_id) + "/branches/" + std::to_string(branch_id) + "/builds";
}

// Without a source build the body is {"manifests":[...],"built_with":"TESSARON"}. The manifest
// records only refer to the configuration's texts, so that configuration must still be alive here,
// where they are written out.
std::string create_build_body(const std::vector<ManifestInput>& manifests, const std::optional<Build>& source_build) {
  tessaron_json::Writer body;
  body.begin_object();
  body.key("manifests");
  tessaron_json::write_value(body, manifests);
  // The key is left out, not sent as null, when there is no source build. Only the id of the
  // source build is sent.
  if (source_build) {
    body.key("source_build_id");
    body.string(source_build->id);
  }
  body.key("built_with");
  body.string("TESSARON");
  body.end_object();
  return body.take();
}

}  // namespace

std::optional<Build> get_latest_build(ApiClient& client, std::uint64_t application_id, std::uint64_t branch_id) {
  const Response response = client.get(branch_builds_url(client, application_id, branch_id) + "/latest");
  const std::uint16_t status = response.status();
  if (status == 200) return response.json<Build>();
  // An empty answer and a missing resource both mean that there is no latest build, so a 404 has
  // to be caught before error_for_status sees it.
  if (status == 204 || status == 404) return std::nullopt;
  // Not the error-answer rule: another failing status is the HTTP layer's
  // own failure here, and any other answer means "no build".
  response.error_for_status();
  return std::nullopt;
}

std::vector<Build> list_builds(ApiClient& client, std::uint64_t application_id, std::uint64_t branch_id) {
  Response response = frame::get_with_json_type(client, branch_builds_url(client, application_id, branch_id));
  if (response.status() != 200) frame::raise_error_answer(std::move(response));
  return frame::read_json_body<std::vector<Build>>(response);
}

void delete_build(ApiClient& client, std::uint64_t application_id, std::uint64_t build_id) {
  frame::delete_resource(client, frame::application_url(client, application_id) + "/builds/" +
                                     std::to_string(build_id));
}

CreateBuildData create_build(ApiClient& client, std::uint64_t application_id, std::uint64_t branch_id,
                             const std::vector<ManifestInput>& manifests, const std::optional<Build>& source_build) {
  Response response = frame::send_json_once(client, Method::Post, branch_builds_url(client, application_id, branch_id),
                                            create_build_body(manifests, source_build));
  // Either status must come with a body that reads as CreateBuildData, whose upload entries the
  // caller needs next.
  if (response.status() != 200 && response.status() != 201) frame::raise_error_answer(std::move(response));
  return frame::read_json_body<CreateBuildData>(response);
}

void publish_build(ApiClient& client, std::uint64_t application_id, std::uint64_t branch_id,
                   std::string_view build_id) {
  // The id is text placed in the path unescaped; it is copied into a std::string because a
  // string_view cannot be joined with + here. For id "42" the path ends in "/builds/42/publish".
  Response response = frame::send_once(
      client, Method::Post,
      branch_builds_url(client, application_id, branch_id) + "/" + std::string(build_id) + "/publish");
  // Success may come with or without content; a body sent with a 200 is not read.
  if (response.status() != 200 && response.status() != 204) frame::raise_error_answer(std::move(response));
}

}  // namespace tessaron::api_client::client
