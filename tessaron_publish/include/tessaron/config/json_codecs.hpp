// Field codecs of the build-configuration records (see tessaron_json/json.hpp,
// "a custom codec").
//
// - `PathText`: a path held as its text: a JSON string read into a path,
//   written back as that string, shown quoted in debug text.
// - `UniqueKeyMap<T>`: an object read into a std::map keyed by text, where a
//   key given twice fails with "duplicate key `k`" (placed, like a record's
//   duplicate field, where the object ends) instead of letting the later value
//   silently win: in a configuration someone wrote by hand, two launch
//   commands for one platform are a mistake to report, not to resolve. The map
//   iterates its keys in byte order, so messages and written text do not
//   depend on the order of the document.
//
// Thread rule: stateless.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "tessaron_error/debug_text.hpp"
#include "tessaron_json/codec.hpp"

namespace tessaron::config::json_codecs {

struct PathText {
  static std::filesystem::path read(tessaron_json::Reader& r) { return std::filesystem::path(r.read_str()); }
  static void write(tessaron_json::Writer& w, const std::filesystem::path& p) { w.string(p.native()); }
  static std::string debug(const std::filesystem::path& p) {
    return tessaron_error::debug_text::quote(p.native());
  }
};

template <class T>
struct UniqueKeyMap {
  using Map = std::map<std::string, T>;

  static Map read(tessaron_json::Reader& r) {
    Map out;
    r.begin_object("a map");
    try {
      std::string_view key;
      while (r.next_key(key)) {
        std::string owned(key);
        if (out.contains(owned)) r.fail_custom("duplicate key `" + owned + "`");
        r.colon();
        out.emplace(std::move(owned), tessaron_json::Codec<T>::read(r));
      }
      r.end_object();
    } catch (tessaron_json::ReadFailure& failure) {
      if (!failure.positioned()) r.place_failure(failure, '}');
      throw;
    }
    return out;
  }
  static void write(tessaron_json::Writer& w, const Map& value) { tessaron_json::Codec<Map>::write(w, value); }
  static std::string debug(const Map& value) { return tessaron_json::Codec<Map>::debug(value); }
};

}  // namespace tessaron::config::json_codecs
