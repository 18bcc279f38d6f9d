// What a header needs to declare the JSON form of its records: the
// specialization points (Record, Tagged, TaggedEnum, StringEnum, Codec) and
// the field descriptors (required, defaulted, optional, alternative). Reading,
// writing and the debug text live in codec.hpp (and json.hpp), which the
// source files that read or write records include; a record header includes
// only this, so that its includers do not compile the codec machinery.
//
//   #include "tessaron_json/record.hpp"
//   struct File { std::uint64_t size = 0; std::vector<Chunk> chunks; };
//   template <> struct tessaron_json::Record<File> {
//     static constexpr std::string_view name = "File";
//     static constexpr auto fields = std::make_tuple(
//         tessaron_json::required("size", &File::size),
//         tessaron_json::required("chunks", &File::chunks));
//   };
//
// The rules the declarations drive are described in codec.hpp and json.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

namespace tessaron_json {

class Reader;
class Writer;

// ---- specialization points ---------------------------------------------------

// The codec of a type. Specialize it (fully) to give a type its own JSON form
// everywhere it appears.
template <class T>
struct Codec;

// A record: `name` (for "struct Name" in failures and for the debug text) and
// `fields`, a tuple of required/defaulted/optional field descriptors.
template <class T>
struct Record;

// A variant of records tagged by a member (default "type") holding the
// alternative's name: T must be (or derive from) std::variant<A...> whose
// alternatives are records. Specialize with `name`, optionally `tag`, and
// `alternatives`, a tuple of alternative<A>("json_name") in the variant's order.
template <class T>
struct Tagged;

// One name of an enumeration: its value, its JSON text and its debug text.
template <class E>
struct EnumName {
  E value;
  std::string_view json;
  std::string_view debug;
};

// An enumeration written as an object whose tag member (default "type") holds
// the value's JSON name: {"type": "allocating_disk"}. Specialize with `name`,
// optionally `tag`, and `values`, an array of EnumName<E> in declaration order.
template <class E>
struct TaggedEnum;

// An enumeration written as a JSON string ("READY"). Specialize with `name` and
// `values`, an array of EnumName<E>. Another kind of value fails with
// "invalid type: ..., expected enum Name". Among the members of a tagged
// object (read after its tag) the form {"READY": null} is read too.
template <class E>
struct StringEnum;

// ---- field descriptors ---------------------------------------------------------

enum class Presence : std::uint8_t { Required, Defaulted, Optional };

// The codec of a field's value type, as a stateless object.
template <class T>
struct DefaultCodec {
  static T read(Reader& r) { return Codec<T>::read(r); }
  static void write(Writer& w, const T& v) { Codec<T>::write(w, v); }
  static std::string debug(const T& v) { return Codec<T>::debug(v); }
};

template <Presence P, class C, class M, class FieldCodec>
struct Field {
  static constexpr Presence presence = P;
  using Class = C;
  using Member = M;
  std::string_view name;
  M C::*member;
  FieldCodec codec;
};

namespace detail {
// Field names are written without escaping, so they must not need any.
constexpr std::string_view plain_name(std::string_view name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
      throw "a field name must not need escaping in JSON";
    }
  }
  return name;
}

template <class T>
struct OptionalInner;
template <class U>
struct OptionalInner<std::optional<U>> {
  using type = U;
};
}  // namespace detail

// A key that must be present (array form: an element that must be present).
template <class C, class M>
constexpr auto required(std::string_view name, M C::*member) {
  return Field<Presence::Required, C, M, DefaultCodec<M>>{detail::plain_name(name), member, {}};
}
template <class C, class M, class FieldCodec>
constexpr auto required(std::string_view name, M C::*member, FieldCodec codec) {
  return Field<Presence::Required, C, M, FieldCodec>{detail::plain_name(name), member, codec};
}
// A key that may be absent: the member then keeps its value from the record's
// value-initialization (its default member initializer). null is no value here.
template <class C, class M>
constexpr auto defaulted(std::string_view name, M C::*member) {
  return Field<Presence::Defaulted, C, M, DefaultCodec<M>>{detail::plain_name(name), member, {}};
}
template <class C, class M, class FieldCodec>
constexpr auto defaulted(std::string_view name, M C::*member, FieldCodec codec) {
  return Field<Presence::Defaulted, C, M, FieldCodec>{detail::plain_name(name), member, codec};
}
// A std::optional<U> member: an absent key or null gives nullopt; written as
// null when empty. A codec given here is the codec of U. In the array form the
// element must be present (null allowed).
template <class C, class M>
constexpr auto optional(std::string_view name, M C::*member) {
  using U = typename detail::OptionalInner<M>::type;
  return Field<Presence::Optional, C, M, DefaultCodec<U>>{detail::plain_name(name), member, {}};
}
template <class C, class M, class FieldCodec>
constexpr auto optional(std::string_view name, M C::*member, FieldCodec codec) {
  (void)sizeof(typename detail::OptionalInner<M>::type);
  return Field<Presence::Optional, C, M, FieldCodec>{detail::plain_name(name), member, codec};
}

// One alternative of a Tagged variant.
template <class A>
struct Alternative {
  using Type = A;
  std::string_view name;
};
template <class A>
constexpr Alternative<A> alternative(std::string_view name) {
  return Alternative<A>{name};
}

// ---- detection ---------------------------------------------------------------

template <class T>
concept HasRecord = requires { Record<T>::name; Record<T>::fields; };
template <class T>
concept HasTagged = requires { Tagged<T>::name; Tagged<T>::alternatives; };
template <class T>
concept HasTaggedEnum = requires { TaggedEnum<T>::name; TaggedEnum<T>::values; };
template <class T>
concept HasStringEnum = requires { StringEnum<T>::name; StringEnum<T>::values; };

}  // namespace tessaron_json
