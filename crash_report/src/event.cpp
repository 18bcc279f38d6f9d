/*
 * Turns a captured failure into the text that is posted. `exceptions_of` walks an error's causes
 * and has `parse_backtrace` split each stack text into frames; the client's worker stores the
 * result in the `EventData`, renders that with `event_json`, and passes the same event and the
 * finished JSON to `envelope`, which puts two header lines before it. The functions share no
 * state: each rendering has a `Writer` of its own.
 */
#include "event.hpp"

#include <ctime>

#include <fmt/format.h>

#include "crash_report/client.hpp"
#include "crash_report/redact.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_json/writer.hpp"

namespace crash_report::detail {
namespace {

using tessaron_json::Writer;

// Every text of an event: secrets hidden, and valid UTF-8 whatever the
// failure's text held (the writer refuses anything else).
void text(Writer& w, std::string_view s) { w.string(tessaron_error::debug_text::lossy_utf8(redact_secrets(s))); }

// Leaves `out` untouched on failure, so a frame whose line number cannot be read keeps its 0. Nine
// digits at most keep the value under 1,000,000,000, which fits 32 bits.
bool parse_line_number(std::string_view s, std::uint32_t& out) {
  if (s.empty() || s.size() > 9) return false;
  std::uint32_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  out = v;
  return true;
}

Frame parse_frame(std::string_view line) {
  Frame frame;
  const std::size_t hash = line.find("# ");
  std::string_view rest = hash == std::string_view::npos ? line : line.substr(hash + 2);
  // Searched from the end, so that an " at " within the function's own text stays part of the
  // function.
  const std::size_t at = rest.rfind(" at ");
  if (at != std::string_view::npos) {
    const std::string_view location = rest.substr(at + 4);
    const std::size_t colon = location.rfind(':');
    // When what follows the last colon is not a number, the " at " is not taken for a location and
    // the line goes on to the " in " form.
    if (colon != std::string_view::npos && parse_line_number(location.substr(colon + 1), frame.lineno)) {
      frame.function = std::string(rest.substr(0, at));
      frame.filename = std::string(location.substr(0, colon));
      return frame;
    }
  }
  const std::size_t in = rest.rfind(" in ");
  if (in != std::string_view::npos) {
    frame.function = std::string(rest.substr(0, in));
    frame.package = std::string(rest.substr(in + 4));
    return frame;
  }
  frame.function = std::string(rest);
  return frame;
}

void write_sdk(Writer& w) {
  w.key("sdk");
  w.begin_object();
  w.key("name");
  w.string(kClientName);
  w.key("version");
  w.string(kClientVersion);
  w.end_object();
}

// Empty texts and zero numbers mean "not known" and are left out. A crash's location frame, for
// one, has a file and a line but no function.
void write_frames(Writer& w, const std::vector<Frame>& frames) {
  w.key("stacktrace");
  w.begin_object();
  w.key("frames");
  w.begin_array();
  for (const Frame& f : frames) {
    w.begin_object();
    if (!f.function.empty()) {
      w.key("function");
      text(w, f.function);
    }
    if (!f.filename.empty()) {
      w.key("filename");
      text(w, f.filename);
    }
    if (!f.package.empty()) {
      w.key("package");
      text(w, f.package);
    }
    if (f.lineno != 0) {
      w.key("lineno");
      w.integer(f.lineno);
    }
    if (f.colno != 0) {
      w.key("colno");
      w.integer(f.colno);
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void write_user(Writer& w, const User& user) {
  // With no field set, not even the "user" key is written. A field that is set but empty still is,
  // since the tests look at the optional and not at its text.
  if (!user.id && !user.username && !user.email) return;
  w.key("user");
  w.begin_object();
  if (user.id) {
    w.key("id");
    text(w, *user.id);
  }
  if (user.username) {
    w.key("username");
    text(w, *user.username);
  }
  if (user.email) {
    w.key("email");
    text(w, *user.email);
  }
  w.end_object();
}

}  // namespace

std::vector<Frame> parse_backtrace(std::string_view text) {
  std::vector<Frame> frames;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack its newline; `start` then ends up past the text and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (line.find_first_not_of(' ') != std::string_view::npos) frames.push_back(parse_frame(line));
    start = end + 1;
  }
  // The text lists the newest call first; the service wants the oldest.
  return {frames.rbegin(), frames.rend()};
}

// Follows the causes from the outermost error inwards, then reverses: an error A caused by B gives
// B, A. `mechanism` and `handled` keep their defaults, "generic" and true; the client's overload
// for crashes sets its own.
std::vector<ExceptionValue> exceptions_of(const tessaron_error::Error& error) {
  std::vector<ExceptionValue> chain;
  for (const tessaron_error::Error* link = &error; link != nullptr; link = link->cause()) {
    ExceptionValue value;
    value.type = std::string(link->failure().name());
    value.value = link->display();
    value.frames = parse_backtrace(link->backtrace());
    chain.push_back(std::move(value));
  }
  return {chain.rbegin(), chain.rend()};
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  // The clock's tick differs between platforms, so it is brought to milliseconds first. 1,500 ms
  // splits into second 1 and a remainder of 500, printed as "01.500".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  // Fills the caller's `utc`, where `gmtime` would use a buffer shared by all threads.
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms % 1000);
}

std::string event_json(const EventData& event) {
  Writer w(false);
  w.begin_object();
  w.key("event_id");
  w.string(event.id.simple());
  w.key("timestamp");
  w.string(rfc3339(event.timestamp));
  w.key("platform");
  w.string("native");
  w.key("level");
  // Written without `text`, as the level is one of the client's own literals and not text from the
  // failure.
  w.string(event.level);
  w.key("release");
  text(w, event.release);
  w.key("environment");
  text(w, event.environment);
  write_sdk(w);
  // The tags object is written even when it is empty, unlike the user and the fingerprint, whose
  // keys appear only when the scope has them set.
  w.key("tags");
  w.begin_object();
  for (const auto& [key, value] : event.scope.tags()) {
    w.key(tessaron_error::debug_text::lossy_utf8(key));
    text(w, value);
  }
  w.end_object();
  if (event.scope.user()) write_user(w, *event.scope.user());
  if (event.scope.fingerprint()) {
    w.key("fingerprint");
    w.begin_array();
    for (const std::string& entry : *event.scope.fingerprint()) text(w, entry);
    w.end_array();
  }
  w.key("exception");
  w.begin_object();
  w.key("values");
  w.begin_array();
  for (const ExceptionValue& e : event.exceptions) {
    w.begin_object();
    w.key("type");
    text(w, e.type);
    w.key("value");
    text(w, e.value);
    w.key("mechanism");
    w.begin_object();
    w.key("type");
    w.string(e.mechanism);
    w.key("handled");
    w.boolean(e.handled);
    w.end_object();
    if (!e.frames.empty()) write_frames(w, e.frames);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.end_object();
  return w.take();
}

// `event_json` must come from the same `event`, as the header repeats its id. `sent_at` is the
// time of sending, which can be well after the event's own timestamp when the queue was long.
std::string envelope(const EventData& event, std::string_view event_json, std::string_view dsn,
                     std::chrono::system_clock::time_point sent_at) {
  Writer header(false);
  header.begin_object();
  header.key("event_id");
  header.string(event.id.simple());
  header.key("dsn");
  header.string(tessaron_error::debug_text::lossy_utf8(dsn));
  header.key("sent_at");
  header.string(rfc3339(sent_at));
  write_sdk(header);
  header.end_object();

  Writer item(false);
  item.begin_object();
  item.key("type");
  item.string("event");
  item.key("length");
  // Counts the bytes of the JSON alone, not the newline added after it: for 120 bytes of JSON the
  // length is 120, though 121 follow. Changing the JSON after this point would make the length
  // wrong.
  item.integer(event_json.size());
  item.key("content_type");
  item.string("application/json");
  item.end_object();

  std::string out = header.take();
  out += '\n';
  out += item.take();
  out += '\n';
  out += event_json;
  out += '\n';
  return out;
}

}  // namespace crash_report::detail
