#include "tessaron_parcel/reader/reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "tessaron_error/crash.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/spawn_monitor.hpp"
#include "tessaron_hash/hash_text.hpp"
#include "tessaron_logging/log.hpp"
#include "tessaron_parcel/id_generator.hpp"
#include "tessaron_parcel/reader/fetched_chunk_store.hpp"
#include "tessaron_parcel/reader/utils.hpp"

TESSARON_LOG_TARGET("tessaron_parcel::reader::reader");

namespace tessaron_parcel::reader::reader {

namespace {

using parcel_download_state::ChunkStatus;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool refused_signature(std::uint32_t status) noexcept { return status == 401 || status == 403; }

// The thread a signature refresh runs on.
constexpr std::string_view kRefreshThreadName = "parcel-refresh";
// The pooled parcel buffers' alignment and unit: a huge page.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// A signed chunk URL with its query (the signature) and fragment left out,
// for an error report.
std::string chunk_url_without_query(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

// What a decode failure's log line says (" failed integrity check, got
// hash: ... - will retry"), without the leading space and the retry.
std::string decode_failure_text(std::string_view line) {
  const std::size_t begin = line.find_first_not_of(' ');
  line = begin == std::string_view::npos ? std::string_view() : line.substr(begin);
  return std::string(line.substr(0, line.find(" - will retry")));
}

DownloadRequest chunk_request(std::string url, Payload chunk) {
  const std::size_t bound = utils::chunk_body_bound(chunk.chunk_info);
  return DownloadRequest{std::move(url), std::move(chunk), bound};
}

// Asks one client to stop; a failure is only logged ("Failed to stop
// network client, error=...").
template <class Stop>
void stop_client(std::string_view which, Stop&& stop) noexcept {
  try {
    stop();
  } catch (const tessaron_error::Error& e) {
    TLOG_ERROR("Failed to stop {} client, error={}", which, e.debug());
  } catch (...) {
    tessaron_error::report_crash(std::current_exception());
  }
}

}  // namespace

// The reader and the refresh thread each hold this; the handle goes with the
// last of them. The reader lets go once the thread has posted its end (the
// thread is then returning: joining it is immediate) or when the reader
// ends; a thread still inside a store call then lets go of itself
// (JoinHandle), and the end it posts is dropped with the closed channel.
struct Reader::SignatureRefresh {
  tessaron_error::JoinHandle thread;
};

Reader::Reader(const config::Config& config, std::vector<types::ChunkParcel> parcels, ReaderParts parts)
    : config_(config),
      parts_(std::move(parts)),
      signer_(std::move(parts_.signer)),
      // The pool keeps every block it made: the parcels alive at once are
      // bounded by the in-flight budget plus the writer's backlog, so keeping
      // the blocks raises no peak, while freeing them would cost a page fault
      // per page when the next parcels come. Its blocks are whole huge pages
      // (see parcel_download_state.cpp): on the VMs this runs on, copying out
      // of 4 KiB pages ran at 1.3 GB/s against 7.5 GB/s out of 2 MiB ones, and
      // every parcel is copied by the writer, decoded into and hashed.
      parcel_buffers_(tessaron_base::byte_buffer::BufferPool::create(
          {.max_retained_bytes = SIZE_MAX,
           // A full-size parcel is under twice the size, and its block that
           // rounded up to whole huge pages.
           .max_block_bytes = config.max_parcel_bytes > SIZE_MAX / 4
                                  ? SIZE_MAX
                                  : static_cast<std::size_t>(config.max_parcel_bytes * 2 + kHugePageBytes),
           .block_alignment = kHugePageBytes})) {
  if (!parts_.decoders) decoder_ = std::make_unique<chunk_decoder::ChunkDecoder>();
  if (!parts_.random) parts_.random = [] { return 1.0; };
  if (config_.fetched_chunks && config_.fetched_chunks->entries() != 0) {
    later_uses_ = utils::compute_cacheable_hashes(parcels);
  }
  id_generator::IdGenerator ids;
  for (types::ChunkParcel& parcel : parcels) parcels_.push_back(std::move(parcel).with_identifier(ids.next()));
}

Reader::~Reader() { finish(); }

void Reader::run(reader_message::ReaderReceiver& inbox) {
  while (true) {
    fill();
    send_due_retries();
    const std::optional<retry_queue::Instant> due = retries_.next_due();
    auto message = due ? inbox.recv_deadline(*due) : inbox.recv();
    if (!message) {
      if (message.error() == thread_utils::RecvError::Disconnected) return;
      continue;  // a backoff ended
    }
    if (!handle(std::move(*message))) return;
  }
}

void Reader::fill() {
  while (!paused_ && inflight_bytes_ < config_.max_inflight_request_bytes && !parcels_.empty()) {
    types::ChunkParcelWithIdentifier next = std::move(parcels_.front());
    parcels_.pop_front();
    const std::uint64_t id = next.id;
    std::vector<Payload> chunks;
    chunks.reserve(next.parcel.chunks.size());
    // Chunks an earlier reader had fetched are taken before anything else.
    std::vector<std::pair<types::ChunkInfo, types::ByteBuffer>> kept;
    for (const types::ChunkInfo& chunk : next.parcel.chunks) {
      std::optional<types::ByteBuffer> bytes;
      if (config_.fetched_chunks) {
        const auto later = later_uses_.find(chunk.hash);
        if (later != later_uses_.end() && later->second != 0) {
          --later->second;
          bytes = config_.fetched_chunks->copy(chunk.hash, chunk.size);
        } else {
          bytes = config_.fetched_chunks->take(chunk.hash, chunk.size);
        }
      }
      if (bytes) {
        kept.emplace_back(chunk, std::move(*bytes));
      } else {
        chunks.push_back(chunk.with_identifier(id));
      }
    }

    std::vector<Payload> for_network = parts_.disk->enqueue_batch(std::move(chunks));
    const std::size_t network_count = for_network.size();
    if (!for_network.empty()) {
      std::vector<DownloadRequest> requests;
      requests.reserve(for_network.size());
      for (Payload& chunk : for_network) {
        std::string url = signer_->sign(chunk);
        requests.push_back(chunk_request(std::move(url), std::move(chunk)));
      }
      parts_.network->enqueue_batch(std::move(requests));
    }
    TLOG_TRACE(
        "Enqueued download for parcel(id={}, uncompressed_size={}, compressed_size={}, chunks={}) => "
        "[network={}, disk={}, kept={}]",
        id, next.parcel.uncompressed_size, next.parcel.compressed_size, next.parcel.chunks.size(), network_count,
        next.parcel.chunks.size() - network_count - kept.size(), kept.size());
    // Full-size parcels, the bulk of a transfer, reuse the buffers of parcels
    // already written: fresh memory costs a page fault per page. Smaller ones
    // (file tails) are allocated to size, so that a pooled block never holds
    // much more than its parcel.
    const std::uint64_t size = next.parcel.uncompressed_size;
    const bool full_size = size >= config_.max_parcel_bytes && size / 2 < config_.max_parcel_bytes;
    State state(std::move(next.parcel), full_size ? parcel_buffers_.get() : nullptr);
    inflight_bytes_ += state.uncompressed_size();
    in_flight_.emplace(id, std::move(state));
    // Last: the parcel may complete here (and leave `in_flight_`) when every
    // chunk of it was kept; the others answer through the channel later.
    for (auto& [chunk, bytes] : kept) take_kept_chunk(chunk.with_identifier(id), bytes);
  }
}

void Reader::take_kept_chunk(const Payload& chunk, const types::ByteBuffer& bytes) {
  State& state = state_of(chunk);
  const std::span<std::uint8_t> target = state.get_target_slice(chunk.chunk_info);
  if (!target.empty()) std::memcpy(target.data(), bytes.data(), target.size());
  state.mark_fetched(chunk.chunk_info);
  count_arrival();
  // No byte of it crosses the line in this run: it counts as answered from
  // memory, like a chunk the request cache answers.
  parts_.reporter->handle_chunk_read_from_network(true, chunk.chunk_info.read_summary());
  handle_parcel_state_change(chunk.id, state.update_chunk_status(chunk.chunk_info, ChunkStatus::Finished));
}

bool Reader::handle(ReaderMessage message) {
  return std::visit(
      Overloaded{
          [](reader_message::Stop&) { return false; },
          [this](reader_message::Pause&) {
            if (!paused_) {
              paused_at_ = parts_.clock();
              ++pauses_;
            }
            paused_ = true;
            return true;
          },
          [this](reader_message::Resume&) {
            if (paused_) paused_for_ += parts_.clock() - paused_at_;
            paused_ = false;
            return true;
          },
          [this](reader_message::NetworkResult& result) {
            handle_network_result(std::move(result));
            return true;
          },
          [this](reader_message::DiskResult& result) {
            handle_disk_result(std::move(result));
            return true;
          },
          [](reader_message::FatalError& fatal) -> bool { throw fatal.error; },
          [this](reader_message::Decoded& decoded) {
            handle_decoded(std::move(decoded));
            return true;
          },
          [this](reader_message::SignaturesRefreshed& refreshed) {
            signatures_refreshed(refreshed.asked_store);
            return true;
          },
      },
      message);
}

Reader::State& Reader::state_of(const Payload& chunk) {
  const auto found = in_flight_.find(chunk.id);
  // A chunk that is not the planned chunk at its index names no chunk in
  // flight either: nothing may be written for it.
  if (found == in_flight_.end() || !found->second.holds(chunk.chunk_info)) {
    throw tessaron_error::Error(tessaron_error::TessaronError::UnknownParcelId(chunk.id));
  }
  return found->second;
}

void Reader::handle_network_result(reader_message::NetworkResult result) {
  const Payload chunk = result.request.payload;
  State& state = state_of(chunk);
  // One answer per request, and a chunk is requested again only after its
  // answer failed: an intact chunk cannot be answered twice. Should it be,
  // the second answer must not report it again.
  if (state.status(chunk.chunk_info) == ChunkStatus::Finished) return;
  if (!result.is_response() && result.error().refused_scheme) {
    // The store named a content server the engine will not talk to: asking
    // again would be refused the same way, forever.
    TLOG_ERROR("[handle_network_result] chunk {} has a URL of the refused scheme \"{}\"",
               tessaron_hash::hash_text(chunk.get_chunk_hash()), *result.error().refused_scheme);
    throw tessaron_error::Error(
        tessaron_error::TessaronError::InvalidUrl(chunk_url_without_query(result.request.url)));
  }
  if (!result.is_response()) {
    const tessaron_curl_client::downloader::TransferError& error = result.error();
    if (error.brought_body()) {
      TLOG_DEBUG("[handle_network_result] chunk {} was cut after {} of its bytes ({}) - going on from there",
                 tessaron_hash::hash_text(chunk.get_chunk_hash()), error.kept_body_bytes, error.display());
      handle_parcel_state_change(chunk.id,
                                 state.update_chunk_status(chunk.chunk_info, ChunkStatus::RetryingOnNetwork));
      return;
    }
    if (error.body_past_bound &&
        state.record_body_past_bound(chunk.chunk_info) >= config_.max_bodies_past_bound) {
      give_up_on_body_past_bound(result);
    }
    TLOG_DEBUG("[handle_network_result] chunk {} failed to download with error: {} - will retry",
               tessaron_hash::hash_text(chunk.get_chunk_hash()), error.debug());
    count_failure(chunk, [&] {
      if (error.body_past_bound) {
        return ChunkFailure{error.body_past_bound->response_code, error.extra.value_or(error.display()),
                            result.request.url};
      }
      return ChunkFailure{error.response_code, error.display(), result.request.url};
    });
    chunk_failed(chunk);
    return;
  }
  tessaron_curl_client::downloader::DownloadResponse& response = result.response();
  if (response.response_code != 200) {
    TLOG_DEBUG("[handle_network_result] chunk {} got non-200 status code: {} - will retry",
               tessaron_hash::hash_text(chunk.get_chunk_hash()), response.response_code);
    const bool refused = refused_signature(response.response_code);
    count_failure(chunk, [&] { return ChunkFailure{response.response_code, {}, result.request.url}; },
                  refused ? &result.request.url : nullptr);
    if (refused) {
      chunk_refused(chunk);
    } else {
      chunk_failed(chunk);
    }
    return;
  }
  if (parts_.decoders) {
    parts_.decoders->submit(decode_pool::Job{chunk, response.cache_hit, std::move(response.data),
                                             state.get_target_slice(chunk.chunk_info)});
    return;
  }
  std::optional<std::string> failure =
      decoder_->decode_into(response.data.span(), state.get_target_slice(chunk.chunk_info), chunk.get_chunk_hash());
  finish_decode(chunk, response.cache_hit, std::move(failure), std::move(response.data));
}

void Reader::give_up_on_body_past_bound(const reader_message::NetworkResult& result) {
  const tessaron_curl_client::downloader::TransferError::BodyPastBound& past = *result.error().body_past_bound;
  const std::string url = chunk_url_without_query(result.request.url);
  TLOG_ERROR("[handle_network_result] chunk {} got a body past the {} bytes its request allows {} times - giving up",
             tessaron_hash::hash_text(result.request.payload.get_chunk_hash()), past.bound,
             config_.max_bodies_past_bound);
  const auto status = static_cast<std::uint16_t>(std::min<std::uint32_t>(past.response_code, UINT16_MAX));
  throw tessaron_error::Error(tessaron_error::TessaronError::MaxRequestRetriesExceeded(tessaron_error::Error(
      tessaron_error::TessaronError::BadResponse(status, fmt::format("the body passed the {} bytes its request allows",
                                                                     past.bound),
                                                 url))));
}

void Reader::count_failure(const Payload& chunk, const std::function<ChunkFailure()>& describe,
                           const std::string* refused_url) {
  const retry_queue::Instant now = parts_.clock();
  if (!failing_since_) {
    failing_since_ = now;
    refreshed_while_failing_ = false;
  }
  if (now - *failing_since_ < config_.give_up_after) return;
  if (bytes_are_progress_) {
    const std::optional<retry_queue::Instant> newest = parts_.network->newest_body_byte();
    if (newest && now - *newest < config_.give_up_after) return;
  }
  // Refused signatures are refreshed first: the refusal must be of the
  // signatures a refresh that asked the store left.
  if (refused_url != nullptr && !(refreshed_while_failing_ && signer_->sign(chunk) == *refused_url)) return;
  const ChunkFailure failure = describe();
  const std::string seconds = fmt::format("{:g}", std::chrono::duration<double>(config_.give_up_after).count());
  std::string text = "no chunk arrived for " + seconds + " s while chunks kept failing";
  if (!failure.what.empty()) text += ": " + failure.what;
  const std::string url = chunk_url_without_query(failure.url);
  TLOG_ERROR("[handle_network_result] chunk {} failed again (status {}) at {} - giving up: {}",
             tessaron_hash::hash_text(chunk.get_chunk_hash()), failure.status, url, text);
  const auto status = static_cast<std::uint16_t>(std::min<std::uint32_t>(failure.status, UINT16_MAX));
  throw tessaron_error::Error(tessaron_error::TessaronError::MaxRequestRetriesExceeded(
      tessaron_error::Error(tessaron_error::TessaronError::BadResponse(status, std::move(text), url))));
}

void Reader::handle_decoded(reader_message::Decoded decoded) {
  state_of(decoded.chunk);
  finish_decode(decoded.chunk, decoded.cache_hit, std::move(decoded.failure), std::move(decoded.body));
}

void Reader::finish_decode(const Payload& chunk, bool cache_hit, std::optional<std::string> failure,
                           types::ByteBuffer body) {
  if (failure) {
    TLOG_DEBUG("[handle_network_result] chunk {}{}", tessaron_hash::hash_text(chunk.get_chunk_hash()), *failure);
    // Before the retry is sent: the cache must not hand this body out again.
    if (parts_.evictions) parts_.evictions->post(chunk.get_chunk_hash(), std::move(body));
    // Its bytes were no progress, nor are any until a chunk arrives.
    bytes_are_progress_ = false;
    count_failure(chunk, [&] { return ChunkFailure{200, decode_failure_text(*failure), signer_->sign(chunk)}; });
    chunk_failed(chunk);
    return;
  }
  count_arrival();
  parts_.reporter->handle_chunk_read_from_network(cache_hit, chunk.chunk_info.read_summary());
  State& state = state_of(chunk);
  state.mark_fetched(chunk.chunk_info);
  handle_parcel_state_change(chunk.id, state.update_chunk_status(chunk.chunk_info, ChunkStatus::Finished));
}

void Reader::handle_disk_result(reader_message::DiskResult result) {
  State& state = state_of(result.chunk);
  const types::ChunkInfo& chunk = result.chunk.chunk_info;
  if (!result.bytes || result.bytes->size() != chunk.size) {
    TLOG_DEBUG("[handle_disk_result] could not read chunk {} from disk, retrying on network.",
               tessaron_hash::hash_text(chunk.hash));
    // Not a failure of the chunk: it goes to the network at once.
    handle_parcel_state_change(result.chunk.id, state.update_chunk_status(chunk, ChunkStatus::RetryingOnNetwork));
    return;
  }
  const std::span<std::uint8_t> target = state.get_target_slice(chunk);
  if (!target.empty()) std::memcpy(target.data(), result.bytes->data(), target.size());
  count_arrival();
  parts_.reporter->handle_chunk_read_from_disk(chunk.read_summary());
  handle_parcel_state_change(result.chunk.id, state.update_chunk_status(chunk, ChunkStatus::Finished));
}

retry_queue::Instant Reader::record_failure(const Payload& chunk) {
  State& state = state_of(chunk);
  const std::uint32_t failures = state.record_failure(chunk.chunk_info);
  state.update_chunk_status(chunk.chunk_info, ChunkStatus::RetryingOnNetwork);
  return parts_.clock() + retry_queue::retry_delay(config_.retry_backoff, failures, parts_.random());
}

void Reader::chunk_failed(const Payload& chunk) { retries_.schedule(record_failure(chunk), chunk); }

void Reader::chunk_refused(const Payload& chunk) {
  const retry_queue::Instant due = record_failure(chunk);
  if (!refresh_) start_signature_refresh();
  if (!refresh_) {
    // No refresh could start: the chunk retries with the signatures there
    // are, and they are as fresh as they will get.
    if (failing_since_) refreshed_while_failing_ = true;
    retries_.schedule(due, chunk);
    return;
  }
  awaiting_refresh_.emplace_back(due, chunk);
}

void Reader::start_signature_refresh() {
  if (!parts_.inbox) {
    TLOG_WARN("[parcel-reader] no channel to hear a signature refresh end: the refused chunk is retried as it is");
    return;
  }
  auto refresh = std::make_shared<SignatureRefresh>();
  try {
    refresh->thread = tessaron_error::spawn_monitor(
        std::string(kRefreshThreadName), std::make_unique<reader_message::ReaderMessageSender>(*parts_.inbox),
        [refresh, signer = signer_, inbox = *parts_.inbox] {
          bool asked_store = true;
          try {
            asked_store = signer->refresh_signatures();
          } catch (const tessaron_error::Error& e) {
            TLOG_WARN("Failed to refresh signatures. error={}", e.debug());
          }
          (void)inbox.send(reader_message::SignaturesRefreshed{asked_store});
        });
  } catch (const tessaron_error::Error& e) {
    TLOG_WARN("[parcel-reader] cannot start a signature refresh. error={}", e.debug());
    return;
  }
  refresh_ = std::move(refresh);
}

void Reader::signatures_refreshed(bool asked_store) {
  if (asked_store && failing_since_) refreshed_while_failing_ = true;
  refresh_.reset();
  for (auto& [due, chunk] : awaiting_refresh_) retries_.schedule(due, std::move(chunk));
  awaiting_refresh_.clear();
}

void Reader::send_due_retries() {
  if (!retries_.next_due()) return;
  for (const Payload& chunk : retries_.take_due(parts_.clock())) send_to_network(chunk);
}

void Reader::send_to_network(const Payload& chunk) {
  std::string url = signer_->sign(chunk);
  parts_.network->enqueue_one(chunk_request(std::move(url), chunk));
}

void Reader::handle_parcel_state_change(std::uint64_t id, parcel_download_state::ParcelStateChange change) {
  if (auto* retry = std::get_if<parcel_download_state::RetryChunk>(&change)) {
    send_to_network(retry->chunk.with_identifier(id));
    return;
  }
  if (!std::holds_alternative<parcel_download_state::Completed>(change)) return;
  const auto found = in_flight_.find(id);
  if (found == in_flight_.end()) throw tessaron_error::Error(tessaron_error::TessaronError::UnknownParcelId(id));
  if (id != last_delivered_id_ + 1) {
    parked_.emplace(id, std::move(found->second));
    in_flight_.erase(found);
    return;
  }
  State state = std::move(found->second);
  in_flight_.erase(found);
  while (true) {
    last_delivered_id_ = id;
    types::DownloadedParcel parcel = std::move(state).into_downloaded_parcel();
    inflight_bytes_ -= parcel.data.size();
    parts_.sink(std::move(parcel));
    const auto next = parked_.find(id + 1);
    if (next == parked_.end()) return;
    state = std::move(next->second);
    parked_.erase(next);
    ++id;
  }
}

void Reader::keep_fetched_chunks() noexcept {
  if (!config_.fetched_chunks) return;
  std::size_t chunks = 0;
  std::uint64_t bytes = 0;
  const auto keep = [&](const types::ChunkInfo& chunk, std::span<const std::uint8_t> data) {
    config_.fetched_chunks->put(chunk.hash, data);
    ++chunks;
    bytes += data.size();
  };
  try {
    // The last parcel first: when the store is full, the chunks needed last
    // are the first to go.
    std::map<std::uint64_t, const State*> states;
    for (const auto& [id, state] : in_flight_) states.emplace(id, &state);
    for (const auto& [id, state] : parked_) states.emplace(id, &state);
    for (auto it = states.rbegin(); it != states.rend(); ++it) it->second->for_each_fetched(keep);
  } catch (const std::bad_alloc&) {
    // What could not be listed is fetched again.
  }
  if (chunks != 0) {
    TLOG_DEBUG("[parcel-reader] kept {} fetched chunks ({} bytes) of the parcels not handed on", chunks, bytes);
  }
}

void Reader::keep_cached_bodies() noexcept {
  if (!config_.fetched_chunks || !parts_.cache_leftovers) return;
  std::size_t chunks = 0;
  try {
    auto bodies = parts_.cache_leftovers->take();
    if (bodies.empty()) return;
    // The places still to come, by hash with their size.
    std::unordered_map<types::ChunkHash, std::uint64_t, utils::ChunkHashHasher> wanted;
    for (const types::ChunkParcelWithIdentifier& next : parcels_) {
      for (const types::ChunkInfo& chunk : next.parcel.chunks) wanted.emplace(chunk.hash, chunk.size);
    }
    for (const auto& [id, state] : in_flight_) {
      for (const types::ChunkInfo& chunk : state.parcel().chunks) {
        if (state.status(chunk) != ChunkStatus::Finished) wanted.emplace(chunk.hash, chunk.size);
      }
    }
    chunk_decoder::ChunkDecoder decoder;
    for (auto& [hash, body] : bodies) {
      const auto found = wanted.find(hash);
      if (found == wanted.end()) continue;
      types::ByteBuffer bytes;
      bytes.resize(static_cast<std::size_t>(found->second));
      if (decoder.decode_into(body.span(), bytes.span(), hash)) continue;
      config_.fetched_chunks->put(hash, bytes.span());
      ++chunks;
    }
  } catch (const std::bad_alloc&) {
    // What could not be decoded is fetched again.
  }
  if (chunks != 0) TLOG_DEBUG("[parcel-reader] kept {} chunks the request cache held for places still to come", chunks);
}

void Reader::finish() noexcept {
  if (finished_) return;
  finished_ = true;
  if (paused_) paused_for_ += parts_.clock() - paused_at_;
  TLOG_DEBUG("[parcel-reader] was paused by the writer {} times for {:.3f} s", pauses_,
             std::chrono::duration<double>(paused_for_).count());
  TLOG_DEBUG("[parcel-reader] is stopping. Sending stop message to network & disk clients");
  stop_client("network", [this] { parts_.network->stop(); });
  stop_client("disk", [this] { parts_.disk->stop(); });
  // A pause reports itself only once the reader is joined: by then no
  // transfer may still be receiving.
  stop_client("network", [this] {
    if (!parts_.network->wait_stopped(kNetworkStopWait)) {
      TLOG_WARN("[parcel-reader] the download worker had not ended its transfers {} ms after the stop",
                kNetworkStopWait.count());
    }
  });
  // No decode thread may write into a parcel buffer once it is dropped.
  if (parts_.decoders) parts_.decoders->shutdown();
  keep_fetched_chunks();
  keep_cached_bodies();
  parcels_.clear();
  in_flight_.clear();
  parked_.clear();
  retries_ = retry_queue::RetryQueue();
  // Never waits for a refresh still asking the store (see SignatureRefresh).
  awaiting_refresh_.clear();
  refresh_.reset();
}

}  // namespace tessaron_parcel::reader::reader
