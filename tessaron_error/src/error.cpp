/*
 * Builds the text, codes and host data of the engine's own error kinds from a single macro table.
 * The table is expanded twice: once into a lookup array indexed by kind, and once, at the end,
 * into a factory function per kind. An error stores only its kind and its field values, so names,
 * codes and message templates come from the array each time they are asked for. Two visitors turn
 * field values into text, one for users and one for logs, and the display, debug and context
 * methods put that text together.
 */
#include "tessaron_error/error.hpp"

#include <cassert>
#include <cmath>

#include <fmt/format.h>

#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/size_as_kb.hpp"

namespace tessaron_error {
namespace {

// One row of the table. The position of a name in `fields` is also the position of its value in an
// error's `fields_`.
struct KindInfo {
  std::string_view name;
  int code;
  std::string_view message;
  std::vector<std::string_view> fields;
};

// The pinned table, made from error_kinds.hpp: name, code, message template,
// field names.
#define TESSARON_ERROR_FIELD_NAME(type, name) , #name
// Each field expands to a comma and its quoted name, so fields a and b give `, "a", "b"`. Dropping
// the empty first item leaves a valid initializer list.
#define TESSARON_ERROR_KIND_INFO(name, code, message, fields) \
  {#name, code, message, {TESSARON_ERROR_DROP_FIRST(fields)}},
// Never destroyed: an engine thread may still make or describe an error while
// the host process exits and runs the destructors of statics.
const KindInfo* kinds() {
  // Rows must stand in the order of the Kind enumerators, because `info` uses the enumerator as
  // the index. The first call builds the table, and concurrent first calls wait for it.
  static const KindInfo* const table = new KindInfo[kKindCount]{
      TESSARON_ERROR_KINDS(TESSARON_ERROR_KIND_INFO, TESSARON_ERROR_FIELD_NAME)};
  return table;
}
#undef TESSARON_ERROR_KIND_INFO
#undef TESSARON_ERROR_FIELD_NAME

const KindInfo& info(Kind kind) { return kinds()[static_cast<std::size_t>(kind)]; }

struct DisplayVisitor {
  std::string operator()(const std::string& v) const { return v; }
  std::string operator()(std::uint16_t v) const { return std::to_string(v); }
  std::string operator()(std::uint64_t v) const { return std::to_string(v); }
  std::string operator()(std::int32_t v) const { return std::to_string(v); }
  std::string operator()(const ByteSize& v) const { return human_bytes(v.bytes); }
  // Shows the nested error's own display text only; its causes are not walked.
  std::string operator()(const Error& v) const { return v.display(); }
  // Optional and collection fields have no display form of their own; no
  // template displays them, so fall back to the debug form.
  template <class T>
  std::string operator()(const T& v) const;
};

// Strings are quoted and escaped here, unlike in DisplayVisitor. A nested error brings its whole
// debug text, including its backtrace if one was captured, so the result can span many lines.
struct DebugVisitor {
  std::string operator()(const std::string& v) const { return debug_text::quote(v); }
  std::string operator()(std::uint16_t v) const { return std::to_string(v); }
  std::string operator()(std::uint64_t v) const { return std::to_string(v); }
  std::string operator()(std::int32_t v) const { return std::to_string(v); }
  std::string operator()(const ByteSize& v) const { return human_bytes(v.bytes); }
  std::string operator()(const Error& v) const { return v.debug(); }
  std::string operator()(const std::optional<std::string>& v) const {
    return v ? "Some(" + debug_text::quote(*v) + ")" : "None";
  }
  std::string operator()(const std::optional<Error>& v) const {
    return v ? "Some(" + v->debug() + ")" : "None";
  }
  std::string operator()(const std::optional<std::int32_t>& v) const {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
  }
  std::string operator()(const std::vector<std::string>& v) const { return debug_text::of(v); }
  std::string operator()(const std::vector<std::int32_t>& v) const { return debug_text::of(v); }
  std::string operator()(const std::set<std::string>& v) const { return debug_text::of(v); }
};

// Defined here because the body needs DebugVisitor to be complete. The exact overloads win over
// this template, so it gets only the optional and collection types.
template <class T>
std::string DisplayVisitor::operator()(const T& v) const {
  return DebugVisitor{}(v);
}

}  // namespace

// Leaves `fields_` empty and runs no size check, so UnknownError must stay a kind without fields.
TessaronError::TessaronError() : kind_(Kind::UnknownError) {}

TessaronError::TessaronError(Kind kind, std::vector<FieldValue> fields)
    : kind_(kind), fields_(std::move(fields)) {
  // `debug` indexes the values by the table's field count and relies on this match.
  assert(fields_.size() == info(kind).fields.size());
}

int TessaronError::code() const noexcept { return info(kind_).code; }

std::string_view TessaronError::kind_name(Kind kind) noexcept { return info(kind).name; }
int TessaronError::kind_code(Kind kind) noexcept { return info(kind).code; }
std::string_view TessaronError::kind_template(Kind kind) noexcept { return info(kind).message; }
const std::vector<std::string_view>& TessaronError::kind_field_names(Kind kind) noexcept {
  return info(kind).fields;
}

// The pointer refers into this error's own values and must not outlive it. An unknown name gives
// null.
const FieldValue* TessaronError::find_field(std::string_view field_name) const {
  const auto& names = info(kind_).fields;
  for (std::size_t i = 0; i < names.size() && i < fields_.size(); ++i) {
    if (names[i] == field_name) return &fields_[i];
  }
  return nullptr;
}

std::string TessaronError::display() const {
  const std::string_view tmpl = info(kind_).message;
  std::string out;
  out.reserve(tmpl.size() + 32);
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] == '{') {
      const std::size_t close = tmpl.find('}', i);
      if (close != std::string_view::npos) {
        // For "{path:debug}" this takes "path:debug"; removing the six characters of the suffix
        // leaves "path" and selects the debug form.
        std::string_view placeholder = tmpl.substr(i + 1, close - i - 1);
        bool debug = false;
        if (placeholder.ends_with(":debug")) {
          debug = true;
          placeholder.remove_suffix(6);
        }
        if (const FieldValue* v = find_field(placeholder)) {
          out += debug ? std::visit(DebugVisitor{}, *v) : std::visit(DisplayVisitor{}, *v);
          i = close + 1;
          continue;
        }
      }
    }
    // Also reached by an unclosed brace or an unknown placeholder, which therefore appear
    // literally. Inserted values are not scanned again, so braces inside them are kept.
    out += tmpl[i++];
  }
  return out;
}

