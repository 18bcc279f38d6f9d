/*
 * Drives a Python store server, run as a child process, over a socket pair that is the child's
 * standard input and output. Starting reads one "PORT n" line; after that a call sends one command
 * line and reads its reply, and the request log and the table of counts read as many further lines
 * as the reply announces. Answers and faults are built as plain values and cross the channel as
 * JSON; records come back as tab-separated, escaped fields. The calls share one channel and one
 * buffer of unread bytes, so an exchange must be finished before the next begins.
 */
#include "tessaron_testing/fake_store.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tessaron_error/error.hpp"
#include "tessaron_testing/nginx.hpp"
#include "tessaron_testing/process.hpp"

namespace tessaron_testing {
namespace {

// How long the server may take to start, or to answer one command: only a
// server that is gone waits it out, so it allows for a machine under heavy
// load, where the Python process may get no processor for seconds.
constexpr auto kReplyLimit = std::chrono::seconds(60);
// How long the server has to exit by itself, once told to quit, before it is killed.
constexpr auto kStopLimit = std::chrono::seconds(5);

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut from the top into four 6-bit indexes: "Man" is 0x4D616E,
    // indexes 19, 22, 5 and 46, so "TWFu". The casts keep a byte from 0x80 up from spreading its
    // sign over the other two.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  // One or two bytes are left. The missing ones count as zero bits and show as "=": "M" gives
  // "TQ==" and "Ma" gives "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A JSON string of ASCII-safe text: every byte outside printable ASCII, the
// quote and the backslash as \u00XX (the texts written here are names, paths
// and header values the tests chose).
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && c != '"' && c != '\\') {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out + "\"";
}

std::string answer_json(const FakeAnswer& a) {
  // Indexed by the action's enum value, so the names must stay in the order of the enum's members.
  static constexpr const char* kActions[] = {"answer", "close_mid_body", "drop", "hang", "endless"};
  std::string headers = "[";
  for (const auto& [name, value] : a.headers) {
    // Longer than the opening bracket means a pair is already there, so a comma goes first.
    if (headers.size() > 1) headers += ",";
    headers += "[" + json_string(name) + "," + json_string(value) + "]";
  }
  headers += "]";
  // The body goes as base64 to keep its exact bytes; as a JSON string, a byte from 0x80 up would
  // become a code point.
  return "{\"status\":" + std::to_string(a.status_code) + ",\"headers\":" + headers +
         ",\"body_b64\":\"" + base64(a.body) + "\",\"gzip\":" + (a.gzip ? "true" : "false") +
         ",\"delay_ms\":" + std::to_string(a.delay.count()) + ",\"action\":\"" +
         kActions[static_cast<int>(a.action)] + "\",\"truncate_at\":" + std::to_string(a.truncate_at) + "}";
}

// Gives -1 for anything but a hex digit, which has to be tested before the value is used.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes the server's escaping (every "%XX"), and with `plus_is_space` the
// form decoding of a query ("+" is a space too).
std::string unescape(std::string_view text, bool plus_is_space = false) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands: "%41" becomes "A", while "%4"
    // and "%zz" pass through.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Steps over the two digits, so decoded text is not decoded again: "%2541" gives "%41", not
      // "A".
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// `text` with every byte that `keep` refuses as "%XX".
template <class Keep>
std::string percent_encoded(std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (keep(b)) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// The server's escaping: every byte outside "!".."~", and "%", as "%XX".
std::string escape(std::string_view text) {
  // Spaces, tabs and line breaks never appear raw in an escaped text, which leaves them free to
  // separate fields and end lines.
  return percent_encoded(text, [](unsigned char b) { return b >= 0x21 && b <= 0x7E && b != '%'; });
}

// Empty parts are kept, so there is one part more than there are separators: "a,,b" gives "a", ""
// and "b", and an empty text gives one empty part. The parts are views into `text`, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Folds only ASCII letters, whatever the locale; other bytes must be equal.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The fields are method, path, query, peer port, headers and body. They are split while still
// escaped, so a tab inside one cannot shift those after it.
RecordedRequest parse_request(std::string_view line) {
  const auto fields = split(line, '\t');
  if (fields.size() != 6) throw std::runtime_error("fake store: malformed request record: " + std::string(line));
  RecordedRequest r;
  r.method = unescape(fields[0]);
  r.path = unescape(fields[1]);
  r.query = unescape(fields[2]);
  r.peer_port = std::stoi(std::string(fields[3]));
  // The headers are escaped together as one field, with one "name: value" to a line once decoded.
  // The text needs a variable of its own because the parts split from it are views into it.
  const std::string header_text = unescape(fields[4]);
  if (!header_text.empty()) {
    for (const std::string_view h : split(header_text, '\n')) {
      const std::size_t colon = h.find(": ");
      // Without a ": " the position is npos, so the whole line becomes the name and the value
      // stays empty.
      r.headers.emplace_back(std::string(h.substr(0, colon)),
                             colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 2)));
    }
  }
  r.body = unescape(fields[5]);
  return r;
}

}  // namespace

