// The machinery behind codec.hpp: how declared records, tagged variants and
// enums are read, written and shown, and the built-in codecs. Include
// codec.hpp (or json.hpp), never this header directly; nothing outside the
// JSON layer names `tessaron_json::detail`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tessaron_error/debug_text.hpp"
#include "tessaron_json/reader.hpp"
#include "tessaron_json/record.hpp"
#include "tessaron_json/writer.hpp"

namespace tessaron_json {

namespace detail {

template <class D>
constexpr std::string_view tag_of() {
  if constexpr (requires { D::tag; }) {
    return D::tag;
  } else {
    return "type";
  }
}

// "prefix" + name, made once per type (used only when a failure is reported,
// but needed as a view before we know).
template <class Tag>
const std::string& cached_text(std::string_view prefix, std::string_view name) {
  static const std::string text = std::string(prefix) + std::string(name);
  return text;
}

// Failure helpers shared by the templates (out of line).
[[noreturn]] void fail_missing_field(const Reader& r, std::string_view key);
[[noreturn]] void fail_duplicate_field(const Reader& r, std::string_view key);
std::string struct_length_text(std::string_view name, std::size_t fields);
// Closes an array read to a fixed number of elements (`used` of them read).
void finish_fixed_array(Reader& r, std::size_t used);
// The index of `found` among `names`, or fails at the current offset with
// "unknown variant".
std::size_t variant_index(Reader& r, std::string_view found, const std::string_view* names,
                          std::size_t count);
// Reads the tag's value (a string naming one of `names`; other values fail
// with "expected variant identifier") and gives its index.
std::size_t read_variant_identifier(Reader& r, const std::string_view* names, std::size_t count);
std::string debug_double(double value);

struct ContentModeGuard {
  explicit ContentModeGuard(Reader& r) : r_(r) { r_.enter_content_mode(); }
  ~ContentModeGuard() { r_.leave_content_mode(); }
  ContentModeGuard(const ContentModeGuard&) = delete;
  ContentModeGuard& operator=(const ContentModeGuard&) = delete;
  Reader& r_;
};

// Scans a tagged object or array (the reader before its opening bracket) for
// its tag. Object form: finds the tag member anywhere, checks it occurs once,
// checks every other member fully; leaves the reader after the closing brace
// and gives the alternative index and the offset of the opening brace. Array
// form: the first element is the tag; the other elements are checked; gives the
// offset just after the tag element. Failures as for records.
struct TagScan {
  std::size_t index;
  std::size_t replay_from;
  bool array_form;
  std::size_t end;
};
TagScan scan_tagged(Reader& r, std::string_view tag, const std::string_view* names,
                    std::size_t count, std::string_view expected);
// Content-mode check that the rest of an array (after the tag) holds no
// element: "invalid length N, expected 0 elements in sequence".
void expect_no_more_elements(Reader& r);

// ---- records -------------------------------------------------------------------

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

template <class T>
const std::string& record_expected() {
  return cached_text<Record<T>>("struct ", Record<T>::name);
}

template <class F, class T>
void read_field_value(Reader& r, const F& field, T& value) {
  if constexpr (F::presence == Presence::Optional) {
    if (r.read_null_if_present()) {
      (value.*field.member).reset();
    } else {
      value.*field.member = field.codec.read(r);
    }
  } else {
    value.*field.member = field.codec.read(r);
  }
}

template <class T, std::size_t... I>
int find_field([[maybe_unused]] std::string_view key, std::index_sequence<I...>) {
  int found = -1;
  (void)((key == std::get<I>(Record<T>::fields).name ? (found = static_cast<int>(I), true) : false) ||
         ...);
  return found;
}

template <class T, std::size_t... I>
void read_field_at([[maybe_unused]] Reader& r, [[maybe_unused]] int index, [[maybe_unused]] T& value,
                   std::index_sequence<I...>) {
  (void)((index == static_cast<int>(I) ? (read_field_value(r, std::get<I>(Record<T>::fields), value), true)
                                       : false) ||
         ...);
}

template <class T, std::size_t... I>
void check_missing([[maybe_unused]] const Reader& r, [[maybe_unused]] std::uint64_t seen,
                   std::index_sequence<I...>) {
  [[maybe_unused]] auto check = [&](const auto& field, std::size_t index) {
    using F = std::remove_cvref_t<decltype(field)>;
    if (F::presence == Presence::Required && !(seen & (std::uint64_t{1} << index))) {
      fail_missing_field(r, field.name);
    }
  };
  (check(std::get<I>(Record<T>::fields), I), ...);
}

// Reads the members of an object whose opening brace is consumed, up to and
// including its closing brace. `skip_key` (the tag of a tagged object) is
// ignored like an unknown key.
template <class T>
void read_record_members(Reader& r, T& value, std::string_view skip_key) {
  constexpr std::size_t n = field_count<T>();
  static_assert(n <= 64, "a record holds at most 64 fields");
  using Seq = std::make_index_sequence<n>;
  std::uint64_t seen = 0;
  try {
    std::string_view key;
    while (r.next_key(key)) {
      const int index = find_field<T>(key, Seq{});
      if (index < 0 || (!skip_key.empty() && key == skip_key)) {
        r.colon();
        r.skip_value();
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      if (seen & bit) fail_duplicate_field(r, key);
      seen |= bit;
      r.colon();
      read_field_at(r, index, value, Seq{});
    }
    check_missing<T>(r, seen, Seq{});
    r.end_object();
  } catch (ReadFailure& failure) {
    if (!failure.positioned()) r.place_failure(failure, '}');
    throw;
  }
}

// Reads the elements of an array whose opening bracket is consumed (and whose
// first `already` elements are consumed too), as the record's fields in
// declaration order, up to and including the closing bracket.
template <class T>
void read_record_elements(Reader& r, T& value) {
  constexpr std::size_t n = field_count<T>();
  try {
    std::size_t used = 0;
    std::apply(
        [&](const auto&... field) {
          std::size_t index = 0;
          [[maybe_unused]] auto one = [&](const auto& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if (r.next_element()) {
              read_field_value(r, f, value);
              ++used;
            } else if constexpr (F::presence != Presence::Defaulted) {
              r.fail_invalid_length(index, struct_length_text(Record<T>::name, n));
            }
            ++index;
          };
          (one(field), ...);
        },
        Record<T>::fields);
    finish_fixed_array(r, used);
  } catch (ReadFailure& failure) {
    if (!failure.positioned()) r.place_failure(failure, ']');
    throw;
  }
}

template <class T>
T read_record(Reader& r, std::string_view skip_key = {}) {
  T value{};
  switch (r.peek()) {
    case Peek::Object:
      r.begin_object(record_expected<T>());
      read_record_members(r, value, skip_key);
      break;
    case Peek::Array:
      r.begin_array(record_expected<T>());
      read_record_elements(r, value);
      break;
    default:
      r.fail_invalid_type(record_expected<T>());
  }
  return value;
}

// The key of field I of record T as written before its value: `,"name":`,
// made once per field at compile time.
template <class T, std::size_t I>
struct PreparedKey {
  static constexpr std::string_view name = std::get<I>(Record<T>::fields).name;
  static constexpr auto text = [] {
    std::array<char, name.size() + 4> out{};
    out[0] = ',';
    out[1] = '"';
    for (std::size_t i = 0; i < name.size(); ++i) out[i + 2] = name[i];
    out[name.size() + 2] = '"';
    out[name.size() + 3] = ':';
    return out;
  }();
  static constexpr std::string_view view{text.data(), text.size()};
};

template <class T, std::size_t I>
void write_record_field(Writer& w, const T& value) {
  const auto& f = std::get<I>(Record<T>::fields);
  using F = std::remove_cvref_t<decltype(f)>;
  w.prepared_key(PreparedKey<T, I>::view);
  if constexpr (F::presence == Presence::Optional) {
    const auto& member = value.*f.member;
    if (member) {
      f.codec.write(w, *member);
    } else {
      w.null();
    }
  } else {
    f.codec.write(w, value.*f.member);
  }
}

template <class T, std::size_t... I>
void write_record_fields_in(Writer& w, const T& value, std::index_sequence<I...>) {
  (write_record_field<T, I>(w, value), ...);
}

// Writes the members of a record into an object the caller opened.
template <class T>
void write_record_fields([[maybe_unused]] Writer& w, [[maybe_unused]] const T& value) {
  write_record_fields_in(w, value, std::make_index_sequence<field_count<T>()>{});
}

template <class T>
std::string debug_record(const T& value) {
  std::string out(Record<T>::name);
  if constexpr (field_count<T>() > 0) {
    out += " { ";
    bool first = true;
    std::apply(
        [&](const auto&... field) {
          [[maybe_unused]] auto one = [&](const auto& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if (!first) out += ", ";
            first = false;
            out += f.name;
            out += ": ";
            if constexpr (F::presence == Presence::Optional) {
              const auto& member = value.*f.member;
              if (member) {
                out += "Some(" + f.codec.debug(*member) + ")";
              } else {
                out += "None";
              }
            } else {
              out += f.codec.debug(value.*f.member);
            }
          };
          (one(field), ...);
        },
        Record<T>::fields);
    out += " }";
  }
  return out;
}

// ---- tagged variants -------------------------------------------------------------

template <class... A>
const std::variant<A...>& as_variant(const std::variant<A...>& v) {
  return v;
}

template <class T>
constexpr std::size_t alternative_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Tagged<T>::alternatives)>>;
}

template <class T>
const std::array<std::string_view, alternative_count<T>()>& alternative_names() {
  static const auto names = std::apply(
      [](const auto&... alt) { return std::array<std::string_view, sizeof...(alt)>{alt.name...}; },
      Tagged<T>::alternatives);
  return names;
}

template <class T, std::size_t I>
T read_alternative_at(Reader& r, bool array_form, std::string_view tag) {
  using A = typename std::remove_cvref_t<decltype(std::get<I>(Tagged<T>::alternatives))>::Type;
  A alt{};
  if (array_form) {
    // The replay starts inside the array, after the tag, but ends by consuming
    // its closing bracket, which leaves one level: enter that level here, or
    // every array-form alternative would lift the nesting limit by one.
    r.enter_nesting();
    read_record_elements(r, alt);
  } else {
    r.begin_object(record_expected<A>());
    read_record_members(r, alt, tag);
  }
  return T(std::move(alt));
}

template <class T, std::size_t... I>
T read_alternative(Reader& r, std::size_t index, bool array_form, std::string_view tag,
                   std::index_sequence<I...>) {
  using Fn = T (*)(Reader&, bool, std::string_view);
  static constexpr Fn table[] = {&read_alternative_at<T, I>...};
  return table[index](r, array_form, tag);
}

template <class T>
T read_tagged(Reader& r) {
  constexpr std::string_view tag = tag_of<Tagged<T>>();
  const auto& names = alternative_names<T>();
  const auto& expected = cached_text<Tagged<T>>("internally tagged enum ", Tagged<T>::name);
  const TagScan scan = scan_tagged(r, tag, names.data(), names.size(), expected);
  ContentModeGuard guard(r);
  r.set_offset(scan.replay_from);
  try {
    T value = read_alternative<T>(r, scan.index, scan.array_form, tag,
                                  std::make_index_sequence<alternative_count<T>()>{});
    r.set_offset(scan.end);
    return value;
  } catch (ReadFailure&) {
    r.set_offset(scan.end);
    throw;
  }
}

template <class T>
void write_tagged(Writer& w, const T& value) {
  constexpr std::string_view tag = tag_of<Tagged<T>>();
  const auto& names = alternative_names<T>();
  const auto& v = as_variant(value);
  w.begin_object();
  w.key(tag);
  w.string(names[v.index()]);
  std::visit([&](const auto& alt) { write_record_fields(w, alt); }, v);
  w.end_object();
}

template <class T>
std::string debug_tagged(const T& value) {
  return std::visit([](const auto& alt) { return debug_record(alt); }, as_variant(value));
}

// ---- enums -------------------------------------------------------------------

template <class D>
const auto& enum_json_names() {
  static const auto names = [] {
    std::array<std::string_view, std::size(D::values)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = D::values[i].json;
    return out;
  }();
  return names;
}

template <class D, class E>
std::size_t enum_position(E value) {
  for (std::size_t i = 0; i < std::size(D::values); ++i) {
    if (D::values[i].value == value) return i;
  }
  return std::size(D::values);
}

template <class D, class E>
std::string_view enum_debug(E value) {
  const std::size_t i = enum_position<D>(value);
  return i < std::size(D::values) ? D::values[i].debug : std::string_view("<invalid>");
}

template <class D, class E>
std::string_view enum_json(E value) {
  const std::size_t i = enum_position<D>(value);
  return i < std::size(D::values) ? D::values[i].json : std::string_view();
}

template <class E>
E read_tagged_enum(Reader& r) {
  using D = TaggedEnum<E>;
  constexpr std::string_view tag = tag_of<D>();
  const auto& names = enum_json_names<D>();
  const auto& expected = cached_text<D>("internally tagged enum ", D::name);
  const TagScan scan = scan_tagged(r, tag, names.data(), names.size(), expected);
  if (scan.array_form) {
    ContentModeGuard guard(r);
    r.set_offset(scan.replay_from);
    try {
      expect_no_more_elements(r);
    } catch (ReadFailure&) {
      r.set_offset(scan.end);
      throw;
    }
    r.set_offset(scan.end);
  }
  return D::values[scan.index].value;
}

// Reads a StringEnum value; gives the index into `values`. Another kind of
// value fails with "invalid type: ..., expected <expected>".
std::size_t read_string_enum(Reader& r, const std::string_view* names, std::size_t count,
                             std::string_view expected);

}  // namespace detail

