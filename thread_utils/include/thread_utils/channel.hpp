// The channel: the one queue primitive between threads.
//
// Unbounded and multi-producer; receivers may be copied too, each item going
// to exactly one receiver, though every queue of the engine has one consumer.
// `send` never blocks. The channel closes:
//   - for receivers, once every `Sender` is gone: items still queued are
//     delivered first, then `recv` reports Disconnected;
//   - for senders, once every `Receiver` is gone: `send` returns false and
//     the value is released; items still queued are released with the last
//     receiver.
//
// Thread rule: every operation is safe from any thread. A single `Sender` or
// `Receiver` object is used by one thread at a time; copy it to share.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>
#include <variant>

#include "thread_utils/mutex.hpp"

namespace thread_utils {

// Why a receive gave no value.
enum class RecvError {
  Empty,         // try_recv: nothing queued right now, senders remain
  Timeout,       // recv_timeout: nothing arrived in time, senders remain
  Disconnected,  // nothing queued and every sender is gone
};

// A received value or the reason there is none.
template <class T>
class RecvResult {
 public:
  RecvResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  RecvResult(RecvError error) : v_(std::in_place_index<1>, error) {}     // NOLINT: implicit by design

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  // Requires: has_value().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // Requires: !has_value().
  RecvError error() const { return std::get<1>(v_); }

 private:
  std::variant<T, RecvError> v_;
};

namespace detail {

template <class T>
struct ChannelState {
  Mutex mu;
  CondVar available;  // signalled on send and when the last sender goes
  std::deque<T> queue GUARDED_BY(mu);
  std::size_t senders GUARDED_BY(mu) = 1;
  std::size_t receivers GUARDED_BY(mu) = 1;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) noexcept : state_(other.state_) {
    if (state_) {
      MutexLock lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`; never blocks. False when every receiver is gone (or this
  // sender was moved from): the value is then released.
  bool send(T value) const {
    if (!state_) return false;
    {
      MutexLock lock(state_->mu);
      if (state_->receivers == 0) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->available.notify_one();
    return true;
  }

  // True when every receiver is gone.
  bool is_closed() const {
    if (!state_) return true;
    MutexLock lock(state_->mu);
    return state_->receivers == 0;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    bool last = false;
    {
      MutexLock lock(state_->mu);
      last = --state_->senders == 0;
    }
    // Every receiver waiting must learn that nothing more will come.
    if (last) state_->available.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) noexcept : state_(other.state_) {
    if (state_) {
      MutexLock lock(state_->mu);
      ++state_->receivers;
    }
  }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(const Receiver& other) {
    if (this != &other) *this = Receiver(other);
    return *this;
  }
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // Waits for the next item; Disconnected once nothing is queued and every
  // sender is gone.
  RecvResult<T> recv() {
    if (!state_) return RecvError::Disconnected;
    MutexLock lock(state_->mu);
    while (state_->queue.empty() && state_->senders != 0) state_->available.wait(lock);
    if (state_->queue.empty()) return RecvError::Disconnected;  // and no sender is left
    T value = pop_front();
    lock.unlock();
    return RecvResult<T>(std::move(value));
  }

  // The next item if one is queued: Empty or Disconnected otherwise.
  RecvResult<T> try_recv() {
    if (!state_) return RecvError::Disconnected;
    MutexLock lock(state_->mu);
    if (state_->queue.empty()) {
      return state_->senders == 0 ? RecvError::Disconnected : RecvError::Empty;
    }
    if (state_->queue.empty()) return RecvError::Disconnected;  // and no sender is left
    T value = pop_front();
    lock.unlock();
    return RecvResult<T>(std::move(value));
  }

  // Waits at most `timeout` (measured on the steady clock) for the next item:
  // Timeout when none came and senders remain, Disconnected when every sender
  // is gone and nothing is queued.
  template <class Rep, class Period>
  RecvResult<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    // A timeout of a century or more cannot be added to the clock safely:
    // it waits without limit.
    constexpr double kCenturySeconds = 100.0 * 365 * 24 * 3600;
    if (std::chrono::duration<double>(timeout).count() >= kCenturySeconds) return recv();
    return recv_deadline(now + std::chrono::ceil<Clock::duration>(timeout));
  }

  // Like recv_timeout, with an absolute deadline on the steady clock.
  RecvResult<T> recv_deadline(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return RecvError::Disconnected;
    MutexLock lock(state_->mu);
    while (state_->queue.empty() && state_->senders != 0) {
      if (!state_->available.wait_until(lock, deadline)) {
        if (state_->queue.empty() && state_->senders != 0) return RecvError::Timeout;
        break;
      }
    }
    if (state_->queue.empty()) return RecvError::Disconnected;  // and no sender is left
    T value = pop_front();
    lock.unlock();
    return RecvResult<T>(std::move(value));
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // The front item, removed. Requires: an item is queued. The caller lets go
  // of the lock before the item moves on.
  T pop_front() REQUIRES(state_->mu) {
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  void release() noexcept {
    if (!state_) return;
    std::deque<T> dropped;
    {
      MutexLock lock(state_->mu);
      if (--state_->receivers == 0) dropped.swap(state_->queue);
    }
    // Queued items die here, outside the lock: their destructors may
    // themselves use channels.
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel: one sender, one receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace thread_utils
