// Rendering of events and envelopes (formats in client.hpp). Internal to the
// client; pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crash_report/scope.hpp"
#include "crash_report/uuid.hpp"
#include "tessaron_error/failure.hpp"

namespace crash_report::detail {

struct Frame {
  std::string function;
  std::string filename;
  std::string package;  // the module, when no source file is known
  std::uint32_t lineno = 0;
  std::uint32_t colno = 0;
};

struct ExceptionValue {
  std::string type;
  std::string value;
  std::string mechanism = "generic";
  bool handled = true;
  std::vector<Frame> frames;  // outermost call first
};

struct EventData {
  Uuid id;
  std::chrono::system_clock::time_point timestamp;
  std::string level;  // "error" or "fatal"
  std::string release;
  std::string environment;
  Scope scope;  // merged
  std::vector<ExceptionValue> exceptions;  // innermost cause first
};

// The frames of a backtrace text as tessaron_error::Error renders it (one
// line per frame, "N# function at file:line" or "N# function in module",
// the newest call first), outermost call first.
std::vector<Frame> parse_backtrace(std::string_view text);

// One value per link of the error's cause chain, innermost cause first.
std::vector<ExceptionValue> exceptions_of(const tessaron_error::Error& error);

std::string rfc3339(std::chrono::system_clock::time_point t);

std::string event_json(const EventData& event);
// The three-line envelope around `event_json` (made by event_json).
std::string envelope(const EventData& event, std::string_view event_json, std::string_view dsn,
                     std::chrono::system_clock::time_point sent_at);

}  // namespace crash_report::detail