// ---- built-in codecs ---------------------------------------------------------------

// The codec that a declared record gets. A `Codec` specialization of its own
// that changes only part of it (a debug text of its own, say) uses the rest
// from here.
template <class T>
  requires HasRecord<T>
struct RecordCodec {
  static T read(Reader& r) { return detail::read_record<T>(r); }
  static void write(Writer& w, const T& value) {
    w.begin_object();
    detail::write_record_fields(w, value);
    w.end_object();
  }
  static std::string debug(const T& value) { return detail::debug_record(value); }
  static std::string expected() { return detail::record_expected<T>(); }
};

template <class T>
  requires HasRecord<T>
struct Codec<T> : RecordCodec<T> {};

template <class T>
  requires HasTagged<T>
struct Codec<T> {
  static T read(Reader& r) { return detail::read_tagged<T>(r); }
  static void write(Writer& w, const T& value) { detail::write_tagged(w, value); }
  static std::string debug(const T& value) { return detail::debug_tagged(value); }
  static std::string expected() { return "internally tagged enum " + std::string(Tagged<T>::name); }
};

template <class E>
  requires HasTaggedEnum<E>
struct Codec<E> {
  static E read(Reader& r) { return detail::read_tagged_enum<E>(r); }
  static void write(Writer& w, const E& value) {
    w.begin_object();
    w.key(detail::tag_of<TaggedEnum<E>>());
    w.string(detail::enum_json<TaggedEnum<E>>(value));
    w.end_object();
  }
  static std::string debug(const E& value) {
    return std::string(detail::enum_debug<TaggedEnum<E>>(value));
  }
  static std::string expected() { return "internally tagged enum " + std::string(TaggedEnum<E>::name); }
};

