/*
 * Builds application URLs and sends requests through the API client. The one-attempt helpers
 * create a request and hand it to send_request, while get_with_json_type gives send_with_retries a
 * function that builds one. Most helpers return the response for the caller to check;
 * delete_resource checks the status itself and raises the error answer.
 */
#include "config/request_frame.hpp"

#include <utility>

namespace tessaron::api_client::client::request_frame {

std::string application_url(const ApiClient& client, std::uint64_t application_id) {
  // The decimal std::string converts to a string_view, which selects the other overload instead of
  // calling this one again.
  return application_url(client, std::to_string(application_id));
}

std::string application_url(const ApiClient& client, std::string_view application_id) {
  std::string url = client.endpoint();
  url += "/applications/";
  url += application_id;
  return url;
}

tessaron_http::Response send_once(ApiClient& client, tessaron_http::Method method, const std::string& url) {
  return client.send_request(client.inner().request(method, url));
}

tessaron_http::Response send_json_once(ApiClient& client, tessaron_http::Method method, const std::string& url,
                                       std::string json) {
  tessaron_http::Request request = client.inner().request(method, url);
  request.json(std::move(json));
  return client.send_request(request);
}

void delete_resource(ApiClient& client, const std::string& url) {
  tessaron_http::Response response = send_once(client, tessaron_http::Method::Delete, url);
  if (response.status() != 200 && response.status() != 204) raise_error_answer(std::move(response));
}

tessaron_http::Response get_with_json_type(ApiClient& client, const std::string& url) {
  // The builder makes a fresh request with its header each time it is called. It holds `url` by
  // reference, so it must not outlive this call.
  return client.send_with_retries([&url](const tessaron_http::Client& http) {
    tessaron_http::Request request = http.get(url);
    request.header("Content-Type", std::string(kJsonContentType));
    return request;
  });
}

void raise_error_answer(tessaron_http::Response response) {
  tessaron_error::raise(parse_error_response(std::move(response)));
}

}  // namespace tessaron::api_client::client::request_frame
