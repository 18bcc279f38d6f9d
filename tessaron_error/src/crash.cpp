#include "tessaron_error/crash.hpp"

#include <utility>

#include <fmt/format.h>

#include "thread_utils/mutex.hpp"

namespace tessaron_error {
namespace {

thread_utils::Mutex g_hook_mutex;
CrashHook g_hook GUARDED_BY(g_hook_mutex);

}  // namespace

Panic::Panic(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where) {}

void panic(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

std::string CrashInfo::description() const {
  std::string out = "panicked at ";
  if (message) out += fmt::format("'{}', ", *message);
  out += fmt::format("{}:{}:{}", file, line, column);
  return out;
}

CrashInfo describe_crash(const std::exception_ptr& crash) {
  CrashInfo info;
  info.file = "<unknown>";
  // Rethrowing a null payload is undefined (it faults): a caller that lost
  // its payload still gets a description, never a second crash.
  if (!crash) return info;
  try {
    std::rethrow_exception(crash);
  } catch (const Panic& p) {
    info.message = p.message();
    info.file = p.where().file_name();
    info.line = p.where().line();
    info.column = p.where().column();
  } catch (...) {
    const std::string text = panic_err_to_string(crash);
    if (text != "<unknown_panic_value>") info.message = text;
  }
  return info;
}

void set_crash_hook(CrashHook hook) {
  thread_utils::MutexLock lock(g_hook_mutex);
  g_hook = std::move(hook);
}

CrashHook take_crash_hook() {
  thread_utils::MutexLock lock(g_hook_mutex);
  return std::exchange(g_hook, CrashHook{});
}

void wrap_crash_hook(const std::function<CrashHook(CrashHook current)>& wrap) {
  thread_utils::MutexLock lock(g_hook_mutex);
  CrashHook next = wrap(g_hook);  // a copy: a throwing `wrap` leaves the hook as it was
  g_hook = std::move(next);
}

void report_crash(const std::exception_ptr& crash) noexcept {
  try {
    CrashHook hook;
    {
      thread_utils::MutexLock lock(g_hook_mutex);
      hook = g_hook;
    }
    if (hook) hook(describe_crash(crash));
  } catch (...) {
    // A failing hook must not turn one crash into two.
  }
}

std::string panic_err_to_string(const std::exception_ptr& crash) {
  if (!crash) return "<unknown_panic_value>";
  try {
    std::rethrow_exception(crash);
  } catch (const Panic& p) {
    return p.message();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::string(s) : std::string("<unknown_panic_value>");
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "<unknown_panic_value>";
  }
}

}  // namespace tessaron_error
