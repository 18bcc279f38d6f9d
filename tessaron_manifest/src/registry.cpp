// This platform has no registry: each operation succeeds without effect.
#include "tessaron/registry.hpp"

#include "tessaron_error/debug_text.hpp"
#include "tessaron_json/codec.hpp"

namespace tessaron::registry {

namespace posix {

std::string get(const std::string& /*key*/) { return {}; }

void set(const std::string& /*key*/, std::string /*value*/) {}

void delete_value(const std::string& /*key*/) {}

void set_keys(const std::vector<RegistryKey>& /*keys*/,
              const std::filesystem::path& /*content_dir*/) {}

}  // namespace posix

namespace application {

void register_application(const ApplicationDetails& /*details*/) {}

void unregister(const std::string& /*id*/) {}

}  // namespace application

}  // namespace tessaron::registry

using RegistryKeyCodec = tessaron_json::Codec<tessaron::registry::RegistryKey>;
using RecordForm = tessaron_json::RecordCodec<tessaron::registry::RegistryKey>;

tessaron::registry::RegistryKey RegistryKeyCodec::read(tessaron_json::Reader& r) { return RecordForm::read(r); }

void RegistryKeyCodec::write(tessaron_json::Writer& w, const RegistryKey& key) { RecordForm::write(w, key); }

std::string RegistryKeyCodec::expected() { return RecordForm::expected(); }

// The debug form names the member `typ`, as log lines have always shown it.
std::string RegistryKeyCodec::debug(const RegistryKey& key) {
  namespace dt = tessaron_error::debug_text;
  return "RegistryKey { key: " + dt::quote(key.key) + ", value: " + dt::quote(key.value) +
         ", typ: " + dt::of(key.typ) + " }";
}
