// What this platform adds to the process utilities.
#pragma once

#include <string>

namespace corvane::util {

// The directory the host module hands to the engine as its base path (for
// its log file). Empty on this platform: the file lands in the host's
// working directory.
std::string ModuleBasePath();

}  // namespace corvane::util
