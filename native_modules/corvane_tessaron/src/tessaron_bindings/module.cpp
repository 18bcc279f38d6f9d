// Registration of the module "corvane_tessaron" with the host: when the
// shared object is loaded, a static initializer hands the module record to
// napi_module_register; the host then calls Initialize once per environment
// (the main thread and each Worker that loads the module).
#include <node_api.h>

#include "native/node_api/environment.hpp"
#include "native/node_api/value.hpp"
#include "tessaron_wrapper.hpp"

namespace corvane::tessaron_bindings {
namespace {

napi_value Initialize(napi_env env, napi_value exports) noexcept {
  try {
    node_api::Environment::Initialize(env);
    const node_api::Object exportsObject(exports);
    if (!exportsObject) return nullptr;
    TessaronWrapper::RegisterClass(exportsObject);
    return exports;
  } catch (...) {
    // Only an allocation can fail here; the host must not see it unwind.
    napi_throw_error(env, nullptr, "Failed to initialize corvane_tessaron");
    return nullptr;
  }
}

// Read by the host at registration; never written afterwards.
napi_module _module = {
    1,
    0,
    "native_modules/corvane_tessaron/src/tessaron_bindings",
    &Initialize,
    "corvane_tessaron",
    nullptr,
    {nullptr, nullptr, nullptr, nullptr},
};

__attribute__((constructor)) void _register_corvane_tessaron() { napi_module_register(&_module); }

}  // namespace
}  // namespace corvane::tessaron_bindings
