// Scopes: the tags, the report user and the grouping fingerprint that go with
// every event.
//
// Two scopes feed an event: the client's global scope, written once when the
// client is made (ClientOptions::scope) and read by every thread, and the
// scope of the capturing thread, written by that thread alone through
// `configure_scope`. The thread scope wins: its tags replace global tags of
// the same key, and its user and fingerprint, when set, replace the global
// ones. What a thread writes stays on that thread's scope (it goes with every
// later event of the thread, whichever client is bound then) until the thread
// overwrites it; it never reaches another thread's events.
//
// Thread rule: a `Scope` is a plain value. `configure_scope` touches only the
// calling thread's scope, so it needs no lock and cannot race.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace crash_report {

// The user an event is about. Absent members are not sent; nothing else of
// the user (no IP address) ever is.
struct User {
  std::optional<std::string> id;
  std::optional<std::string> username;
  std::optional<std::string> email;

  friend bool operator==(const User&, const User&) = default;
};

class Scope {
 public:
  void set_tag(std::string key, std::string value) { tags_[std::move(key)] = std::move(value); }
  void remove_tag(const std::string& key) { tags_.erase(key); }
  void set_user(std::optional<User> user) { user_ = std::move(user); }
  // The entries that group events at the service; "{{default}}" stands for
  // the service's own grouping. nullopt leaves grouping to the other scope.
  void set_fingerprint(std::optional<std::vector<std::string>> fingerprint) {
    fingerprint_ = std::move(fingerprint);
  }

  const std::map<std::string, std::string>& tags() const noexcept { return tags_; }
  const std::optional<User>& user() const noexcept { return user_; }
  const std::optional<std::vector<std::string>>& fingerprint() const noexcept { return fingerprint_; }

  // `over` laid on top of `base`: the thread scope over the global one.
  static Scope merged(const Scope& base, const Scope& over);

  friend bool operator==(const Scope&, const Scope&) = default;

 private:
  std::map<std::string, std::string> tags_;
  std::optional<User> user_;
  std::optional<std::vector<std::string>> fingerprint_;
};

// Runs `fn` on the calling thread's scope.
void configure_scope(const std::function<void(Scope&)>& fn);

// A copy of the calling thread's scope.
Scope thread_scope();

}  // namespace crash_report
