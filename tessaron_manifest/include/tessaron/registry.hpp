// Registry keys and the registry operations.
//
// `RegistryKey` names one value of the platform registry and the data it
// should hold. This platform has no registry: every operation below succeeds
// without effect, reads yield the empty text, nothing blocks, touches the disk
// or keeps state. The operations keep the shape of fallible calls (they are
// allowed to throw `Error`) so that callers stay ready for a platform where
// they can fail.
//
// JSON: {"key": text, "value": text, "type": text or null}; "key" and "value"
// required (in that order when reporting the first missing one), "type"
// optional; the member `typ` is written under "type".
//
// Thread rule: plain value; the operations may run on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tessaron_json/record.hpp"

namespace tessaron::registry {

struct RegistryKey {
  std::string key;
  std::string value;
  std::optional<std::string> typ;

  friend bool operator==(const RegistryKey&, const RegistryKey&) = default;
};

// The platform's value operations. The module is `posix`, not `unix`: GNU
// dialects predefine `unix` as a macro, so a namespace of that name cannot
// compile in an includer built with one.
namespace posix {

// The data of the value at `key`: always the empty text here.
std::string get(const std::string& key);
// Stores `value` at `key`: nothing is stored here.
void set(const std::string& key, std::string value);
// Removes the value at `key`: nothing is removed here.
void delete_value(const std::string& key);
// Writes every key of `keys` for the install whose content directory is
// `content_dir`: nothing is written here.
void set_keys(const std::vector<RegistryKey>& keys, const std::filesystem::path& content_dir);

}  // namespace posix

#ifndef unix
// The module's former name, for callers written before the rename; absent
// where `unix` is a macro.
namespace unix = posix;
#endif

namespace application {

// The details under which an application is registered with the system.
struct ApplicationDetails {
  std::string id;
  std::string name;
  std::filesystem::path install_path;
};

// Registers an installed application with the system: no effect here.
void register_application(const ApplicationDetails& details);
// Removes the registration of the application branch `id`: no effect here.
void unregister(const std::string& id);

}  // namespace application

}  // namespace tessaron::registry

template <>
struct tessaron_json::Record<tessaron::registry::RegistryKey> {
  using RegistryKey = tessaron::registry::RegistryKey;
  static constexpr std::string_view name = "RegistryKey";
  static constexpr auto fields = std::make_tuple(tessaron_json::required("key", &RegistryKey::key),
                                                 tessaron_json::required("value", &RegistryKey::value),
                                                 tessaron_json::optional("type", &RegistryKey::typ));
};

// The debug form names the member `typ`, as log lines have always shown it,
// while JSON calls it "type"; reading and writing are the record's.
template <>
struct tessaron_json::Codec<tessaron::registry::RegistryKey> {
  using RegistryKey = tessaron::registry::RegistryKey;
  static RegistryKey read(Reader& r);
  static void write(Writer& w, const RegistryKey& key);
  static std::string debug(const RegistryKey& key);
  static std::string expected();
};
