/*
 * Keeps the locale table as JSON text inside the program and turns it into records. read_locales
 * parses the text, and enabled_locale_codes reduces such a list to the codes of its enabled
 * entries.
 */
#include "tessaron/config/locales.hpp"

#include "tessaron_json/json.hpp"

namespace tessaron::config {

// Entry 15 ("Norwegian", disabled) and entry 27 ("Norsk", enabled) share the
// code "no": the list is kept as published, the code is valid once.
const std::string_view kLocalesJson = R"json([
  {"name": "English, US", "englishName": "English, US", "code": "en-US", "enabled": true},
  {"name": "English, UK", "englishName": "English, UK", "code": "en-GB", "enabled": true},
  {"name": "中文", "englishName": "Chinese Simplified", "code": "zh-CN", "enabled": true},
  {"name": "繁體中文", "englishName": "Traditional Chinese", "code": "zh-TW", "enabled": true},
  {"name": "Čeština", "englishName": "Czech", "code": "cs", "enabled": true},
  {"name": "Dansk", "englishName": "Danish", "code": "da", "enabled": true},
  {"name": "Nederlands", "englishName": "Dutch", "code": "nl", "enabled": true},
  {"name": "Français", "englishName": "French", "code": "fr", "enabled": true},
  {"name": "Deutsch", "englishName": "German", "code": "de", "enabled": true},
  {"name": "Ελληνικά", "englishName": "Greek", "code": "el", "enabled": true},
  {"name": "Magyar", "englishName": "Hungarian", "code": "hu", "enabled": true},
  {"name": "Italiano", "englishName": "Italian", "code": "it", "enabled": true},
  {"name": "日本語", "englishName": "Japanese", "code": "ja", "enabled": true},
  {"name": "한국어", "englishName": "Korean", "code": "ko", "enabled": true},
  {"name": "Norwegian", "englishName": "Norwegian", "code": "no", "enabled": false},
  {"name": "Polski", "englishName": "Polish", "code": "pl", "enabled": true},
  {"name": "Português", "englishName": "Portuguese", "code": "pt-PT", "enabled": false},
  {"name": "Português do Brasil", "englishName": "Portuguese, Brazilian", "code": "pt-BR", "enabled": true},
  {"name": "Русский", "englishName": "Russian", "code": "ru", "enabled": true},
  {"name": "Slovenčina", "englishName": "Slovak", "code": "sk", "enabled": false},
  {"name": "Español", "englishName": "Spanish", "code": "es-ES", "enabled": true},
  {"name": "Svenska", "englishName": "Swedish", "code": "sv-SE", "enabled": true},
  {"name": "Türkçe", "englishName": "Turkish", "code": "tr", "enabled": true},
  {"name": "български", "englishName": "Bulgarian", "code": "bg", "enabled": true},
  {"name": "Українська", "englishName": "Ukrainian", "code": "uk", "enabled": true},
  {"name": "Suomi", "englishName": "Finnish", "code": "fi", "enabled": true},
  {"name": "Norsk", "englishName": "Norwegian", "code": "no", "enabled": true},
  {"name": "Hrvatski", "englishName": "Croatian", "code": "hr", "enabled": true},
  {"name": "Română", "englishName": "Romanian", "code": "ro", "enabled": true},
  {"name": "Lietuviškai", "englishName": "Lithuanian", "code": "lt", "enabled": true},
  {"name": "ไทย", "englishName": "Thai", "code": "th", "enabled": true},
  {"name": "Tiếng Việt", "englishName": "Vietnamese", "code": "vi", "enabled": true}
])json";

// Parses the table anew on each call, so a caller that needs it repeatedly can keep the result. A
// mistake in the table's JSON shows up when this runs, not when the program is built. Disabled
// entries are still in the returned list.
std::vector<I18NLocale> read_locales() { return tessaron_json::from_str<std::vector<I18NLocale>>(kLocalesJson); }

// Keeps the order of the list and does not remove duplicates: two enabled entries with the same
// code would yield it twice. The table above has 32 entries and gives 29 codes, because
// "Norwegian", "pt-PT" and "sk" are disabled.
std::vector<std::string> enabled_locale_codes(const std::vector<I18NLocale>& locales) {
  std::vector<std::string> codes;
  for (const I18NLocale& locale : locales) {
    // The flag counts per entry, not per code. The disabled "Norwegian" entry adds nothing, and
    // "no" still comes out once through the enabled "Norsk" entry.
    if (locale.enabled) codes.push_back(locale.code);
  }
  return codes;
}

}  // namespace tessaron::config
