/*
 * Lists, creates, deletes and promotes an application's branches over the store's web API. Each
 * call builds its URL from the application's base URL, sends it through a request_frame helper and
 * compares the status with the ones it accepts before it reads a body. Deletion leaves the sending
 * and the status check to the shared helper.
 */
#include "tessaron/config/branches.hpp"

#include <string>
#include <utility>

#include "config/request_frame.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron::api_client::client {

using tessaron_http::Method;
using tessaron_http::Response;
namespace frame = request_frame;

namespace {

std::string branch_url(const ApiClient& client, std::uint64_t application_id, std::uint64_t branch_id) {
  return frame::application_url(client, application_id) + "/branches/" + std::to_string(branch_id);
}

}  // namespace

std::vector<Branch> list_branches(ApiClient& client, std::uint64_t application_id) {
  Response response = frame::get_with_json_type(client, frame::application_url(client, application_id) + "/branches");
  // Relies on raise_error_answer not returning: it takes the response by move, and the next line
  // reads that same response as a list.
  if (response.status() != 200) frame::raise_error_answer(std::move(response));
  return frame::read_json_body<std::vector<Branch>>(response);
}

Branch create_branch(ApiClient& client, std::uint64_t application_id, std::string_view name) {
  // The writer escapes the name, so quotes in it cannot break the body; "beta" gives
  // {"name":"beta"}.
  tessaron_json::Writer body;
  body.begin_object();
  body.key("name");
  body.string(name);
  body.end_object();
  Response response = frame::send_json_once(
      client, Method::Post, frame::application_url(client, application_id) + "/branches", body.take());
  // Both 200 and 201 count as created, and either must carry the new branch as JSON.
  if (response.status() != 200 && response.status() != 201) frame::raise_error_answer(std::move(response));
  return frame::read_json_body<Branch>(response);
}

void delete_branch(ApiClient& client, std::uint64_t application_id, std::uint64_t branch_id) {
  frame::delete_resource(client, branch_url(client, application_id, branch_id));
}

void promote_branch(ApiClient& client, std::uint64_t application_id, std::uint64_t branch_id,
                    std::uint64_t target_branch_id) {
  // Source and target both sit in the path and no body is sent: promoting 5 to 9 ends in
  // "/branches/5/promote/9". Only 204 is success, so even a 200 raises.
  Response response = frame::send_once(
      client, Method::Put,
      branch_url(client, application_id, branch_id) + "/promote/" + std::to_string(target_branch_id));
  if (response.status() != 204) frame::raise_error_answer(std::move(response));
}

}  // namespace tessaron::api_client::client
