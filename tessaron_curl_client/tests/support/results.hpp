// Collects what a download client delivers, for tests that wait for it with a
// bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tessaron_curl_client/downloader/client.hpp"

namespace tessaron_curl_client::testing {

template <class Payload>
class Results {
 public:
  using Result = downloader::DownloadResult<Payload>;

  // The callbacks to hand to the client; they keep this collector alive.
  static std::shared_ptr<Results> make() { return std::make_shared<Results>(); }
  std::function<void(Result)> on_result(std::shared_ptr<Results> self) {
    return [self](Result r) {
      std::lock_guard lock(self->mu_);
      self->results_.push_back(std::move(r));
      self->cv_.notify_all();
    };
  }
  std::function<void(std::optional<tessaron_error::Error>)> on_exit(std::shared_ptr<Results> self) {
    return [self](std::optional<tessaron_error::Error> e) {
      std::lock_guard lock(self->mu_);
      self->exited_ = true;
      self->exit_error_ = std::move(e);
      self->cv_.notify_all();
    };
  }

  // Waits for at least `n` results (at most `limit`); false on timeout.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return results_.size() >= n; });
  }
  bool wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return exited_; });
  }

  std::vector<Result> take() {
    std::lock_guard lock(mu_);
    return std::move(results_);
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return results_.size();
  }
  std::optional<tessaron_error::Error> exit_error() {
    std::lock_guard lock(mu_);
    return exit_error_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Result> results_;
  bool exited_ = false;
  std::optional<tessaron_error::Error> exit_error_;
};

}  // namespace tessaron_curl_client::testing