// The codec that a StringEnum gets; like RecordCodec, the rest of a codec
// of its own that changes only part of it.
template <class E>
  requires HasStringEnum<E>
struct StringEnumCodec {
  static E read(Reader& r) {
    const auto& names = detail::enum_json_names<StringEnum<E>>();
    const auto& what = detail::cached_text<StringEnum<E>>("enum ", StringEnum<E>::name);
    return StringEnum<E>::values[detail::read_string_enum(r, names.data(), names.size(), what)].value;
  }
  static void write(Writer& w, const E& value) { w.string(detail::enum_json<StringEnum<E>>(value)); }
  static std::string debug(const E& value) {
    return std::string(detail::enum_debug<StringEnum<E>>(value));
  }
  static std::string expected() { return "enum " + std::string(StringEnum<E>::name); }
};

template <class E>
  requires HasStringEnum<E>
struct Codec<E> : StringEnumCodec<E> {};

template <>
struct Codec<bool> {
  static bool read(Reader& r) { return r.read_bool(); }
  static void write(Writer& w, bool value) { w.boolean(value); }
  static std::string debug(bool value) { return value ? "true" : "false"; }
  static std::string expected() { return "a boolean"; }
};

template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>) && (!std::is_same_v<T, char>)
struct Codec<T> {
  static T read(Reader& r) { return r.read_integer<T>(); }
  static void write(Writer& w, T value) { w.integer(value); }
  static std::string debug(T value) { return std::to_string(value); }
  static std::string expected() { return std::string(Reader::integer_name<T>()); }
};

