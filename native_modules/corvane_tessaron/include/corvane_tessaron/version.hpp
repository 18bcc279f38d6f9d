// The name and version of the host-facing library.
//
// The version opens the manager's start log line, is the "version" entry of
// every error report's context, and ends the crash-report release text
// ("corvane_tessaron@1.10.2").
#pragma once

#include <string_view>

namespace corvane_tessaron {

inline constexpr std::string_view kLibraryName = "corvane_tessaron";
inline constexpr std::string_view kVersion = "1.10.2";

}  // namespace corvane_tessaron