FakeAnswer FakeAnswer::status(int code, std::string body) {
  FakeAnswer a;
  a.status_code = code;
  a.body = std::move(body);
  return a;
}

FakeAnswer FakeAnswer::json(int code, std::string body) {
  // `header` returns a reference to the temporary answer; returning by value copies it before the
  // temporary ends.
  return status(code, std::move(body)).header("Content-Type", "application/json");
}

FakeAnswer FakeAnswer::text(int code, std::string body) {
  return status(code, std::move(body)).header("Content-Type", "text/plain");
}

FakeAnswer FakeAnswer::redirect(int code, std::string location) {
  return status(code).header("Location", std::move(location));
}

// The whole body still goes to the server; `sent_bytes` travels beside it as "truncate_at".
FakeAnswer FakeAnswer::close_mid_body(std::string body, std::size_t sent_bytes) {
  FakeAnswer a = status(200, std::move(body));
  a.action = Action::CloseMidBody;
  a.truncate_at = sent_bytes;
  return a;
}

FakeAnswer FakeAnswer::drop() {
  FakeAnswer a;
  a.action = Action::Drop;
  return a;
}

FakeAnswer FakeAnswer::hang() {
  FakeAnswer a;
  a.action = Action::Hang;
  return a;
}

FakeAnswer FakeAnswer::endless(int code, std::string piece) {
  FakeAnswer a = status(code, std::move(piece));
  a.action = Action::Endless;
  return a;
}

// Appends without replacing, so a name given twice goes to the server as two pairs, in the order
// given.
FakeAnswer& FakeAnswer::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

FakeAnswer& FakeAnswer::gzipped() {
  gzip = true;
  return *this;
}

FakeAnswer& FakeAnswer::delayed(std::chrono::milliseconds by) {
  delay = by;
  return *this;
}

namespace {

// The part common to all faults. A factory then sets only the field its action needs, and the rest
// keep their defaults.
Fault make_fault(std::string path, Fault::Action action, unsigned times) {
  Fault f;
  f.path = std::move(path);
  f.action = action;
  f.times = times;
  return f;
}

}  // namespace

Fault Fault::status(std::string path, int code, unsigned times) {
  Fault f = make_fault(std::move(path), Action::Status, times);
  f.status_code = code;
  return f;
}

Fault Fault::drop(std::string path, unsigned times) { return make_fault(std::move(path), Action::Drop, times); }

Fault Fault::truncate(std::string path, std::size_t after_bytes, unsigned times) {
  Fault f = make_fault(std::move(path), Action::Truncate, times);
  f.after_bytes = after_bytes;
  return f;
}

Fault Fault::stall(std::string path, std::size_t after_bytes, unsigned times) {
  Fault f = make_fault(std::move(path), Action::Stall, times);
  f.after_bytes = after_bytes;
  return f;
}

Fault Fault::corrupt(std::string path, unsigned times) { return make_fault(std::move(path), Action::Corrupt, times); }

