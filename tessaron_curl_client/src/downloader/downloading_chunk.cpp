#include "tessaron_curl_client/downloader/downloading_chunk.hpp"

#include <algorithm>
#include <new>

#include "tessaron_error/debug_text.hpp"

namespace tessaron_curl_client::downloader::downloading_chunk {

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view text) noexcept {
  const std::size_t begin = text.find_first_not_of(kWhiteSpace);
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(kWhiteSpace);
  return text.substr(begin, end - begin + 1);
}

bool is_utf8(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto seq = tessaron_error::debug_text::decode_utf8(bytes, i);
    if (seq.status != tessaron_error::debug_text::Utf8Sequence::Status::Valid) return false;
    i += seq.length;
  }
  return true;
}

// The header name compared without regard to ASCII letter case.
bool name_is(std::string_view name, std::string_view lower) noexcept {
  return name.size() == lower.size() &&
         std::equal(name.begin(), name.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

}  // namespace

std::size_t parse_content_length_header_value(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultBodyReservation;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return kDefaultBodyReservation;
    if (__builtin_mul_overflow(value, std::size_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::size_t>(c - '0'), &value)) {
      return kDefaultBodyReservation;
    }
  }
  return value;
}

bool is_crlf(std::string_view bytes) noexcept { return bytes == "\r\n"; }

std::optional<std::uint32_t> parse_status_line(std::string_view line) noexcept {
  constexpr std::string_view kPrefix = "HTTP/";
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  const std::string_view code = line.substr(space + 1, 3);
  std::uint32_t status = 0;
  for (const char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + static_cast<std::uint32_t>(c - '0');
  }
  const std::string_view rest = line.substr(space + 4);
  if (!rest.empty() && rest.front() != ' ' && rest.front() != '\r' && rest.front() != '\n') return std::nullopt;
  return status;
}

void DownloadingChunkBase::materialize() {
  if (pool_ && data_->capacity() == 0) {
    ByteBuffer pooled = pool_->acquire();
    pooled.append(data_->data(), data_->size());
    *data_ = std::move(pooled);
    pool_.reset();
  }
}

void DownloadingChunkBase::reserve(std::size_t additional) noexcept {
  if (!data_) return;
  try {
    materialize();
    const std::size_t bound = body_bound();
    if (data_->size() >= bound) return;
    data_->reserve_more(std::min({additional, kMaxBodyReservation, bound - data_->size()}));
  } catch (const std::bad_alloc&) {
    // Not fatal here: the body grows as it arrives, and `write` reports a
    // buffer that cannot grow.
  }
}

void DownloadingChunkBase::header(std::string_view line) noexcept {
  // Read before anything else: the status decides the body's bound.
  if (const std::optional<std::uint32_t> status = parse_status_line(line)) {
    status_ = *status;
    answer_bytes_written_ = 0;
    content_length_seen_ = false;
    cf_ray_.reset();
    return;
  }
  if (content_length_seen_ && cf_ray_) return;
  if (is_crlf(line)) {
    reserve(kDefaultBodyReservation);
    return;
  }
  // A line that is not UTF-8 is no header this client reads.
  if (!is_utf8(line)) return;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim(line.substr(colon + 1));
  if (name_is(name, "cf-ray")) {
    try {
      cf_ray_ = std::string(value);
    } catch (const std::bad_alloc&) {
      cf_ray_.reset();
    }
  } else if (name_is(name, "content-length")) {
    reserve(parse_content_length_header_value(value));
    content_length_seen_ = true;
  }
}

std::size_t DownloadingChunkBase::write(std::string_view bytes) noexcept {
  if (!data_) return bytes.size();
  // Aborted as soon as it passes its bound: an endless body must not grow
  // the buffer for the whole time limit of the request. The part up to the
  // bound is kept (a cut error page is its first kNonSuccessBodyBytes).
  answer_bytes_written_ += bytes.size();
  const std::size_t bound = body_bound();
  const std::size_t taken = std::min(bytes.size(), data_->size() < bound ? bound - data_->size() : 0);
  try {
    materialize();
    data_->append(bytes.data(), taken);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (taken < bytes.size()) body_overflowed_ = true;
  return taken;
}

bool DownloadingChunkBase::progress(double downloaded) noexcept {
  // Bytes libcurl read for this answer and never offered to `write`: the
  // body of a redirect it is following. An endless one would otherwise run
  // until the transfer's time limit.
  if (!success() && downloaded > static_cast<double>(answer_bytes_written_ + kNonSuccessBodyBytes)) {
    body_overflowed_ = true;
    return false;
  }
  return timeout_tracker_.update(downloaded, clock_());
}

ByteBuffer DownloadingChunkBase::take_data() {
  if (!data_) {
    throw errors::client_error("Tried to consume data from a downloaded chunk that already has been consumed.");
  }
  ByteBuffer body = std::move(*data_);
  data_.reset();
  return body;
}

}  // namespace tessaron_curl_client::downloader::downloading_chunk
