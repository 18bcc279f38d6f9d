// `BuildStatus`: the state of a build on the store.
//
// JSON form: one of the upper-case texts "CREATED", "UPLOADING", "UPLOADED",
// "VALIDATING", "READY", "INVALID", "CORRUPTED", compared exactly; any other
// text fails with "unknown variant `x`, expected one of `CREATED`, ...", null
// with "expected value" placed just after its first byte (as a missing
// value), any other kind of value with "invalid type: ..., expected enum
// BuildStatus". Text form (display and debug): "Created", "Uploading", ...
//
// Thread rule: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessaron_json/codec.hpp"

namespace tessaron::api_client::enums {

enum class BuildStatus : std::uint8_t { Created, Uploading, Uploaded, Validating, Ready, Invalid, Corrupted };

// "Created", "Uploading", ...: the display and the debug text of a status.
std::string_view text_form(BuildStatus status) noexcept;
inline std::string debug_string(BuildStatus status) { return std::string(text_form(status)); }

}  // namespace tessaron::api_client::enums

template <>
struct tessaron_json::StringEnum<tessaron::api_client::enums::BuildStatus> {
  using S = tessaron::api_client::enums::BuildStatus;
  static constexpr std::string_view name = "BuildStatus";
  static constexpr tessaron_json::EnumName<S> values[] = {
      {S::Created, "CREATED", "Created"},          {S::Uploading, "UPLOADING", "Uploading"},
      {S::Uploaded, "UPLOADED", "Uploaded"},       {S::Validating, "VALIDATING", "Validating"},
      {S::Ready, "READY", "Ready"},                {S::Invalid, "INVALID", "Invalid"},
      {S::Corrupted, "CORRUPTED", "Corrupted"},
  };
};

template <>
struct tessaron_json::Codec<tessaron::api_client::enums::BuildStatus>
    : tessaron_json::StringEnumCodec<tessaron::api_client::enums::BuildStatus> {
  static tessaron::api_client::enums::BuildStatus read(tessaron_json::Reader& r) {
    if (r.peek() == tessaron_json::Peek::Null) r.fail_peek("expected value");
    return StringEnumCodec::read(r);
  }
};
