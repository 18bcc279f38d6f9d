// A fake of the store's web API and content server: a Python standard-library
// server (testing/fake_store/fake_store.py, whose text documents the protocol
// and every answer) run as a child process of the test.
//
// Scripted answers:
//
//   tessaron_testing::FakeStore store;                 // started, port known
//   store.script("GET", "/users/me", {FakeAnswer::json(200, R"({"id":"7"})")});
//   store.script("GET", "/x", {FakeAnswer::status(401), FakeAnswer::json(200, "{}")});
//   ... code under test sends requests to store.url() + "/users/me" ...
//   auto log = store.requests();                       // every request, in order
//   EXPECT_EQ(log[0].header("Authorization"), "Bearer t");
//
// Published test builds (test_build.hpp), served as the store and its
// content server serve them:
//
//   publish_build(tree, out, release_options(1));      // one or more builds
//   tessaron_testing::FakeStore store(out);            // serving them
//   engine API endpoint: store.url(); the signatures it hands out name
//   store.content_url() as their endpoint (the server itself, or nginx)
//   store.inject(Fault::status("/apps/" + app + "/blocks/*", 503, 2));
//   ... run the engine ...
//   EXPECT_EQ(store.count("GET", "/apps/" + app + "/blocks/*"), chunks + 2);
//
// The server's answer to a request: a fault injected for its path first
// (`inject`: a status, a dropped connection, a body cut short, stalled,
// corrupted, slowed, or with a wrong Content-Length), then the scripted
// answers of its route, then the published builds, else 404. Signatures are
// checked on every manifest and block request (a wrong or expired one is
// answered 403); with `signature_lifetime` they are issued fresh, expiring
// that long after the server's clock, which `advance_clock` moves.
//
// Routes: an exact method and path (the query is not part of it; method "*"
// matches any). The answers of a route are served in order and the last one
// repeats, so one answer scripts a route for good. Every request is recorded
// and counted before it is answered, with its method, path, raw query,
// headers, body and the client's port (two requests with the same port used
// one connection).
//
// Speed: blocks leave the server by sendfile, hundreds of MB/s on loopback
// (faulted answers are read whole first). For throughput runs,
// `StoreOptions::content_from_nginx` has an nginx (nginx.hpp) serve the
// content instead; its requests then reach neither faults nor counters, and
// signatures are not checked.
//
// Lifetime: the constructor returns once the server listens on 127.0.0.1 (port
// chosen by the system); the destructor stops it (and its nginx) and reaps
// it. The server also ends by itself when this process goes away (its control
// channel closes) and after `max_lifetime` at most. Every wait here is
// bounded.
//
// Thread rule: one FakeStore is driven from one thread at a time; the server
// answers any number of clients at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/launcher.hpp"
#include "tessaron_testing/test_build_layout.hpp"

namespace tessaron_testing {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct FakeAnswer {
  enum class Action {
    Answer,        // status, headers and body
    CloseMidBody,  // headers announcing the whole body, `truncate_at` bytes, then close
    Drop,          // close the connection without answering
    Hang,          // hold the connection, never answer
    Endless,       // headers, then `body` as chunk after chunk, never the last one
  };

  int status_code = 200;
  HeaderPairs headers;
  std::string body;
  bool gzip = false;  // send the body gzip-encoded
  std::chrono::milliseconds delay{0};
  Action action = Action::Answer;
  std::size_t truncate_at = 0;

  static FakeAnswer status(int code, std::string body = {});
  static FakeAnswer json(int code, std::string body);
  static FakeAnswer text(int code, std::string body);
  static FakeAnswer redirect(int code, std::string location);
  static FakeAnswer close_mid_body(std::string body, std::size_t sent_bytes);
  static FakeAnswer drop();
  static FakeAnswer hang();
  // A chunked body of `piece` repeated without end (until the client gives up).
  static FakeAnswer endless(int code, std::string piece);

  FakeAnswer& header(std::string name, std::string value);
  FakeAnswer& gzipped();
  FakeAnswer& delayed(std::chrono::milliseconds by);
};

// A change to how the next answers of a path are delivered. `path` is exact,
// or a prefix when it ends in "*" ("/apps/1/blocks/*"); `method` "*" matches
// any. A fault applies to the next `times` matching requests (none: to every
// one); faults are tried in the order injected.
struct Fault {
  enum class Action {
    Status,       // answer `status_code` with `body` instead
    Drop,         // close the connection without answering
    Truncate,     // announce the whole body, send `after_bytes` of it, close
    Stall,        // announce the whole body, send `after_bytes` of it, hold the connection
    Corrupt,      // flip every bit of the body's byte at `after_bytes` (none: the middle one)
    WrongLength,  // announce the body's length plus `length_delta`, send the body, close
    Slow,         // send the body at `bytes_per_second`
    Delay,        // wait `delay`, then answer as usual
  };

