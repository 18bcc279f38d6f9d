// TessaronWrapper: the native object behind one JavaScript "Tessaron"
// object, owning one engine instance (the handle of tessaron_create).
//
// JavaScript: new Tessaron(configJson, onState, onError, onAnalytics);
// tessaron.command(commandJson, callback(error, result, progress));
// tessaron.destroy(). Every answer and event is copied on the engine's
// thread and queued for the host's loop, so no callback runs inside the
// call that caused it. No state, error or analytics callback runs after
// destroy() has returned, also when it was called from inside one.
//
// Ownership: the JavaScript object owns the wrapper (napi_wrap); the wrapper
// owns the engine handle and the event target. Each accepted command owns a
// heap Callback until its final answer (an answer with a non-empty result or
// error), which moves the callback into the queued call so that the host
// reference goes away on the JavaScript thread.
//
// Thread rule: construction, methods and destruction on the JavaScript
// thread; the static engine-facing functions on any thread.
#pragma once

#include <node_api.h>

#include <memory>
#include <string>

#include "event_target.hpp"
#include "native/node_api/arguments.hpp"
#include "native/node_api/callback.hpp"
#include "native/node_api/value.hpp"
#include "native/node_api/wrapped_class.hpp"

namespace corvane::tessaron_bindings {

class TessaronWrapper final : public node_api::WrappedClass<TessaronWrapper> {
 public:
  using ConstructorArguments =
      node_api::Arguments<std::string, node_api::Callback, node_api::Callback, node_api::Callback>;

  // Marks the objects of this class, so that methods never run on an object
  // that some other class wrapped.
  static constexpr napi_type_tag kTypeTag = {0x5d3c1e0b7a4f4c21ULL, 0x9b2e6f8d0c174a53ULL};

  explicit TessaronWrapper(const ConstructorArguments& args);
  ~TessaronWrapper() override;

  // Defines the class "Tessaron" and stores it on `exports`.
  static void RegisterClass(const node_api::Object& exports);

  void Command(std::string data, node_api::Callback callback);
  void Destroy();

  // The C functions given to the engine (tessaron.h).
  static void CommandCallback(const char* resultJson, const char* errJson, const char* progressJson,
                              void* userData) noexcept;
  static void TessaronStateUpdate(const char* json, void* userData) noexcept;
  static void TessaronError(const char* json, void* userData) noexcept;
  static void TessaronAnalytics(const char* json, void* userData) noexcept;

 private:
  void* tessaron_ = nullptr;              // null without an engine or after destroy
  std::unique_ptr<EventTarget> events_;   // the user pointer of the event functions
};

}  // namespace corvane::tessaron_bindings
