// TessaronError: the closed set of failure kinds of the engine.
//
// Each kind has a fixed numeric code (the host sees only the code, the message
// and a small context map), a message template and named fields. Codes are
// pinned: never renumber a kind. `code()` and `is_interrupted()` look at the
// outermost failure of an error only, so a kind wrapped inside a path
// annotation reports 9001.
//
// Raise a kind with `throw Error(TessaronError::DiskFull(cause))`.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tessaron_error/error_kinds.hpp"
#include "tessaron_error/failure.hpp"

namespace tessaron_error {

// A byte count shown in human-readable form ("1048.6 KB").
struct ByteSize {
  std::uint64_t bytes = 0;
  friend bool operator==(const ByteSize&, const ByteSize&) = default;
};

// The value of one field of a kind. The alternative tells how the field is
// displayed and debugged.
using FieldValue =
    std::variant<std::string, std::uint16_t, std::uint64_t, std::int32_t, ByteSize, Error,
                 std::optional<std::string>, std::optional<Error>, std::optional<std::int32_t>,
                 std::vector<std::string>, std::vector<std::int32_t>, std::set<std::string>>;

// The expansion helpers of the kind table (error_kinds.hpp). A FIELD
// expansion starts every item with a comma; TESSARON_ERROR_DROP_FIRST drops
// the first one, so the list can fill a parameter list or an initializer.
#define TESSARON_ERROR_DROP_FIRST(...) TESSARON_ERROR_DROP_FIRST_I(__VA_ARGS__)
#define TESSARON_ERROR_DROP_FIRST_I(first, ...) __VA_ARGS__
#define TESSARON_ERROR_NO_FIELD(type, name)

// The kinds, in table order.
enum class Kind : std::uint8_t {
#define TESSARON_ERROR_KIND_ENUMERATOR(name, code, message, fields) name,
  TESSARON_ERROR_KINDS(TESSARON_ERROR_KIND_ENUMERATOR, TESSARON_ERROR_NO_FIELD)
#undef TESSARON_ERROR_KIND_ENUMERATOR
};

#define TESSARON_ERROR_KIND_ONE(name, code, message, fields) +1
inline constexpr std::size_t kKindCount = 0 TESSARON_ERROR_KINDS(TESSARON_ERROR_KIND_ONE, TESSARON_ERROR_NO_FIELD);
#undef TESSARON_ERROR_KIND_ONE
static_assert(kKindCount == 99, "the host's error vocabulary is the 99 kinds of the table");
static_assert(static_cast<std::size_t>(Kind::UnknownError) + 1 == kKindCount, "UnknownError closes the table");

class TessaronError final : public Failure {
 public:
  // The default kind is UnknownError. Other kinds come from the factories
  // below, which keep each kind's fields in number, order and type.
  TessaronError();

  Kind kind() const noexcept { return kind_; }
  // The kind's pinned numeric code.
  int code() const noexcept;
  // The context map of the host's error report: "description", "version" and
  // the kind's extra keys.
  std::unordered_map<std::string, std::string> context(std::string_view version) const;

  std::string display() const override;
  std::string debug() const override;
  std::string_view name() const override { return "tessaron_error::error::TessaronError"; }

  // The fields in declaration order, and one by name (null when the kind has
  // no such field or it holds another type).
  const std::vector<FieldValue>& fields() const noexcept { return fields_; }
  template <class T>
  const T* field(std::string_view field_name) const {
    const FieldValue* v = find_field(field_name);
    return v ? std::get_if<T>(v) : nullptr;
  }

  // Table data of a kind.
  static std::string_view kind_name(Kind kind) noexcept;
  static int kind_code(Kind kind) noexcept;
  static std::string_view kind_template(Kind kind) noexcept;
  static const std::vector<std::string_view>& kind_field_names(Kind kind) noexcept;

  // One factory per kind, parameters in field order:
  //   static TessaronError ApplicationNotFound(std::string application_id,
  //                                            std::string branch_id, std::string action);
#define TESSARON_ERROR_PARAMETER(type, name) , type name
#define TESSARON_ERROR_FACTORY(name, code, message, fields) \
  static TessaronError name(TESSARON_ERROR_DROP_FIRST(fields));
  TESSARON_ERROR_KINDS(TESSARON_ERROR_FACTORY, TESSARON_ERROR_PARAMETER)
#undef TESSARON_ERROR_FACTORY
#undef TESSARON_ERROR_PARAMETER

 private:
  TessaronError(Kind kind, std::vector<FieldValue> fields);
  const FieldValue* find_field(std::string_view field_name) const;

  Kind kind_;
  std::vector<FieldValue> fields_;
};

// The code of an error: its outermost failure's kind code, or 9001.
int code(const Error& error) noexcept;
// True exactly when the outermost failure is the kind Interrupted.
bool is_interrupted(const Error& error) noexcept;

// Human-readable byte size: "999 B", "1048.6 KB", "1.5 GB".
std::string human_bytes(std::uint64_t bytes);

}  // namespace tessaron_error