  std::string method = "GET";
  std::string path;
  std::optional<unsigned> times = 1;
  Action action = Action::Status;
  int status_code = 500;
  std::string body;
  std::optional<std::size_t> after_bytes;
  std::int64_t length_delta = 0;
  std::size_t bytes_per_second = 0;
  std::chrono::milliseconds delay{0};

  static Fault status(std::string path, int code, unsigned times = 1);
  static Fault drop(std::string path, unsigned times = 1);
  static Fault truncate(std::string path, std::size_t after_bytes, unsigned times = 1);
  static Fault stall(std::string path, std::size_t after_bytes, unsigned times = 1);
  static Fault corrupt(std::string path, unsigned times = 1);
  static Fault wrong_length(std::string path, std::int64_t length_delta, unsigned times = 1);
  static Fault slow(std::string path, std::size_t bytes_per_second, unsigned times = 1);
  static Fault delayed(std::string path, std::chrono::milliseconds by, unsigned times = 1);

  // Every matching request, not only the next `times`.
  Fault& always();
  Fault& for_method(std::string m);
};

// How a store serves published builds.
struct StoreOptions {
  // The key the builds' signatures were made with (PublishOptions::signing_secret).
  std::string signing_secret = std::string(kTestSigningSecret);
  // None: the published signatures as they are. A lifetime: signatures issued
  // on each request, expiring that long after the server's clock.
  std::optional<std::chrono::seconds> signature_lifetime;
  // The content (blocks and manifests) from an nginx of its own.
  bool content_from_nginx = false;
  // The server ends by itself after this long at most.
  std::chrono::seconds max_lifetime{600};
};

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, without the query
  std::string query;  // raw, without "?"
  HeaderPairs headers;
  std::string body;
  int peer_port = 0;

  // The value of the first header named `name` (any case).
  std::optional<std::string> header(std::string_view name) const;
  // The query split into pairs and form-decoded ("+" is a space).
  HeaderPairs query_pairs() const;
  // "METHOD path" (with "?query" when there is one).
  std::string line() const;
};

class NginxServer;

class FakeStore {
 public:
  // A store that answers scripted routes only.
  // Throws std::runtime_error when the server cannot be started or does not
  // report its port within ten seconds.
  FakeStore();
  // A store serving the builds published into `published` (the generator's
  // OUT), and scripted routes before them.
  // Throws std::runtime_error as above, or when `published` holds no store
  // records or its nginx cannot be started.
  explicit FakeStore(const std::filesystem::path& published, StoreOptions options = {});
  ~FakeStore();
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>", the base of every URL of this server: the
  // engine's API endpoint.
  std::string url() const;
  // The content server's base URL that the signatures name: url(), or the
  // nginx's.
  std::string content_url() const;

  // Adds a fault (see `Fault`).
  void inject(const Fault& fault);
  void clear_faults();
  // Moves the clock that signatures are issued and checked by.
  void advance_clock(std::chrono::seconds by);

  // Replaces the answers of the route. Requires: `answers` not empty.
  void script(std::string_view method, std::string_view path, const std::vector<FakeAnswer>& answers);
  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  // How many requests reached `path` ("/prefix*": every path with the
  // prefix) with `method` ("*": any method).
  std::size_t count(std::string_view method, std::string_view path) const;
  // Requests per "METHOD path" so far.
  std::map<std::string, std::size_t> counts() const;
  // Forgets every route, fault, count and recorded request (the served
  // builds and the clock stay).
  void reset();

 private:
  // Sends one command line and returns the first line of the reply. Throws
  // std::runtime_error on an "ERROR" reply, a closed channel or a timeout.
  std::string command(const std::string& line) const;
  std::string read_line() const;

  // Starts the server with these command-line options.
  void start(const std::vector<std::string>& options);
  // Ends the server and reaps it.
  void stop() noexcept;

  std::unique_ptr<NginxServer> nginx_;
  launcher::Child child_{-1};  // the server; dropping a running one kills it
  int channel_ = -1;  // our end of the control socket pair
  int port_ = 0;
  mutable std::string pending_;  // bytes read past the last line
};

// The server's script, for hosts that start it themselves (a Node test:
// `/usr/bin/python3 -I SCRIPT --serve OUT`, then read "PORT <n>").
std::filesystem::path fake_store_script();

// A loopback port on which nothing listens (a connection is refused).
int refused_port();

// The form encoding of a query value (what the engine writes): ASCII letters,
// digits and "*-._" stay, every other byte is "%XX" (a space too).
std::string form_encoded(std::string_view text);

// The query of a content request signed by one signature, as the engine
// writes it: "?user_id=U&expires=E&signature=S&manifest_id=M&branch_id=B".
std::string signed_query(std::string_view user_id, std::int64_t expires, std::string_view signature,
                         std::string_view manifest_id, std::string_view branch_id);

}  // namespace tessaron_testing
