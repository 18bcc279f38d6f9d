/*
 * Records requests in memory and reads them back as JSON for gtest checks. A send stores its
 * request under the mutex, wakes waiters, and may then block until it is released or cancelled.
 * Readers copy the stored requests and split each body into header, item and event. The JSON
 * helpers report a wrong kind as a test failure and return a fallback value instead of throwing.
 */
#include "crash_report/testing/recording_transport.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tessaron_json/json.hpp"

namespace crash_report::testing {

using tessaron_json::Value;

TransportResult RecordingTransport::send(const TransportRequest& request, const std::atomic<bool>& cancel) noexcept {
  std::unique_lock lock(mu_);
  requests_.push_back(request);
  // Recording comes before the hold, so wait_for_sends can see a send that is still blocked. The
  // wait below gives up mu_ while sleeping, which lets release take it.
  changed_.notify_all();
  // The cancel flag is not tied to our condition variable: look again often.
  while (held_ && !cancel.load()) changed_.wait_for(lock, std::chrono::milliseconds(5));
  // A cancelled request stays in requests_, even though its result carries status 0.
  if (cancel.load()) return TransportResult{0, "cancelled"};
  // Read after the hold ends, so a status set while a send is held applies to that send.
  return TransportResult{status_, ""};
}

std::vector<TransportRequest> RecordingTransport::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<Value> RecordingTransport::events() const {
  std::vector<Value> out;
  // Parsing works on a copy, without holding mu_. A malformed body still adds an entry, so indexes
  // match those of requests.
  for (const TransportRequest& r : requests()) out.push_back(parse_envelope(r.body).event);
  return out;
}

bool RecordingTransport::wait_for_sends(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void RecordingTransport::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void RecordingTransport::release() {
  std::lock_guard lock(mu_);
  held_ = false;
  changed_.notify_all();
}

void RecordingTransport::set_status(long status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

Envelope parse_envelope(std::string_view body) {
  Envelope out;
  const std::size_t first = body.find('\n');
  // A missing first newline carries npos forward, so the single check below covers both searches.
  const std::size_t second = first == std::string_view::npos ? first : body.find('\n', first + 1);
  if (second == std::string_view::npos || body.empty() || body.back() != '\n') {
    ADD_FAILURE() << "not an envelope of three lines: " << body;
    return out;
  }
  try {
    out.header = tessaron_json::from_str<Value>(body.substr(0, first));
    out.item = tessaron_json::from_str<Value>(body.substr(first + 1, second - first - 1));
    // Drops the final newline: for "H\nI\nE\n", second is 3 and size is 6, so the payload is one
    // byte at 4.
    const std::string_view payload = body.substr(second + 1, body.size() - second - 2);
    out.event = tessaron_json::from_str<Value>(payload);
    const auto* length = std::get_if<std::uint64_t>(&at(out.item, "length").data());
    EXPECT_TRUE(length != nullptr && *length == payload.size()) << "item length does not match: " << body;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "envelope does not read: " << e.what() << "\n" << body;
  }
  return out;
}

const Value& at(const Value& object, std::string_view key) {
  // Static, because the function returns a reference that must outlive the call.
  static const Value kNull;
  const auto* members = std::get_if<Value::Object>(&object.data());
  if (members == nullptr) {
    ADD_FAILURE() << "not an object, looking for " << key;
    return kNull;
  }
  const auto it = members->find(std::string(key));
  if (it == members->end()) {
    ADD_FAILURE() << "no member " << key << " in " << tessaron_json::to_string(object);
    return kNull;
  }
  return it->second;
}

// Unlike at, reports no test failure: a value that is not an object simply gives false.
bool has(const Value& object, std::string_view key) {
  const auto* members = std::get_if<Value::Object>(&object.data());
  return members != nullptr && members->count(std::string(key)) > 0;
}

std::string str(const Value& value) {
  const auto* s = std::get_if<std::string>(&value.data());
  if (s == nullptr) {
    ADD_FAILURE() << "not a string: " << tessaron_json::to_string(value);
    return {};
  }
  return *s;
}

const Value::Array& items(const Value& array) {
  static const Value::Array kEmpty;
  const auto* a = std::get_if<Value::Array>(&array.data());
  if (a == nullptr) {
    ADD_FAILURE() << "not an array: " << tessaron_json::to_string(array);
    return kEmpty;
  }
  return *a;
}

std::vector<std::string> strings(const Value& array) {
  std::vector<std::string> out;
  // A non-string element fails the test but still adds an empty string, keeping positions aligned.
  for (const Value& v : items(array)) out.push_back(str(v));
  return out;
}

}  // namespace crash_report::testing
