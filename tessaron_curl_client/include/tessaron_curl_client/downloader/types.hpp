// What goes into the download client and what comes out of it.
//
// The client is generic over the payload each request carries; the client
// never looks at it and hands it back untouched in the request's result. In
// the engine the payload is a chunk tagged with its parcel id.
//
// Thread rule: plain values; they move from the caller to the worker thread
// and back through the completion callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "tessaron_curl_client/metrics.hpp"
#include "tessaron_base/byte_buffer.hpp"

namespace tessaron_curl_client::downloader {

using tessaron_base::byte_buffer::ByteBuffer;

// No bound on a response body.
inline constexpr std::size_t kUnboundedBody = std::numeric_limits<std::size_t>::max();

// One request: a full URL (plain GET), the caller's payload, and how long the
// body of a successful answer (2xx) may be: a longer one is aborted as soon as
// it passes that length, and the request fails with a transfer error
// (`TransferError::body_bound`). An answer that is not a success has a bound
// of its own, 64 KiB (downloading_chunk.hpp, kNonSuccessBodyBytes), whatever
// this one is: it always arrives as a response with its status, its body cut
// there when longer.
template <class Payload>
struct DownloadRequest {
  std::string url;
  Payload payload;
  std::size_t max_body_bytes = kUnboundedBody;
};

// What a request that reached the server yields, whatever its status: the
// final answer when redirects were followed (config.hpp, max_redirects).
struct DownloadResponse {
  std::uint32_t response_code = 0;
  // The body exactly as received (no content decoding is asked for).
  ByteBuffer data;
  // The trimmed value of the "cf-ray" response header, when sent.
  std::optional<std::string> cf_ray;
  // True when the request cache answered instead of the network.
  bool cache_hit = false;

  // A copy with its own buffer (from the same pool when the body has one).
  DownloadResponse clone() const { return {response_code, data.clone(), cf_ray, cache_hit}; }
};

// A transfer that failed: libcurl's result code, its description of that
// code, and the text libcurl wrote into the transfer's error buffer, if any
// (or what the client itself found wrong).
struct TransferError {
  int code = 0;
  std::string description;
  std::optional<std::string> extra;
  // The status of the last answer whose status line arrived before the
  // failure (after a redirect, the redirect's when the next server could not
  // be reached); 0 when none did.
  std::uint32_t response_code = 0;
  // Set when the URL's scheme is neither http nor https: the request was
  // refused before any connection, and asking again cannot help.
  std::optional<std::string> refused_scheme = std::nullopt;
  // Set when the body of a successful answer passed the bound its request
  // allows (`DownloadRequest::max_body_bytes`): the server sent more than
  // the request can be, and asking again gets the same, as a rule.
  struct BodyPastBound {
    std::uint32_t response_code = 0;  // the answer's status (0: none read)
    std::size_t bound = 0;            // the request's max_body_bytes
    friend bool operator==(const BodyPastBound&, const BodyPastBound&) = default;
  };
  std::optional<BodyPastBound> body_past_bound = std::nullopt;
  // The body bytes the transfer continued from (a prefix an earlier cut left;
  // 0 when it asked for the whole body), and the bytes of the body it leaves
  // for the next request of the same object (partial_body_store.hpp). More
  // kept than continued from: the transfer brought part of the body before it
  // was cut, and asking again goes on from there.
  std::uint64_t resumed_from = 0;
  std::uint64_t kept_body_bytes = 0;

  // True when the transfer brought body bytes that the next request keeps.
  bool brought_body() const noexcept { return kept_body_bytes > resumed_from; }

  // description, then ": " and the extra text when there is one.
  std::string display() const;
  // Error { description: "...", code: N, extra: Some("...") }
  std::string debug() const;
};

template <class Payload>
struct DownloadResult {
  DownloadRequest<Payload> request;
  std::variant<DownloadResponse, TransferError> result;
  // Present only for network results when the client collects metrics.
  std::optional<metrics::RequestMetrics> metrics;

  bool is_response() const noexcept { return result.index() == 0; }
  // Requires: is_response() (resp. !is_response()).
  const DownloadResponse& response() const { return std::get<0>(result); }
  DownloadResponse& response() { return std::get<0>(result); }
  const TransferError& error() const { return std::get<1>(result); }
};

}  // namespace tessaron_curl_client::downloader
