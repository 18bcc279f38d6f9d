#include "tessaron_wrapper.hpp"

#include <cstdio>
#include <exception>
#include <utility>

#include "corvane_tessaron/tessaron.h"
#include "native/util/process_utils_linux.hpp"

namespace corvane::tessaron_bindings {
namespace {

// The one edge of the functions that engine threads call: nothing unwinds
// into the engine; a failure (an allocation) loses that one delivery.
template <class Body>
void Guarded(const char* what, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane_tessaron: %s dropped: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "corvane_tessaron: %s dropped\n", what);
  }
}

void DeliverEvent(EventTarget::Kind kind, const char* json, void* userData) noexcept {
  if (json == nullptr || userData == nullptr) return;
  Guarded("an event", [&] { static_cast<EventTarget*>(userData)->Deliver(kind, json); });
}

}  // namespace

TessaronWrapper::TessaronWrapper(const ConstructorArguments& args) {
  auto [config, onStateUpdate, onError, onAnalytics] = args.GetAll();
  const std::string basePath = util::ModuleBasePath();
  // The engine may report from its own thread before tessaron_create
  // returns: the callbacks are in place first.
  events_ = std::make_unique<EventTarget>(std::move(onStateUpdate), std::move(onError), std::move(onAnalytics));
  tessaron_ = tessaron_create(config.c_str(), basePath.c_str(), &TessaronStateUpdate, &TessaronError,
                              &TessaronAnalytics, events_.get());
}

TessaronWrapper::~TessaronWrapper() { Destroy(); }

void TessaronWrapper::RegisterClass(const node_api::Object& exports) {
  const node_api::Environment& env = exports.env();
  napi_value cls = nullptr;
  if (napi_define_class(env, "Tessaron", NAPI_AUTO_LENGTH,
                        &WrappedClass::Make<std::string, node_api::Callback, node_api::Callback, node_api::Callback>,
                        nullptr, 0, nullptr, &cls) != napi_ok) {
    cls = nullptr;
  }
  // The methods go on the prototype as plain functions: methods given to
  // napi_define_class carry a receiver check, and calling one on a foreign
  // object would throw "Illegal invocation" instead of doing nothing.
  napi_value command = nullptr;
  napi_value destroy = nullptr;
  napi_value prototype = nullptr;
  if (cls != nullptr &&
      (napi_create_function(env, "command", NAPI_AUTO_LENGTH,
                            &node_api::internal::InvokeTrampoline<&TessaronWrapper::Command>, nullptr,
                            &command) != napi_ok ||
       napi_create_function(env, "destroy", NAPI_AUTO_LENGTH,
                            &node_api::internal::InvokeTrampoline<&TessaronWrapper::Destroy>, nullptr,
                            &destroy) != napi_ok ||
       napi_get_named_property(env, cls, "prototype", &prototype) != napi_ok)) {
    cls = nullptr;
  }
  if (cls != nullptr) {
    const napi_property_descriptor properties[] = {
        {"command", nullptr, nullptr, nullptr, nullptr, command, napi_default, nullptr},
        {"destroy", nullptr, nullptr, nullptr, nullptr, destroy, napi_default, nullptr},
    };
    if (napi_define_properties(env, prototype, 2, properties) != napi_ok) cls = nullptr;
  }
  if (exports && cls != nullptr && env.IsOnThread()) napi_set_named_property(env, exports, "Tessaron", cls);
}

void TessaronWrapper::Command(std::string data, node_api::Callback callback) {
  if (tessaron_ == nullptr) return;
  auto* callbackStorage = new node_api::Callback(std::move(callback));
  tessaron_command(tessaron_, data.c_str(), &TessaronWrapper::CommandCallback, callbackStorage);
}

void TessaronWrapper::Destroy() {
  if (tessaron_ != nullptr) tessaron_destroy(std::exchange(tessaron_, nullptr));
  // No event function runs after tessaron_destroy returned, and the calls it
  // queued before are dropped when they come to run.
  events_->Close();
}

void TessaronWrapper::CommandCallback(const char* resultJson, const char* errJson, const char* progressJson,
                                      void* userData) noexcept {
  if (userData == nullptr) return;
  Guarded("a command answer", [&] {
    auto* callbackStorage = static_cast<node_api::Callback*>(userData);
    std::string result = resultJson != nullptr ? resultJson : "";
    std::string err = errJson != nullptr ? errJson : "";
    std::string progress = progressJson != nullptr ? progressJson : "";
    if (result.empty() && err.empty()) {
      // A progress answer: the command keeps its callback for what follows.
      node_api::InvokeCallback(*callbackStorage, std::move(err), std::move(result), std::move(progress));
      return;
    }
    // The final answer: the queued call takes the last owner of the
    // function, so the host reference is released on the JavaScript thread.
    std::unique_ptr<node_api::Callback> owned(callbackStorage);
    node_api::InvokeCallback(std::move(*owned), std::move(err), std::move(result), std::move(progress));
  });
}

void TessaronWrapper::TessaronStateUpdate(const char* json, void* userData) noexcept {
  DeliverEvent(EventTarget::Kind::StateUpdate, json, userData);
}

void TessaronWrapper::TessaronError(const char* json, void* userData) noexcept {
  DeliverEvent(EventTarget::Kind::Error, json, userData);
}

void TessaronWrapper::TessaronAnalytics(const char* json, void* userData) noexcept {
  DeliverEvent(EventTarget::Kind::Analytics, json, userData);
}

}  // namespace corvane::tessaron_bindings
