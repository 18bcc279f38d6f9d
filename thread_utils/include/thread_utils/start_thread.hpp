// The one way a thread is started.
//
//   thread_utils::start_thread(thread_utils::ThreadEnd::Detached, "", [..]() { ... },
//                              [](std::exception_ptr crash) noexcept { report(crash); });
//
// Runs `body` (a callable taking no arguments; its result is ignored) on a
// new thread. Whatever escapes `body` goes to `on_crash` on that thread; then
// the body (and what it captured) is released there. An exception escaping a
// thread function would end the process, so `on_crash` must be noexcept: each
// caller says what a crash of its thread means (a report to the crash hook,
// an exit event, a call to its owner).
//
// `end` says who waits for the thread: Joined returns the running thread,
// which the caller joins (or detaches from its own thread); Detached lets it
// go at once and returns an empty std::thread: it ends by itself.
//
// `name`: empty leaves the thread unnamed (it keeps the name of the process,
// as every thread started without one). Otherwise the OS gets it cut to the
// 15 bytes Linux allows, at a UTF-8 character boundary; a refused name
// changes nothing.
//
// Throws: std::system_error when the OS refuses the thread; then nothing ran
// and `body` and `on_crash` are released on the calling thread.
//
// Header-only and dependency-free: native/ uses it without the engine.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace thread_utils {

enum class ThreadEnd { Joined, Detached };

// The thread name as the OS gets it: at most 15 bytes (Linux rejects longer
// ones), cut at a UTF-8 character boundary, and cut at an embedded NUL.
inline std::string os_thread_name(std::string_view name) {
  constexpr std::size_t kMaxOsThreadName = 15;
  name = name.substr(0, name.find('\0'));
  if (name.size() <= kMaxOsThreadName) return std::string(name);
  std::size_t n = kMaxOsThreadName;
  // Never split a UTF-8 sequence: back up over continuation bytes.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

template <class Body, class OnCrash>
std::thread start_thread(ThreadEnd end, std::string_view name, Body&& body, OnCrash&& on_crash) {
  static_assert(std::is_nothrow_invocable_v<std::decay_t<OnCrash>&, std::exception_ptr>,
                "a crash handler runs at the edge of a thread: it must be noexcept");
  std::thread thread([os_name = name.empty() ? std::string() : os_thread_name(name),
                      body = std::forward<Body>(body), on_crash = std::forward<OnCrash>(on_crash)]() mutable noexcept {
    if (!os_name.empty()) (void)pthread_setname_np(pthread_self(), os_name.c_str());
    try {
      (void)body();
    } catch (...) {
      on_crash(std::current_exception());
    }
  });
  if (end == ThreadEnd::Detached) thread.detach();
  return thread;
}

}  // namespace thread_utils
