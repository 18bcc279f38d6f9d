/*
 * Swaps a recording hook in and out around a mutex-guarded list.
 */
#include "tessaron_error/testing/crash_recorder.hpp"

#include <utility>

namespace tessaron_error::testing {

CrashRecorder::CrashRecorder() : saved_(take_crash_hook()) {
  // The hook captures this, so the recorder must stay alive until its destructor replaces the
  // hook.
  set_crash_hook([this](const CrashInfo& info) {
    std::lock_guard lock(mu_);
    messages_.push_back(info.message.value_or("<none>"));
  });
}

CrashRecorder::~CrashRecorder() { set_crash_hook(std::move(saved_)); }

std::vector<std::string> CrashRecorder::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

}  // namespace tessaron_error::testing