template <>
struct Codec<uint128> {
  static uint128 read(Reader& r) { return r.read_u128(); }
  static void write(Writer& w, uint128 value) { w.u128(value); }
  static std::string debug(uint128 value);
  static std::string expected() { return "u128"; }
};

template <>
struct Codec<double> {
  static double read(Reader& r) { return r.read_f64(); }
  static void write(Writer& w, double value) { w.number(value); }
  static std::string debug(double value) { return detail::debug_double(value); }
  static std::string expected() { return "f64"; }
};

template <>
struct Codec<std::string> {
  static std::string read(Reader& r) { return std::string(r.read_str()); }
  static void write(Writer& w, const std::string& value) { w.string(value); }
  static std::string debug(const std::string& value) { return tessaron_error::debug_text::quote(value); }
  static std::string expected() { return "a string"; }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> read(Reader& r) {
    if (r.read_null_if_present()) return std::nullopt;
    return Codec<T>::read(r);
  }
  static void write(Writer& w, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(w, *value);
    } else {
      w.null();
    }
  }
  static std::string debug(const std::optional<T>& value) {
    return value ? "Some(" + Codec<T>::debug(*value) + ")" : std::string("None");
  }
  static std::string expected() { return "option"; }
};

namespace detail {
// Reads an array whose elements go through `add`; failures without position
// are placed at the array's end.
template <class Add>
void read_sequence(Reader& r, Add&& add) {
  r.begin_array("a sequence");
  try {
    while (r.next_element()) add();
    r.end_array();
  } catch (ReadFailure& failure) {
    if (!failure.positioned()) r.place_failure(failure, ']');
    throw;
  }
}
}  // namespace detail

