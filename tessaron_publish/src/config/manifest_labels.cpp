/*
 * Fetches the manifest labels of an application with a retried GET and reads the JSON body as a
 * list. A status other than 200 throws before the body is read as labels.
 */
#include "tessaron/config/manifest_labels.hpp"

#include <utility>

#include "config/request_frame.hpp"

namespace tessaron::api_client::client {

namespace frame = request_frame;

std::vector<ManifestLabel> list_manifest_labels(ApiClient& client, std::uint64_t application_id) {
  tessaron_http::Response response =
      frame::get_with_json_type(client, frame::application_url(client, application_id) + "/manifest-labels");
  if (response.status() != 200) frame::raise_error_answer(std::move(response));
  return frame::read_json_body<std::vector<ManifestLabel>>(response);
}

}  // namespace tessaron::api_client::client
