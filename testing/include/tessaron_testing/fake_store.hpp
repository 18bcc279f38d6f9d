// A scriptable fake of the store's web API: a Python standard-library server
// (testing/fake_store/fake_store.py) run as a child process of the test.
//
//   tessaron_testing::FakeStore store;                 // started, port known
//   store.script("GET", "/users/me", {FakeAnswer::json(200, R"({"id":"7"})")});
//   store.script("GET", "/x", {FakeAnswer::status(401), FakeAnswer::json(200, "{}")});
//   ... code under test sends requests to store.url() + "/users/me" ...
//   auto log = store.requests();                       // every request, in order
//   EXPECT_EQ(log[0].header("Authorization"), "Bearer t");
//
// Routes: an exact method and path (the query is not part of it; method "*"
// matches any). The answers of a route are served in order and the last one
// repeats, so one answer scripts a route for good. A request to a route
// without answers gets 404 with a text naming it. Every request is recorded
// before it is answered, with its method, path, raw query, headers, body and
// the client's port (two requests with the same port used one connection).
//
// Lifetime: the constructor returns once the server listens on 127.0.0.1 (port
// chosen by the system); the destructor stops it and reaps it. The server also
// ends by itself when this process goes away (its control channel closes) and
// after ten minutes at most. Every wait here is bounded.
//
// Thread rule: one FakeStore is driven from one thread at a time; the server
// answers any number of clients at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaron_testing {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct FakeAnswer {
  enum class Action {
    Answer,        // status, headers and body
    CloseMidBody,  // headers announcing the whole body, `truncate_at` bytes, then close
    Drop,          // close the connection without answering
    Hang,          // hold the connection, never answer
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

  FakeAnswer& header(std::string name, std::string value);
  FakeAnswer& gzipped();
  FakeAnswer& delayed(std::chrono::milliseconds by);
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

class FakeStore {
 public:
  // Throws std::runtime_error when the server cannot be started or does not
  // report its port within ten seconds.
  FakeStore();
  ~FakeStore();
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>", the base of every URL of this server.
  std::string url() const;

  // Replaces the answers of the route. Requires: `answers` not empty.
  void script(std::string_view method, std::string_view path, const std::vector<FakeAnswer>& answers);
  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  // How many requests reached `path` with `method` ("*": any method).
  std::size_t count(std::string_view method, std::string_view path) const;
  // Forgets every route and every recorded request.
  void reset();

 private:
  // Sends one command line and returns the first line of the reply. Throws
  // std::runtime_error on an "ERROR" reply, a closed channel or a timeout.
  std::string command(const std::string& line) const;
  std::string read_line() const;

  int pid_ = -1;
  int channel_ = -1;  // our end of the control socket pair
  int port_ = 0;
  mutable std::string pending_;  // bytes read past the last line
};

// A loopback port on which nothing listens (a connection is refused).
int refused_port();

}  // namespace tessaron_testing
