/*
 * Checks platform and locale names by exact, case-sensitive comparison with a list of allowed
 * values. The first unknown name throws an error that holds both the name and the allowed list.
 */
#include "tessaron/config/validation.hpp"

#include <algorithm>

#include "tessaron_error/error.hpp"

namespace tessaron::config::validation {

using tessaron_error::Error;
using tessaron_error::TessaronError;

void validate_platform(std::string_view platform) {
  if (std::find(kManifestPlatforms.begin(), kManifestPlatforms.end(), platform) != kManifestPlatforms.end()) {
    return;
  }
  throw Error(TessaronError::InvalidPlatform(
      std::string(platform), std::vector<std::string>(kManifestPlatforms.begin(), kManifestPlatforms.end())));
}

void validate_platforms(const std::vector<std::string>& platforms) {
  // An empty list passes; a caller that needs at least one platform must check that itself.
  for (const std::string& platform : platforms) validate_platform(platform);
}

// The allowed locales come from the caller, whereas platforms are checked against a constant
// table.
void validate_locales(const std::vector<std::string>& valid_locales, const std::vector<std::string>& locales) {
  for (const std::string& locale : locales) {
    if (std::find(valid_locales.begin(), valid_locales.end(), locale) == valid_locales.end()) {
      throw Error(TessaronError::InvalidLocale(locale, valid_locales));
    }
  }
}

}  // namespace tessaron::config::validation