std::string TessaronError::debug() const {
  const KindInfo& k = info(kind_);
  std::string out(k.name);
  if (k.fields.empty()) return out;
  out += " { ";
  for (std::size_t i = 0; i < k.fields.size(); ++i) {
    if (i) out += ", ";
    out += k.fields[i];
    out += ": ";
    out += std::visit(DebugVisitor{}, fields_[i]);
  }
  out += " }";
  return out;
}

// Sizes are passed as whole KiB without a unit: 1536 bytes give "1", where `human_bytes` gives
// "1.5 KB".
std::unordered_map<std::string, std::string> TessaronError::context(std::string_view version) const {
  std::unordered_map<std::string, std::string> map;
  map.emplace("description", display());
  map.emplace("version", std::string(version));
  // The lookup is dereferenced unchecked, so each name used in the switch must be a field of that
  // kind with exactly this type. The compiler does not catch a field renamed in the table.
  auto text = [this](std::string_view name) { return *field<std::string>(name); };
  auto kib = [this](std::string_view name) {
    return std::to_string(size_as_kb(field<ByteSize>(name)->bytes));
  };
  switch (kind_) {
    case Kind::ApplicationNotFound:
      map.emplace("application_id", text("application_id"));
      map.emplace("branch_id", text("branch_id"));
      break;
    case Kind::InvalidDrive:
    case Kind::DiskPermissionDenied:
    case Kind::NotDirectory:
      map.emplace("path", text("path"));
      break;
    case Kind::DiskSpaceLow:
      map.emplace("available", kib("available"));
      map.emplace("required", kib("required"));
      map.emplace("total", kib("total"));
      break;
    case Kind::PostInstallFailed:
      map.emplace("name", text("name"));
      break;
    default:
      break;
  }
  return map;
}