Fault Fault::wrong_length(std::string path, std::int64_t length_delta, unsigned times) {
  Fault f = make_fault(std::move(path), Action::WrongLength, times);
  f.length_delta = length_delta;
  return f;
}

Fault Fault::slow(std::string path, std::size_t bytes_per_second, unsigned times) {
  Fault f = make_fault(std::move(path), Action::Slow, times);
  f.bytes_per_second = bytes_per_second;
  return f;
}

Fault Fault::delayed(std::string path, std::chrono::milliseconds by, unsigned times) {
  Fault f = make_fault(std::move(path), Action::Delay, times);
  f.delay = by;
  return f;
}

// Without a count, `inject` writes "times" as null instead of a number.
Fault& Fault::always() {
  times.reset();
  return *this;
}

Fault& Fault::for_method(std::string m) {
  method = std::move(m);
  return *this;
}

// The first match wins when a header came more than once. An absent header gives nullopt, one
// without a value an empty string.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

HeaderPairs RecordedRequest::query_pairs() const {
  HeaderPairs pairs;
  // Splitting an empty text would give one empty part, and so a pair with no name.
  if (query.empty()) return pairs;
  for (const std::string_view pair : split(query, '&')) {
    const std::size_t eq = pair.find('=');
    // Decoding comes after the split, so an escaped separator stays in its value: "a=1%262&b"
    // gives ("a", "1&2") and ("b", ""). Only the first "=" of a pair divides it.
    pairs.emplace_back(unescape(pair.substr(0, eq), true),
                       eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1), true));
  }
  return pairs;
}

std::string RecordedRequest::line() const { return method + " " + path + (query.empty() ? "" : "?" + query); }

// Passes the server no further arguments and sends it no SERVE command, so it is told of no
// published tree.
FakeStore::FakeStore() { start({}); }

FakeStore::FakeStore(const std::filesystem::path& published, StoreOptions options) {
  if (!std::filesystem::is_directory(published / kStoreDir)) {
    throw std::runtime_error("fake store: no published builds under " + published.string() + " (no " +
                             std::string(kStoreDir) + " directory)");
  }
  // Has to run before the SERVE command is built, which carries its URL. Without it
  // "content_endpoint" is null and `content_url` is the store's own URL.
  if (options.content_from_nginx) nginx_ = std::make_unique<NginxServer>(published / kContentDir);
  start({"--max-seconds", std::to_string(options.max_lifetime.count())});
  std::string serve = "SERVE {\"root\":" + json_string(std::filesystem::absolute(published).string()) +
                      ",\"secret\":" + json_string(options.signing_secret) + ",\"signature_lifetime\":" +
                      (options.signature_lifetime ? std::to_string(options.signature_lifetime->count()) : "null") +
                      ",\"content_endpoint\":" + (nginx_ ? json_string(nginx_->url()) : "null") + "}";
  // The destructor does not run for an object whose constructor throws, so the server already
  // started must be stopped here.
  try {
    command(serve);
  } catch (...) {
    stop();
    throw;
  }
}

void FakeStore::start(const std::vector<std::string>& options) {
  int fds[2];
  // Close-on-exec keeps the test's end out of the programs it starts. A copy held by one of them
  // would keep the server from seeing the end of its input when this process goes.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error(std::string("fake store: socketpair: ") + std::strerror(errno));
  }
  channel_ = fds[0];
  // The server's end of the pair is its standard input and output.
  launcher::Command command;
  // With -I, Python ignores its environment variables and the user's own site packages, so the
  // machine's setup does not change the server.
  command.argv = {kDebianPython3, "-I", fake_store_script().string()};
  command.argv.insert(command.argv.end(), options.begin(), options.end());
  command.stdio = {fds[1], fds[1], -1};
  try {
    child_ = launcher::spawn(command);
  } catch (const tessaron_error::Error& e) {
    ::close(fds[1]);
    ::close(channel_);
    throw std::runtime_error("fake store: cannot start " + command_line(command.argv) + ": " + e.display());
  }
  ::close(fds[1]);
  // The server's end is closed on this side by now, so a server that dies while starting shows as
  // a closed channel, not as a wait for the full limit.
  try {
    const std::string first = read_line();
    // The server picks the port and reports it: "PORT 40123" gives 40123.
    if (first.rfind("PORT ", 0) != 0) throw std::runtime_error("fake store: unexpected first line: " + first);
    port_ = std::stoi(first.substr(5));
  } catch (...) {
    child_ = launcher::Child(-1);  // killed and reaped
    ::close(channel_);
    throw;
  }
}

