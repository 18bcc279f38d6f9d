// The request cache of the download worker: answers a request from memory
// before the worker downloads it, and is offered every network result.
// Implemented by the parcel reader's chunk request cache.
//
// Thread rule: both operations run on the worker thread only. An exception
// from either ends the worker (its owner hears of it through the exit
// callback).
#pragma once

#include <optional>

#include "tessaron_curl_client/downloader/types.hpp"

namespace tessaron_curl_client::downloader::cache {

template <class Payload>
class RequestCache {
 public:
  virtual ~RequestCache() = default;
  // The stored response for this request, if there is one; the cache may
  // change its own state (count a use).
  virtual std::optional<DownloadResponse> check_cache(const DownloadRequest<Payload>& request) = 0;
  // Offered every result that came from the network, errors included; the
  // cache decides what to keep (and copies what it keeps).
  virtual void cache_result(const DownloadResult<Payload>& result) = 0;
  // Whether a successful answer to a request like `request` would be kept
  // to answer it: a request for an object whose download is running then
  // waits for that download instead of fetching the object a second time
  // (worker.hpp). The cache may answer true and still not keep the answer
  // (it does not fit); the waiting request then goes on its own. The
  // default: nothing is kept for later requests.
  virtual bool keeps_answer_for(const DownloadRequest<Payload>& /*request*/) { return false; }
};

}  // namespace tessaron_curl_client::downloader::cache
