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

namespace {

// The header value as a decimal unsigned size; none when it is not one.
std::optional<std::size_t> parse_content_length(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, std::size_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::size_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

std::size_t parse_content_length_header_value(std::string_view text) noexcept {
  return parse_content_length(text).value_or(kDefaultBodyReservation);
}

bool is_crlf(std::string_view bytes) noexcept { return bytes == "\r\n"; }

namespace {

// Leading decimal digits of `text` (at least one), consumed; none past 2^64 - 1.
std::optional<std::uint64_t> take_number(std::string_view& text) noexcept {
  std::size_t used = 0;
  std::uint64_t value = 0;
  while (used < text.size() && text[used] >= '0' && text[used] <= '9') {
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(text[used] - '0'), &value)) {
      return std::nullopt;
    }
    ++used;
  }
  if (used == 0) return std::nullopt;
  text.remove_prefix(used);
  return value;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) noexcept {
  value = trim(value);
  constexpr std::string_view kUnit = "bytes";
  if (value.size() <= kUnit.size() || !name_is(value.substr(0, kUnit.size()), kUnit)) return std::nullopt;
  value = trim(value.substr(kUnit.size()));
  ContentRange range;
  const std::optional<std::uint64_t> first = take_number(value);
  if (!first || value.empty() || value.front() != '-') return std::nullopt;
  value.remove_prefix(1);
  const std::optional<std::uint64_t> last = take_number(value);
  value = trim(value);
  if (!last || value.empty() || value.front() != '/') return std::nullopt;
  value = trim(value.substr(1));
  if (value == "*") {
    range.total = std::nullopt;
  } else {
    range.total = take_number(value);
    if (!range.total || !value.empty() || *last >= *range.total) return std::nullopt;
  }
  if (*last < *first) return std::nullopt;
  range.first = *first;
  range.last = *last;
  return range;
}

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

bool DownloadingChunkBase::header(std::string_view line) noexcept {
  // Read before anything else: the status decides the body's bound.
  if (const std::optional<std::uint32_t> status = parse_status_line(line)) {
    status_ = *status;
    answer_bytes_written_ = 0;
    content_length_seen_ = false;
    content_length_.reset();
    content_range_.reset();
    content_range_seen_ = false;
    noted_count_ = 0;
    cf_ray_.reset();
    return true;
  }
  if (is_crlf(line)) return end_of_headers();
  // A held prefix needs the answer's Content-Range, which may come last.
  if (content_length_seen_ && cf_ray_ && !resume_) return true;
  // A line that is not UTF-8 is no header this client reads.
  if (!is_utf8(line)) return true;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim(line.substr(colon + 1));
  if (name_is(name, "cf-ray")) {
    try {
      cf_ray_ = std::string(value);
    } catch (const std::bad_alloc&) {
      cf_ray_.reset();
    }
  } else if (name_is(name, "content-length")) {
    content_length_ = parse_content_length(value);
    content_length_seen_ = true;
    // A continued body is reserved whole once it is known to continue.
    if (!resume_) reserve(content_length_.value_or(kDefaultBodyReservation));
  } else if (name_is(name, "content-range")) {
    content_range_ = parse_content_range(value);
    content_range_seen_ = true;
  }
  return true;
}

bool DownloadingChunkBase::end_of_headers() noexcept {
  const bool body_follows = status_ >= 200;
  if (status_ == 200 && content_length_) total_ = *content_length_;
  if (!resume_ || !body_follows) {
    // Before the content length (or without one), 64 KiB to start with.
    if (!(content_length_seen_ && cf_ray_)) reserve(kDefaultBodyReservation);
    if (status_ == 200) resume_.reset();
    return true;
  }
  if (status_ == 200) {
    // The whole body comes again.
    resume_.reset();
    reserve(content_length_.value_or(kDefaultBodyReservation));
    return true;
  }
  const std::uint64_t have = resume_->prefix.size();
  const bool continues = status_ == 206 && content_range_ && content_range_->first == have &&
                         (!content_range_->total || content_range_->last + 1 == *content_range_->total) &&
                         (!content_range_->total || !total_ || *content_range_->total == *total_) &&
                         have <= body_bound();
  if (status_ == 206 || status_ == 416) {
    if (!continues) {
      // Nothing of this answer may join the prefix: the request is asked
      // again whole.
      range_refused_ = true;
      resume_.reset();
      return false;
    }
    try {
      materialize();
      data_->clear();
      const std::uint64_t rest = content_length_.value_or(kDefaultBodyReservation);
      data_->reserve_more(static_cast<std::size_t>(
          std::min<std::uint64_t>({have + rest, have + kMaxBodyReservation, body_bound()})));
      data_->append(resume_->prefix.data(), resume_->prefix.size());
    } catch (const std::bad_alloc&) {
      data_->clear();
      return false;
    }
    if (content_range_->total) total_ = *content_range_->total;
    resume_.reset();
    resumed_ = true;
    return true;
  }
  // Any other final answer (or a redirect about to be followed): its own
  // body, if any, is what the caller gets; the prefix stays aside.
  reserve(kDefaultBodyReservation);
  return true;
}

std::string DownloadingChunkBase::range_header() const {
  if (resumed_from_ == 0) return {};
  return std::to_string(resumed_from_) + "-";
}

std::uint64_t DownloadingChunkBase::keep_leftover(partial_body_store::PartialBodyStore& store, std::string_view url,
                                                  bool cut) noexcept {
  if (resume_) {
    const std::uint64_t kept = resume_->prefix.size();
    store.put(url, resume_->prefix, resume_->total);
    resume_.reset();
    return kept;
  }
  const bool body_arriving = (status_ == 200 || resumed_) && !body_overflowed_ && !range_refused_;
  if (!cut || !body_arriving || !data_ || data_->empty()) return 0;
  store.put(url, *data_, total_);
  return data_->size();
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
  const clock::Instant now = clock_();
  if (activity_ != nullptr && status_ != 0 && success() && downloaded > noted_count_) {
    noted_count_ = downloaded;
    activity_->note(now);
  }
  return timeout_tracker_.update(downloaded, now);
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
