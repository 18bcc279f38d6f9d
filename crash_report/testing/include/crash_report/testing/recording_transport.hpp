// Test support: an in-memory transport for crash-report clients, and readers
// of what it recorded.
//
//   auto transport = std::make_shared<crash_report::testing::RecordingTransport>();
//   crash_report::ClientOptions options{...};
//   options.transport = transport;
//   auto guard = crash_report::init(std::move(options));
//   ... capture ...
//   ASSERT_TRUE(guard.flush(std::chrono::seconds(5)));
//   const auto events = transport->events();   // the event JSON of each envelope
//   EXPECT_EQ(str(at(events[0], "level")), "error");
//
// `hold` makes every later send wait until `release` (or until the client
// cancels it while closing), so that tests can fill the queue or time out a
// close. A malformed envelope fails the calling test.
//
// Thread rule: `send` runs on the client's worker; everything else may be
// called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "crash_report/transport.hpp"
#include "tessaron_json/value.hpp"

namespace crash_report::testing {

class RecordingTransport final : public Transport {
 public:
  TransportResult send(const TransportRequest& request, const std::atomic<bool>& cancel) noexcept override;

  // The requests whose send has begun, in order.
  std::vector<TransportRequest> requests() const;
  // The event JSON of each request, read.
  std::vector<tessaron_json::Value> events() const;
  // Waits until `count` sends have begun, at most `timeout`.
  bool wait_for_sends(std::size_t count, std::chrono::milliseconds timeout) const;

  void hold();
  void release();
  // The HTTP status answered from now on (200 at first).
  void set_status(long status);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<TransportRequest> requests_;  // guarded by mu_
  bool held_ = false;                       // guarded by mu_
  long status_ = 200;                       // guarded by mu_
};

// The three lines of an envelope, read; the item's "length" is checked
// against the event's bytes.
struct Envelope {
  tessaron_json::Value header;
  tessaron_json::Value item;
  tessaron_json::Value event;
};
Envelope parse_envelope(std::string_view body);

// Readers of JSON values that fail the calling test (and give null or empty)
// when the value is not of the kind asked for.
const tessaron_json::Value& at(const tessaron_json::Value& object, std::string_view key);
bool has(const tessaron_json::Value& object, std::string_view key);
std::string str(const tessaron_json::Value& value);
std::vector<std::string> strings(const tessaron_json::Value& array);
const tessaron_json::Value::Array& items(const tessaron_json::Value& array);

}  // namespace crash_report::testing
