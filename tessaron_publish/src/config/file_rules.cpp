/*
 * Checks file rules and converts a file property into its manifest record.
 * FileRulesConfig::validate goes through the properties first and the mappings second, and stops
 * at the first failure.
 */
#include "tessaron/config/file_rules.hpp"

#include <utility>

#include "tessaron_error/error.hpp"

namespace tessaron::config {

using tessaron_error::Error;
using tessaron_error::TessaronError;

void FilePropertyConfig::validate() const {
  for (const std::string& attribute : attributes) {
    // An empty attribute set passes, since there is nothing to compare.
    if (attribute != manifest::kUserDataAttribute) {
      throw Error(TessaronError::InvalidFilePropertyAttributes({std::string(manifest::kUserDataAttribute)},
                                                               attribute));
    }
  }
}

void FileRulesConfig::validate() const {
  for (const FilePropertyConfig& property : properties) property.validate();
  for (const file_mappings::FileMappingConfig& mapping : mappings) {
    // A mapping's failure is wrapped so that the caller sees InvalidFileMapping with the cause
    // inside; a property's failure passes through as it is.
    try {
      mapping.validate();
    } catch (const Error& e) {
      throw Error(TessaronError::InvalidFileMapping(e));
    }
  }
}

manifest::FileProperty into_manifest(FilePropertyConfig&& config) {
  return manifest::FileProperty{.install_path = std::move(config.install_path),
                                .attributes = std::move(config.attributes)};
}

}  // namespace tessaron::config