// Reads a JSON object into a map from text to T; a repeated key is no error,
// the later value wins. `check_key` sees each key before its value and may
// fail through the reader (`fail_here`). Failures without a position are
// placed at the object's end.
template <class T, class CheckKey>
std::map<std::string, T> read_map(Reader& r, CheckKey&& check_key) {
  std::map<std::string, T> out;
  r.begin_object("a map");
  try {
    std::string_view key;
    while (r.next_key(key)) {
      check_key(key);
      std::string owned(key);
      r.colon();
      out.insert_or_assign(std::move(owned), Codec<T>::read(r));
    }
    r.end_object();
  } catch (ReadFailure& failure) {
    if (!failure.positioned()) r.place_failure(failure, '}');
    throw;
  }
  return out;
}

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> read(Reader& r) {
    std::vector<T> out;
    detail::read_sequence(r, [&] { out.push_back(Codec<T>::read(r)); });
    return out;
  }
  static void write(Writer& w, const std::vector<T>& value) {
    w.begin_array();
    for (const auto& item : value) Codec<T>::write(w, item);
    w.end_array();
  }
  static std::string debug(const std::vector<T>& value) {
    return tessaron_error::debug_text::join(value, '[', ']', [](const T& v) { return Codec<T>::debug(v); });
  }
  static std::string expected() { return "a sequence"; }
};

template <class T>
struct Codec<std::set<T>> {
  static std::set<T> read(Reader& r) {
    std::set<T> out;
    detail::read_sequence(r, [&] { out.insert(Codec<T>::read(r)); });
    return out;
  }
  static void write(Writer& w, const std::set<T>& value) {
    w.begin_array();
    for (const auto& item : value) Codec<T>::write(w, item);
    w.end_array();
  }
  static std::string debug(const std::set<T>& value) {
    return tessaron_error::debug_text::join(value, '{', '}', [](const T& v) { return Codec<T>::debug(v); });
  }
  static std::string expected() { return "a sequence"; }
};

// A map keyed by text: a repeated key is no error, the later value wins.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::map<std::string, T> read(Reader& r) {
    return read_map<T>(r, [](std::string_view) {});
  }
  static void write(Writer& w, const std::map<std::string, T>& value) {
    w.begin_object();
    for (const auto& [k, v] : value) {
      w.key(k);
      Codec<T>::write(w, v);
    }
    w.end_object();
  }
  static std::string debug(const std::map<std::string, T>& value) {
    return tessaron_error::debug_text::join(value, '{', '}', [](const auto& kv) {
      return tessaron_error::debug_text::quote(kv.first) + ": " + Codec<T>::debug(kv.second);
    });
  }
  static std::string expected() { return "a map"; }
};

}  // namespace tessaron_json