FakeStore::~FakeStore() { stop(); }

// Goes from gentle to forced: the QUIT command, then the closed channel, then a kill once the
// limit has passed. It runs once for an object, from the destructor or from a constructor about to
// throw, since the channel must not be closed twice.
void FakeStore::stop() noexcept {
  try {
    // Waits for the reply as any command does, so a server that hangs can hold this up for
    // `kReplyLimit` first.
    command("QUIT");
  } catch (...) {
    // Already gone: reaped below.
  }
  ::shutdown(channel_, SHUT_RDWR);
  ::close(channel_);
  try {
    child_.wait_for(kStopLimit);
  } catch (const tessaron_error::Error&) {
    // Reaped by someone else: nothing is left to stop.
  }
  // Still running after the limit: killed and reaped here.
  child_ = launcher::Child(-1);
}

std::string FakeStore::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeStore::content_url() const { return nginx_ ? nginx_->url() : url(); }

// One read may bring half a line or several lines. What lies past the first line break stays in
// `pending_` for the next call, which may then need no read at all.
std::string FakeStore::read_line() const {
  const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    // The deadline is set once for the whole line and the rest worked out afresh in each round, so
    // interruptions and partial lines do not lengthen the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("fake store: no answer on the control channel in time");
    pollfd p{channel_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the top, where the deadline check throws.
    if (ready <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(channel_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("fake store: the server ended (control channel closed)");
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// One line out and one line back, so `line` must hold no line break of its own; `json_string` and
// `escape` turn those in their texts into escapes.
std::string FakeStore::command(const std::string& line) const {
  const std::string out = line + "\n";
  std::size_t sent = 0;
  while (sent < out.size()) {
    // send may take only part of the line, so the loop goes on from where it stopped. MSG_NOSIGNAL
    // makes a server that is gone an EPIPE, thrown below, where SIGPIPE would end the test
    // process.
    const ssize_t n = ::send(channel_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("fake store: cannot send a command: ") + std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }
  std::string reply = read_line();
  // Turned into an exception here, so that callers need to check only for the reply they expect.
  if (reply.rfind("ERROR", 0) == 0) throw std::runtime_error("fake store: " + unescape(reply));
  return reply;
}

void FakeStore::script(std::string_view method, std::string_view path, const std::vector<FakeAnswer>& answers) {
  // Refused before any command is sent, so the server's routes stay as they were.
  if (answers.empty()) throw std::invalid_argument("fake store: a route needs at least one answer");
  std::string list = "[";
  for (const FakeAnswer& a : answers) {
    if (list.size() > 1) list += ",";
    list += answer_json(a);
  }
  list += "]";
  command("SCRIPT {\"method\":" + json_string(method) + ",\"path\":" + json_string(path) + ",\"answers\":" + list +
          "}");
}

std::vector<RecordedRequest> FakeStore::requests() const {
  const std::string head = command("REQUESTS");
  if (head.rfind("REQUESTS ", 0) != 0) throw std::runtime_error("fake store: unexpected reply: " + head);
  const int n = std::stoi(head.substr(9));
  std::vector<RecordedRequest> log;
  // All the announced lines must be taken off the channel: one left there would be read as the
  // reply to the next command.
  for (int i = 0; i < n; ++i) log.push_back(parse_request(read_line()));
  return log;
}

std::size_t FakeStore::count(std::string_view method, std::string_view path) const {
  // Spaces separate the arguments, so one inside a path must be escaped. "*" passes through
  // `escape` unchanged, which lets a pattern reach the server as written.
  const std::string reply = command("COUNT " + escape(method) + " " + escape(path));
  if (reply.rfind("COUNT ", 0) != 0) throw std::runtime_error("fake store: unexpected reply: " + reply);
  return std::stoul(reply.substr(6));
}

std::map<std::string, std::size_t> FakeStore::counts() const {
  const std::string head = command("COUNTS");
  if (head.rfind("COUNTS ", 0) != 0) throw std::runtime_error("fake store: unexpected reply: " + head);
  const int n = std::stoi(head.substr(7));
  std::map<std::string, std::size_t> counts;
  for (int i = 0; i < n; ++i) {
    const std::string line = read_line();
    const auto fields = split(line, '\t');
    if (fields.size() != 3) throw std::runtime_error("fake store: malformed count: " + line);
    // A line with the fields "GET", "/a%20b" and "3" becomes the entry "GET /a b" with the value
    // 3.
    counts[unescape(fields[0]) + " " + unescape(fields[1])] = std::stoul(std::string(fields[2]));
  }
  return counts;
}

void FakeStore::inject(const Fault& fault) {
  // As with answers, the enum's order picks the name: a member added in the middle needs its name
  // at the same place here.
  static constexpr const char* kActions[] = {"status", "drop", "truncate", "stall",
                                             "corrupt", "wrong_length", "slow", "delay"};
  std::string json = "{\"method\":" + json_string(fault.method) + ",\"path\":" + json_string(fault.path) +
                     ",\"times\":" + (fault.times ? std::to_string(*fault.times) : "null") + ",\"action\":\"" +
                     kActions[static_cast<int>(fault.action)] + "\",\"status\":" +
                     std::to_string(fault.status_code) + ",\"body_b64\":\"" + base64(fault.body) +
                     "\",\"length_delta\":" + std::to_string(fault.length_delta) + ",\"bytes_per_second\":" +
                     std::to_string(fault.bytes_per_second) + ",\"delay_ms\":" + std::to_string(fault.delay.count());
  // The other fields go out whatever the action, at their defaults if unset. This one is left out
  // when unset, which keeps "not given" apart from 0.
  if (fault.after_bytes) json += ",\"after_bytes\":" + std::to_string(*fault.after_bytes);
  command("FAULT " + json + "}");
}

void FakeStore::clear_faults() { command("CLEAR_FAULTS"); }

void FakeStore::advance_clock(std::chrono::seconds by) { command("ADVANCE_CLOCK " + std::to_string(by.count())); }

void FakeStore::reset() { command("RESET"); }

// A space becomes "%20" and not "+", which `query_pairs` decodes to the same: "a b+c" gives
// "a%20b%2Bc".
std::string form_encoded(std::string_view text) {
  return percent_encoded(text, [](unsigned char b) {
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '*' || b == '-' ||
           b == '.' || b == '_';
  });
}

// Starts with "?", ready to append to a path. The texts are encoded so that "+" or "=" in a
// signature is not read as a space or a separator: user "7", expiry 100 and signature "a+b=" begin
// "?user_id=7&expires=100&signature=a%2Bb%3D".
std::string signed_query(std::string_view user_id, std::int64_t expires, std::string_view signature,
                         std::string_view manifest_id, std::string_view branch_id) {
  return "?user_id=" + form_encoded(user_id) + "&expires=" + std::to_string(expires) +
         "&signature=" + form_encoded(signature) + "&manifest_id=" + form_encoded(manifest_id) +
         "&branch_id=" + form_encoded(branch_id);
}

std::filesystem::path fake_store_script() {
  return std::filesystem::path(TESSARON_TESTING_DIR) / "fake_store" / "fake_store.py";
}

int refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still 0 here, which asks the kernel for a free one; getsockname then tells which
  // it chose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may change errno.
    const int e = errno;
    ::close(fd);
    throw std::runtime_error(std::string("bind: ") + std::strerror(e));
  }
  // Bound but never listening, then closed: nothing accepts on this port.
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tessaron_testing
