// The client's own failures. None is a TessaronError kind (the host sees
// code 9001 for them): the client's misuse and configuration texts, and
// libcurl's multi-handle and easy-handle setup failures.
#pragma once

#include <string>

#include "tessaron_error/failure.hpp"

namespace tessaron_curl_client::errors {

// A failure with a fixed text, such as "The worker is already stopped and can
// no longer take requests.".
tessaron_error::Error client_error(std::string message);

// A libcurl failure outside a single transfer: `what` names the call,
// `code` is libcurl's code and `text` libcurl's description of it.
tessaron_error::Error curl_error(std::string what, int code, std::string text);

}  // namespace tessaron_curl_client::errors
