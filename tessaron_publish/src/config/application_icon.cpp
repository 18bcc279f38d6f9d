/*
 * Fetches one application icon with a single GET and hands back the answer's text, an empty
 * optional for a 404, and an error for every other status but 200.
 */
#include "tessaron/config/application_icon.hpp"

#include <utility>

#include "config/request_frame.hpp"

namespace tessaron::api_client::client {

namespace frame = request_frame;

std::optional<std::string> get_application_icon(ApiClient& client, std::string_view application_id,
                                                std::string_view icon, std::uint32_t size) {
  std::string url = frame::application_url(client, application_id) + "/assets/";
  // The icon text enters the path as given, unescaped here: icon "abc" with size 64 ends the URL
  // in "/assets/abc.png?size=64".
  url += icon;
  url += ".png?size=" + std::to_string(size);
  tessaron_http::Response response = client.get(url);
  if (response.status() == 404) return std::nullopt;
  if (response.status() != 200) frame::raise_error_answer(std::move(response));
  return response.take_text();
}

}  // namespace tessaron::api_client::client
