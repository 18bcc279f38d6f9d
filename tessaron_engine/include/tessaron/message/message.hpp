// `Message`: the item of the application manager's channel, and the channel.
//
// Everything that reaches the manager is a `Message`: tag 0 a `Request` from
// the host (request.hpp), tag 1 an `Event` from one of the engine's operations
// (event.hpp).
//
// The channel: unbounded, multi-producer, one consumer (the manager thread).
// Sending never blocks; it fails (returns false, the message is released)
// only once the receiving end is gone, that is after the manager has ended.
// Values from one sending end arrive in the order sent. Sending ends: the
// engine handle, the manager's own, and the copies the manager hands to each
// operation (whose `AppSender` uses them). Messages still queued when the
// manager ends are released unhandled; a `RunLaunchSetupRequest` released this
// way never calls its reply function.
//
//   auto [sender, receiver] = tessaron::message::channel();
//   sender.send(Pause{});                           // Message(Request(Pause))
//   sender.send(TransitionEvent{...});              // Message(Event(Transition))
//   auto got = receiver.recv_timeout(std::chrono::seconds(30));
//   if (got) std::visit(Overloaded{
//       [&](Request& r) { ... },
//       [&](Event& e) { ... }}, *got);
//
// Text form: Request(<request>) or Event(<event>), e.g. Request(Pause) or
// Event(Transition(TransitionEvent { ... })).
//
// Thread rule: a message is moved, never shared: it belongs to one thread at a
// time (the sender until it is sent, then the manager).
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "tessaron/message/event.hpp"
#include "tessaron/message/overloaded.hpp"
#include "tessaron/message/request.hpp"
#include "thread_utils/channel.hpp"

namespace tessaron::message {

class Message : public std::variant<Request, Event> {
 public:
  using Base = std::variant<Request, Event>;

  // NOLINTNEXTLINE(google-explicit-constructor): a request is a message
  Message(Request request) : Base(std::in_place_index<0>, std::move(request)) {}
  // NOLINTNEXTLINE(google-explicit-constructor): so is an event
  Message(Event event) : Base(std::in_place_index<1>, std::move(event)) {}
  // A request's or an event's payload directly: Message(Pause{}),
  // Message(TransitionEvent{...}).
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Request> &&
             !std::is_same_v<std::remove_cvref_t<T>, Message> && std::is_constructible_v<Request, T &&>)
  Message(T&& payload)  // NOLINT(google-explicit-constructor)
      : Base(std::in_place_index<0>, std::forward<T>(payload)) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Event> &&
             !std::is_same_v<std::remove_cvref_t<T>, Message> && std::is_constructible_v<Event, T &&>)
  Message(T&& payload)  // NOLINT(google-explicit-constructor)
      : Base(std::in_place_index<1>, std::forward<T>(payload)) {}

  // The request or the event, or null when the message holds the other.
  const Request* request() const noexcept { return std::get_if<0>(this); }
  Request* request() noexcept { return std::get_if<0>(this); }
  const Event* event() const noexcept { return std::get_if<1>(this); }
  Event* event() noexcept { return std::get_if<1>(this); }
};

using MessageSender = thread_utils::Sender<Message>;
using MessageReceiver = thread_utils::Receiver<Message>;

// A new manager channel: one sending end, one receiving end.
inline std::pair<MessageSender, MessageReceiver> channel() { return thread_utils::channel<Message>(); }

}  // namespace tessaron::message

// Text form only.
template <>
struct tessaron_json::Codec<tessaron::message::Message> {
  static std::string debug(const tessaron::message::Message& message);
};
