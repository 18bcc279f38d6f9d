#include "tessaron_curl_client/multi_handler.hpp"

#include <curl/curl.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "curl_setup/curl_setup.hpp"
#include "tessaron_curl_client/errors.hpp"
#include "tessaron_curl_client/slow_transfer_judge.hpp"
#include "tessaron_curl_client/token_generator.hpp"

namespace tessaron_curl_client::multi_handler {

namespace {

using downloader::config::ClientConfig;

constexpr long kReceiveBufferBytes = 100 * 1024;

// Finished transfers' easy handles kept for the next ones, at most. A fresh
// handle allocates its receive buffer and state again, and the worker's
// arena gives that memory back and faults it in anew for every chunk.
constexpr std::size_t kSpareHandles = 64;

// libcurl is initialised once per process, for every component alike.
void global_init() {
  const CURLcode result = curl_setup::global_init();
  if (result != CURLE_OK) throw errors::curl_error("curl_global_init", result, curl_easy_strerror(result));
}

void check_multi(CURLMcode code, const char* what) {
  if (code != CURLM_OK) throw errors::curl_error(what, code, curl_multi_strerror(code));
}

void check_easy(CURLcode code, const char* what) {
  if (code != CURLE_OK) throw errors::curl_error(what, code, curl_easy_strerror(code));
}

long milliseconds_of(std::chrono::nanoseconds d) {
  // Whole seconds x 1000 + nanoseconds / 1,000,000, remainder dropped.
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// libcurl's callbacks: noexcept shells around the chunk's own handlers.
extern "C" size_t write_callback(char* ptr, size_t size, size_t count, void* user) {
  return static_cast<DownloadingChunkBase*>(user)->write({ptr, size * count});
}
extern "C" size_t header_callback(char* ptr, size_t size, size_t count, void* user) {
  return static_cast<DownloadingChunkBase*>(user)->header({ptr, size * count}) ? size * count : 0;
}
extern "C" int progress_callback(void* user, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
                                 curl_off_t /*ulnow*/) {
  return static_cast<DownloadingChunkBase*>(user)->progress(static_cast<double>(dlnow)) ? 0 : 1;
}

struct Transfer {
  curl_setup::EasyHandle easy;
  std::unique_ptr<DownloadingChunkBase> chunk;
  // The judge watches it (from its first body byte on).
  bool watched = false;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

constexpr const char* kStoppedText = "the download client stopped";

std::chrono::nanoseconds seconds_info(CURL* easy, CURLINFO info, const char* what) {
  double seconds = 0;
  check_easy(curl_easy_getinfo(easy, info, &seconds), what);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

// The body bytes of the transfer's current answer so far.
std::uint64_t downloaded(CURL* easy) {
  curl_off_t bytes = 0;
  check_easy(curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &bytes), "curl_easy_getinfo(CURLINFO_SIZE_DOWNLOAD_T)");
  return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

class MultiHandler final : public TransferEngine {
 public:
  MultiHandler(const ClientConfig& config, std::size_t initial_host_connections, clock::Clock clock)
      : config_(config), clock_(std::move(clock)), judge_(config.low_speed_limit, config.timeout) {
    global_init();
    // Its wake-up socket pair close-on-exec, like every socket of ours.
    multi_ = curl_setup::new_multi().release();
    if (multi_ == nullptr) throw errors::curl_error("curl_multi_init", CURLM_OUT_OF_MEMORY, "Out of memory");
    try {
      spare_.reserve(kSpareHandles);
      set_max_host_connections(initial_host_connections);
      if (config.pipeline_length != 0) {
        check_multi(curl_multi_setopt(multi_, CURLMOPT_MAX_PIPELINE_LENGTH, static_cast<long>(config.pipeline_length)),
                    "curl_multi_setopt(CURLMOPT_MAX_PIPELINE_LENGTH)");
        check_multi(curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_HTTP1),
                    "curl_multi_setopt(CURLMOPT_PIPELINING)");
      }
    } catch (...) {
      curl_multi_cleanup(multi_);
      throw;
    }
  }

  ~MultiHandler() override {
    for (auto& [token, transfer] : active_) curl_multi_remove_handle(multi_, transfer->easy.get());
    active_.clear();
    curl_multi_cleanup(multi_);
  }

  std::optional<TransferError> start(std::unique_ptr<DownloadingChunkBase>& chunk, const std::string& url) override {
    // A scheme other than http and https fails this request alone, before
    // any handle is made: a chunk URL never means gopher or a local file.
    if (std::optional<std::string> scheme = curl_setup::refused_scheme(url.c_str())) {
      TransferError refused{CURLE_UNSUPPORTED_PROTOCOL, curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL),
                            "the scheme \"" + *scheme + "\" is not allowed, only http and https"};
      refused.refused_scheme = std::move(scheme);
      return refused;
    }
    auto transfer = std::make_unique<Transfer>();
    // Signals off, close-on-exec sockets, http and https only (redirects
    // included). A spare handle keeps those; every other option is set below
    // for each transfer alike.
    if (!spare_.empty()) {
      transfer->easy = std::move(spare_.back());
      spare_.pop_back();
    } else {
      CURLcode made = CURLE_OK;
      transfer->easy = curl_setup::new_easy(&made);
      if (!transfer->easy) throw errors::curl_error("curl_easy_init", made, curl_easy_strerror(made));
      // libcurl's 16 KiB receive buffer means one socket read and one write
      // callback per 16 KiB; 100 KiB (what the curl tool uses) cut the
      // worker's time per MiB markedly in the loopback benchmark. It stays
      // below glibc's 128 KiB mmap threshold, so each transfer's buffer comes
      // from the heap instead of faulting in fresh pages (256 KiB measured
      // slower for that). Set once: libcurl refuses to resize the buffer of a
      // handle that still holds one, and the setting stays with the handle.
      check_easy(curl_easy_setopt(transfer->easy.get(), CURLOPT_BUFFERSIZE, kReceiveBufferBytes),
                 "curl_easy_setopt(CURLOPT_BUFFERSIZE)");
    }
    CURL* easy = transfer->easy.get();
    DownloadingChunkBase* state = chunk.get();

    // The URL is the one setting that depends on the request: a URL libcurl
    // refuses fails this request alone. libcurl copies the text.
    if (const CURLcode rc = curl_easy_setopt(easy, CURLOPT_URL, url.c_str()); rc != CURLE_OK) {
      return TransferError{rc, curl_easy_strerror(rc), std::nullopt};
    }
    transfer->chunk = std::move(chunk);
    check_easy(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer),
               "curl_easy_setopt(CURLOPT_ERRORBUFFER)");
    check_easy(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_callback), "curl_easy_setopt(CURLOPT_WRITEFUNCTION)");
    check_easy(curl_easy_setopt(easy, CURLOPT_WRITEDATA, state), "curl_easy_setopt(CURLOPT_WRITEDATA)");
    check_easy(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_callback),
               "curl_easy_setopt(CURLOPT_HEADERFUNCTION)");
    check_easy(curl_easy_setopt(easy, CURLOPT_HEADERDATA, state), "curl_easy_setopt(CURLOPT_HEADERDATA)");
    // Redirects as the web API client follows them; the shared setup keeps
    // them to http and https. The progress callback runs for every transfer:
    // it also bounds the body of a redirect, which libcurl reads without
    // handing it to the write callback.
    check_easy(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, config_.max_redirects > 0 ? 1L : 0L),
               "curl_easy_setopt(CURLOPT_FOLLOWLOCATION)");
    check_easy(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, config_.max_redirects), "curl_easy_setopt(CURLOPT_MAXREDIRS)");
    check_easy(curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progress_callback),
               "curl_easy_setopt(CURLOPT_XFERINFOFUNCTION)");
    check_easy(curl_easy_setopt(easy, CURLOPT_XFERINFODATA, state), "curl_easy_setopt(CURLOPT_XFERINFODATA)");
    check_easy(curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L), "curl_easy_setopt(CURLOPT_NOPROGRESS)");
    // Set for every transfer: a spare handle keeps the range of the last one.
    const std::string range = state->range_header();
    check_easy(curl_easy_setopt(easy, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str()),
               "curl_easy_setopt(CURLOPT_RANGE)");
    if (config_.connect_timeout) {
      check_easy(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, milliseconds_of(*config_.connect_timeout)),
                 "curl_easy_setopt(CURLOPT_CONNECTTIMEOUT_MS)");
    }
    // The time and low-speed limits are the judge's (slow_transfer_judge.hpp),
    // not libcurl's, which would judge each transfer alone.
    const std::uint64_t token = tokens_.next();
    check_easy(curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<std::uintptr_t>(token))),
               "curl_easy_setopt(CURLOPT_PRIVATE)");
    auto [it, inserted] = active_.emplace(token, std::move(transfer));
    if (!inserted) throw errors::curl_error("transfer token", 0, "token already in use");
    if (const CURLMcode mc = curl_multi_add_handle(multi_, easy); mc != CURLM_OK) {
      active_.erase(it);
      check_multi(mc, "curl_multi_add_handle");
    }
    return std::nullopt;
  }

  void process_active_requests(std::vector<FinishedTransfer>& out) override {
    int running = 0;
    check_multi(curl_multi_perform(multi_, &running), "curl_multi_perform");
    done_.clear();
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      check_easy(curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv), "curl_easy_getinfo(CURLINFO_PRIVATE)");
      done_.emplace_back(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(priv)), msg->data.result);
    }
    for (const auto& [token, outcome] : done_) {
      const auto it = active_.find(token);
      if (it == active_.end()) continue;
      std::unique_ptr<Transfer> transfer = take(it);
      out.push_back(harvest(*transfer, outcome));
    }
    end_slow_transfers(out);
  }

  void abort_all(std::vector<FinishedTransfer>& out) override {
    const std::string reason = kStoppedText;
    while (!active_.empty()) {
      std::unique_ptr<Transfer> transfer = take(active_.begin());
      out.push_back(harvest(*transfer, CURLE_ABORTED_BY_CALLBACK, &reason));
    }
  }

  RuleState rule_state() const noexcept override { return {judge_.watched(), judge_.line_bytes()}; }

  void wait(std::chrono::milliseconds timeout) override {
    check_multi(curl_multi_wait(multi_, nullptr, 0, static_cast<int>(timeout.count()), nullptr), "curl_multi_wait");
  }

  std::size_t active_count() const noexcept override { return active_.size(); }

  void set_max_host_connections(std::size_t n) override {
    check_multi(curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(n)),
                "curl_multi_setopt(CURLMOPT_MAX_HOST_CONNECTIONS)");
  }

 private:
  // Takes a transfer off the multi handle and out of the active ones, and
  // reports it to the judge: every transfer that ends, however it ends, so
  // that the judge keeps no watch of it and its bytes count for the line.
  std::unique_ptr<Transfer> take(std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>>::iterator it) {
    const std::uint64_t token = it->first;
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    active_.erase(it);
    if (judge_.enabled()) judge_.finished(token, downloaded(transfer->easy.get()));
    check_multi(curl_multi_remove_handle(multi_, transfer->easy.get()), "curl_multi_remove_handle");
    return transfer;
  }

  // Once a second: starts watching the transfers whose first body bytes
  // arrived, and ends the ones the judge finds too slow; they fail with
  // libcurl's code for its own limits.
  void end_slow_transfers(std::vector<FinishedTransfer>& out) {
    if (!judge_.enabled()) return;
    const clock::Instant now = clock_();
    if (scanned_at_ && now - *scanned_at_ < slow_transfer_judge::SlowTransferJudge::kJudgeEvery) return;
    scanned_at_ = now;
    counts_.clear();
    for (auto& [token, transfer] : active_) {
      const std::uint64_t count = downloaded(transfer->easy.get());
      if (!transfer->watched) {
        // Waiting for its answer is the connect and read limits' matter.
        if (count == 0) continue;
        judge_.started(token, now, count);
        transfer->watched = true;
      }
      counts_.push_back({token, count});
    }
    if (!judge_.due(now)) return;
    for (const slow_transfer_judge::SlowTransferJudge::Verdict& verdict : judge_.judge(now, counts_)) {
      const auto it = active_.find(verdict.token);
      if (it == active_.end()) continue;
      std::unique_ptr<Transfer> transfer = take(it);
      out.push_back(harvest(*transfer, CURLE_OPERATION_TIMEDOUT, &verdict.reason));
    }
  }

  // Reads what the finished transfer reports; the easy handle is freed when
  // `transfer` goes, also when a query fails. `reason`: the text of a
  // transfer the engine itself ended, instead of libcurl's error buffer.
  FinishedTransfer harvest(Transfer& transfer, CURLcode outcome, const std::string* reason = nullptr) {
    CURL* easy = transfer.easy.get();
    FinishedTransfer finished;
    if (config_.collect_request_metrics) {
      metrics::RequestMetrics m;
      m.total_time = seconds_info(easy, CURLINFO_TOTAL_TIME, "curl_easy_getinfo(CURLINFO_TOTAL_TIME)");
      m.namelookup_time = seconds_info(easy, CURLINFO_NAMELOOKUP_TIME, "curl_easy_getinfo(CURLINFO_NAMELOOKUP_TIME)");
      m.connect_time = seconds_info(easy, CURLINFO_CONNECT_TIME, "curl_easy_getinfo(CURLINFO_CONNECT_TIME)");
      m.appconnect_time = seconds_info(easy, CURLINFO_APPCONNECT_TIME, "curl_easy_getinfo(CURLINFO_APPCONNECT_TIME)");
      m.pretransfer_time =
          seconds_info(easy, CURLINFO_PRETRANSFER_TIME, "curl_easy_getinfo(CURLINFO_PRETRANSFER_TIME)");
      finished.metrics = m;
    }
    long code = 0;
    check_easy(curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code), "curl_easy_getinfo(CURLINFO_RESPONSE_CODE)");
    finished.response_code = transfer.chunk->status_for_caller(static_cast<std::uint32_t>(code));
    // An answer that is not a success, cut at its own bound, is still an
    // answer: its status (a 403 asking for fresh signatures) must reach the
    // caller, however short the body its request allows.
    if (outcome != CURLE_OK && !transfer.chunk->non_success_cut()) {
      TransferError error{outcome, curl_easy_strerror(outcome), std::nullopt};
      error.response_code = finished.response_code;
      if (transfer.chunk->body_overflowed()) {
        error.extra = "the body passed the " + std::to_string(transfer.chunk->max_body_bytes()) +
                      " bytes its request allows";
        error.body_past_bound =
            TransferError::BodyPastBound{transfer.chunk->status(), transfer.chunk->max_body_bytes()};
      } else if (reason != nullptr) {
        error.extra = *reason;
      } else if (transfer.error_buffer[0] != '\0') {
        error.extra = std::string(transfer.error_buffer);
      }
      finished.error = std::move(error);
    }
    // A handle whose transfer failed may keep state of it (one that failed
    // on a malformed URL still held its receive buffer): it is freed.
    if (outcome == CURLE_OK) keep_spare(std::move(transfer.easy));
    finished.chunk = std::move(transfer.chunk);
    return finished;
  }

  // Keeps a finished transfer's handle for a later one, or frees it.
  void keep_spare(curl_setup::EasyHandle easy) noexcept {
    if (spare_.size() >= kSpareHandles) return;
    // The error buffer belongs to the finished transfer.
    if (curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, nullptr) != CURLE_OK) return;
    spare_.push_back(std::move(easy));
  }

  const ClientConfig config_;
  const clock::Clock clock_;
  slow_transfer_judge::SlowTransferJudge judge_;
  std::vector<slow_transfer_judge::SlowTransferJudge::Count> counts_;  // reused between judgements
  std::optional<clock::Instant> scanned_at_;
  CURLM* multi_ = nullptr;
  std::vector<curl_setup::EasyHandle> spare_;  // reserved to kSpareHandles
  token_generator::TokenGenerator tokens_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
  std::vector<std::pair<std::uint64_t, CURLcode>> done_;  // reused between passes
};

}  // namespace

std::unique_ptr<TransferEngine> create_multi_handler_with_config(const ClientConfig& config,
                                                                 std::size_t initial_host_connections,
                                                                 clock::Clock clock) {
  return std::make_unique<MultiHandler>(config, initial_host_connections, std::move(clock));
}

}  // namespace tessaron_curl_client::multi_handler
