// The built-in locale list of build configurations: the locales a manifest
// may serve.
//
// The list is kept as JSON text (`kLocalesJson`): an array of 32 objects with
// the keys "name" (the language's own name), "englishName", "code" and
// "enabled". The valid locale codes are the codes of the enabled entries, in
// list order (29 of them; "no" appears twice in the list, disabled first, and
// is valid once).
//
// `I18NLocale` JSON: an object with the four keys above, all required (other
// keys ignored, a repeated key refused), or an array of the four values in
// that order.
//
// Thread rule: constant data and pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tessaron_json/codec.hpp"

namespace tessaron::config {

struct I18NLocale {
  std::string name;
  std::string english_name;
  std::string code;
  // Whether the locale may be configured.
  bool enabled = false;

  friend bool operator==(const I18NLocale&, const I18NLocale&) = default;
};

// The locale list as JSON text.
extern const std::string_view kLocalesJson;

// The locale list read from `kLocalesJson`, anew on each call.
// Throws: the JSON reader's error should the text not read (it does).
std::vector<I18NLocale> read_locales();

// The codes of the enabled entries of `locales`, in order.
std::vector<std::string> enabled_locale_codes(const std::vector<I18NLocale>& locales);

}  // namespace tessaron::config

template <>
struct tessaron_json::Record<tessaron::config::I18NLocale> {
  using T = tessaron::config::I18NLocale;
  static constexpr std::string_view name = "I18NLocale";
  static constexpr auto fields = std::make_tuple(tessaron_json::required("name", &T::name),
                                                 tessaron_json::required("englishName", &T::english_name),
                                                 tessaron_json::required("code", &T::code),
                                                 tessaron_json::required("enabled", &T::enabled));
};