// Looks at the outermost failure only: a TessaronError wrapped in a path annotation gives 9001.
int code(const Error& error) noexcept {
  if (const auto* kind = error.as<TessaronError>()) return kind->code();
  return 9001;
}

bool is_interrupted(const Error& error) noexcept {
  const auto* kind = error.as<TessaronError>();
  return kind && kind->kind() == Kind::Interrupted;
}

std::string human_bytes(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  // The exponent comes from ln(1024) while the divisor is a power of 1000:
  // that is how the host has always shown sizes, so 1,048,576 bytes read
  // "1048.6 KB".
  auto e = static_cast<int>(std::log(static_cast<double>(bytes)) / 6.931471806);
  // From 1000 to 1024 bytes the quotient truncates to 0; raising it to 1 makes 1000 read "1.0 KB".
  if (e == 0) e = 1;
  // The largest 64-bit count gives about 6.4, truncated to 6, so the index below stays within the
  // six letters.
  if (e > 6) e = 6;
  const double value = static_cast<double>(bytes) / std::pow(1000.0, e);
  return fmt::format("{:.1f} {}B", value, "KMGTPE"[e - 1]);
}

// Factories, one per kind: the kind and its parameters, in field order. The
// table's fields come as a sequence "(type, name)(type, name)...", walked once
// for the parameter list and once for the field values.
#define TESSARON_ERROR_AS_SEQUENCE(type, name) (type, name)
// Each step leaves the next step's name behind; the last one left gets "_END"
// pasted on, which names an empty macro.
#define TESSARON_ERROR_EACH(op, sequence) TESSARON_ERROR_END(op##_A sequence)
// The extra step lets the sequence expand fully before `_END` is pasted on; pasting directly would
// join it to unexpanded tokens.
#define TESSARON_ERROR_END(...) TESSARON_ERROR_END_I(__VA_ARGS__)
#define TESSARON_ERROR_END_I(...) __VA_ARGS__##_END
// Two macros alternate because a macro is not expanded again inside its own expansion. (int,
// a)(int, b) becomes `, int a`, then `, int b`, and leaves the A name, which `_END` turns into
// nothing.
#define TESSARON_ERROR_PARAMETERS_A(type, name) , type name TESSARON_ERROR_PARAMETERS_B
#define TESSARON_ERROR_PARAMETERS_B(type, name) , type name TESSARON_ERROR_PARAMETERS_A
#define TESSARON_ERROR_PARAMETERS_A_END
#define TESSARON_ERROR_PARAMETERS_B_END
#define TESSARON_ERROR_VALUES_A(type, name) , FieldValue(std::move(name)) TESSARON_ERROR_VALUES_B
#define TESSARON_ERROR_VALUES_B(type, name) , FieldValue(std::move(name)) TESSARON_ERROR_VALUES_A
#define TESSARON_ERROR_VALUES_A_END
#define TESSARON_ERROR_VALUES_B_END
#define TESSARON_ERROR_FACTORY(name, code, message, fields)                                               \
  TessaronError TessaronError::name(                                                                      \
      TESSARON_ERROR_DROP_FIRST(TESSARON_ERROR_EACH(TESSARON_ERROR_PARAMETERS, fields))) {                \
    return TessaronError(Kind::name,                                                                      \
                         {TESSARON_ERROR_DROP_FIRST(TESSARON_ERROR_EACH(TESSARON_ERROR_VALUES, fields))}); \
  }
// A row's field order is the factory's parameter order. Swapping two fields of the same type still
// compiles at every caller but exchanges their values.
TESSARON_ERROR_KINDS(TESSARON_ERROR_FACTORY, TESSARON_ERROR_AS_SEQUENCE)

}  // namespace tessaron_error
