// Shared by the tests of error reports and crash capture: a crash-report
// client whose envelopes go to a recording transport, the log capture, and
// the process-wide state (crash hook, thread scope, backtrace switch) put
// back as each test found it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_tessaron/config.hpp"
#include "corvane_tessaron/sentry_client.hpp"
#include "crash_report/scope.hpp"
#include "crash_report/testing/recording_transport.hpp"
#include "tessaron/application_info.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_logging/testing/log_capture.hpp"

namespace corvane_tessaron::testing {

inline error_utils::SentryConfig sentry_settings() {
  return error_utils::SentryConfig{"test-env", "77", "user-1", "Ann", "ann@example.invalid"};
}

// A record of a branch that is being patched.
inline tessaron::application_info::ApplicationInfo patching_record() {
  tessaron::application_info::ApplicationInfo info;
  info.application_id = "app-1";
  info.branch_id = "branch-1";
  info.target_build_id = "build-2";
  info.target_manifest_ids = {"m-1", "m-2"};
  info.install_path = "/games/app-1";
  info.state = tessaron::application_info::Transition{tessaron::patch::Stage::Patching, 1, 2, 3, 4, 5, false};
  return info;
}

class CaptureTest : public ::testing::Test {
 protected:
  CaptureTest()
      : saved_hook_(tessaron_error::take_crash_hook()),
        saved_backtrace_(tessaron_error::backtrace_capture_enabled()) {
    crash_report::configure_scope([](crash_report::Scope& s) { s = crash_report::Scope(); });
    log().clear();
  }
  ~CaptureTest() override {
    client_.reset();
    tessaron_error::set_crash_hook(std::move(saved_hook_));
    tessaron_error::set_backtrace_capture(saved_backtrace_);
  }

  static tessaron_logging::testing::LogCapture& log() { return tessaron_logging::testing::LogCapture::instance(); }

  // The client switches backtrace capture on; symbolizing a backtrace costs
  // a fraction of a second per thread, so tests that do not look at frames
  // switch it off again.
  void start_client(error_utils::SentryConfig settings = sentry_settings(), bool backtraces = false) {
    client_.emplace(error_utils::SentryClient::new_(std::move(settings), transport_));
    if (!backtraces) tessaron_error::set_backtrace_capture(false);
  }

  // Every event delivered so far (waits for the queue to drain).
  std::vector<tessaron_json::Value> events() {
    if (client_) {
      EXPECT_TRUE(client_->flush(std::chrono::seconds(60)));
    }
    return transport_->events();
  }

  std::shared_ptr<crash_report::testing::RecordingTransport> transport_ =
      std::make_shared<crash_report::testing::RecordingTransport>();
  std::optional<error_utils::SentryClient> client_;

 private:
  tessaron_error::CrashHook saved_hook_;
  bool saved_backtrace_;
};

}  // namespace corvane_tessaron::testing
