/*
 * Announces the files of a build to the service and returns their upload URLs by file id. The body
 * is serialized once, before the retry loop, and a status other than 200 throws.
 */
#include "tessaron/config/uploads.hpp"

#include <utility>

#include "config/request_frame.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron::api_client::client {

namespace frame = request_frame;

FileUploadUrls create_files(ApiClient& client, std::uint64_t application_id, std::string_view build_id,
                            const std::vector<CreateFileInput>& files) {
  // Nothing to announce means no request and an empty result.
  if (files.empty()) return {};
  const std::string url = frame::application_url(client, application_id) + "/builds/" + std::string(build_id) + "/files";
  tessaron_json::Writer writer;
  writer.begin_object();
  writer.key("files");
  tessaron_json::write_value(writer, files);
  writer.end_object();
  const std::string body = writer.take();

  tessaron_http::Response response = client.send_with_retries(
      [&](const tessaron_http::Client& http) {
        tessaron_http::Request request = http.request(tessaron_http::Method::Post, url);
        // `body` is not moved, because a later attempt needs it again.
        request.json(body);
        return request;
      },
      kCreateFilesAttempts);
  if (response.status() != 200) frame::raise_error_answer(std::move(response));

  FileUploadUrls urls;
  for (FileUpload& upload : tessaron_json::from_str<std::vector<FileUpload>>(response.text())) {
    // When the answer repeats an id, its last URL wins.
    urls.insert_or_assign(upload.id, std::move(upload.url));
  }
  return urls;
}

}  // namespace tessaron::api_client::client
