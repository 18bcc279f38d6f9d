// A transfer engine without a network, for the worker loop's tests. The test
// keeps the shared control and decides when transfers finish and how; the
// worker owns the engine.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tessaron_curl_client/multi_handler.hpp"

namespace tessaron_curl_client::testing {

struct FakeEngineControl {
  std::mutex mu;
  std::condition_variable changed;
  // Every transfer finishes at the next processing pass; otherwise only those
  // the test finishes.
  bool auto_complete = true;
  std::vector<std::string> started;                // URLs, in start order
  std::vector<std::string> finished;               // URLs, in harvest order
  std::vector<std::string> aborted;                // URLs ended by abort_all
  std::vector<std::size_t> host_limits;            // every limit set after creation
  std::size_t most_active = 0;
  std::set<std::string> refused_urls;              // start() refuses these
  std::optional<tessaron_error::Error> fail_next_process;
  bool destroyed = false;

  struct Running {
    std::string url;
    std::unique_ptr<multi_handler::DownloadingChunkBase> chunk;
    bool done = false;
  };
  std::vector<Running> active;

  // Finishes every transfer running now (manual mode).
  void finish_all() {
    {
      std::lock_guard lock(mu);
      for (Running& r : active) r.done = true;
    }
    changed.notify_all();
  }
  // Waits until `pred` holds under the lock (at most 10 s); false on timeout.
  template <class Pred>
  bool wait_until(Pred pred) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return pred(); });
  }
};

// URL rules of the auto-complete mode: ".../error" fails with libcurl's code
// 28, ".../404" answers 404, anything else 200 with the URL as its body.
class FakeEngine final : public multi_handler::TransferEngine {
 public:
  explicit FakeEngine(std::shared_ptr<FakeEngineControl> control) : control_(std::move(control)) {}
  ~FakeEngine() override {
    std::lock_guard lock(control_->mu);
    control_->active.clear();
    control_->destroyed = true;
    control_->changed.notify_all();
  }

  std::optional<multi_handler::TransferError> start(std::unique_ptr<multi_handler::DownloadingChunkBase>& chunk,
                                                    const std::string& url) override {
    std::lock_guard lock(control_->mu);
    if (control_->refused_urls.count(url) != 0) {
      return multi_handler::TransferError{3, "URL using bad/illegal format or missing URL", std::nullopt};
    }
    control_->started.push_back(url);
    control_->active.push_back({url, std::move(chunk), false});
    control_->most_active = std::max(control_->most_active, control_->active.size());
    control_->changed.notify_all();
    return std::nullopt;
  }

  void process_active_requests(std::vector<multi_handler::FinishedTransfer>& out) override {
    std::lock_guard lock(control_->mu);
    if (control_->fail_next_process) {
      tessaron_error::Error e = *control_->fail_next_process;
      control_->fail_next_process.reset();
      throw e;
    }
    auto& active = control_->active;
    for (auto it = active.begin(); it != active.end();) {
      if (!(control_->auto_complete || it->done)) {
        ++it;
        continue;
      }
      multi_handler::FinishedTransfer f;
      const std::string& url = it->url;
      if (url.ends_with("/error")) {
        f.error = multi_handler::TransferError{28, "Timeout was reached", "Operation timed out"};
      } else {
        f.response_code = url.ends_with("/404") ? 404 : 200;
        it->chunk->write(url);
      }
      f.chunk = std::move(it->chunk);
      control_->finished.push_back(url);
      out.push_back(std::move(f));
      it = active.erase(it);
    }
    control_->changed.notify_all();
  }

  void wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(control_->mu);
    control_->changed.wait_for(lock, std::min(timeout, std::chrono::milliseconds(5)));
  }

  std::size_t active_count() const noexcept override {
    std::lock_guard lock(control_->mu);
    return control_->active.size();
  }

  void abort_all(std::vector<multi_handler::FinishedTransfer>& out) override {
    std::lock_guard lock(control_->mu);
    for (FakeEngineControl::Running& r : control_->active) {
      multi_handler::FinishedTransfer f;
      f.error = multi_handler::TransferError{42, "Operation was aborted by an application callback",
                                             "the download client stopped"};
      f.chunk = std::move(r.chunk);
      control_->aborted.push_back(r.url);
      out.push_back(std::move(f));
    }
    control_->active.clear();
    control_->changed.notify_all();
  }

  void set_max_host_connections(std::size_t n) override {
    {
      std::lock_guard lock(control_->mu);
      control_->host_limits.push_back(n);
    }
    control_->changed.notify_all();
  }

 private:
  std::shared_ptr<FakeEngineControl> control_;
};

}  // namespace tessaron_curl_client::testing
