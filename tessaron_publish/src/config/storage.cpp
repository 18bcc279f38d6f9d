/*
 * Checks a storage configuration and converts it into its manifest records. Validation goes from
 * storage to roots to paths and throws at the first failure. Conversion walks the same tree but
 * checks nothing and moves the contents out, so validation has to come first.
 */
#include "tessaron/config/storage.hpp"

#include <algorithm>
#include <utility>

#include "tessaron_error/error.hpp"

namespace tessaron::config::storage {

namespace {

using tessaron_error::Error;
using tessaron_error::TessaronError;

template <std::size_t N>
std::vector<std::string> texts(const std::array<std::string_view, N>& table) {
  return std::vector<std::string>(table.begin(), table.end());
}

// "^(?:\$\{HOME\}|...)": each replacement written literally.
std::string path_start_pattern() {
  std::string pattern = "^(?:";
  for (std::size_t i = 0; i < kPathReplacements.size(); ++i) {
    // The bar goes between alternatives only: a trailing one would add an empty alternative, which
    // matches every path.
    if (i) pattern += '|';
    for (const char c : kPathReplacements[i]) {
      // "${HOME}" becomes "\$\{HOME\}". Only these three characters are escaped, so a new
      // replacement with another special character, such as a dot, needs it added here.
      if (c == '$' || c == '{' || c == '}') pattern += '\\';
      pattern += c;
    }
  }
  pattern += ')';
  return pattern;
}

bool starts_with_path_replacement(const std::string& path) {
  // match_continuous: the match may only begin at the first character, so a
  // long path is not searched position by position.
  return std::regex_search(path, VALID_PATH_START_REGEX(), std::regex_constants::match_continuous);
}

}  // namespace

const std::regex& VALID_PATH_START_REGEX() {
  // Compiled once, on the first call, and shared from then on; the language makes this first
  // initialization thread-safe.
  static const std::regex regex(path_start_pattern(), std::regex::ECMAScript | std::regex::optimize);
  return regex;
}

void PathConfig::validate() const {
  // The checks run in the order platform, start, wildcard, and a path with several faults reports
  // the first.
  if (std::find(VALID_PLATFORMS.begin(), VALID_PLATFORMS.end(), platform) == VALID_PLATFORMS.end()) {
    throw Error(TessaronError::InvalidPlatform(platform, texts(VALID_PLATFORMS)));
  }
  if (!starts_with_path_replacement(path)) {
    throw Error(TessaronError::PathMustStartWithReplacement(path, texts(kPathReplacements)));
  }
  // "${HOME}/G*" has a valid start and still fails here.
  if (path.find('*') != std::string::npos) throw Error(TessaronError::PathContainsWildcard(path));
}

void RootConfig::validate() const {
  std::vector<std::string_view> seen;
  for (const PathConfig& p : paths) {
    // Runs before the path's own check, so a repeated platform is reported as a duplicate even if
    // its path is bad too.
    if (std::find(seen.begin(), seen.end(), p.platform) != seen.end()) {
      throw Error(TessaronError::DuplicatePlatformInRoot(p.platform));
    }
    seen.push_back(p.platform);
    p.validate();
  }
}

void StorageConfig::validate() const {
  // Absent roots and an empty list of roots are both valid.
  if (!roots) return;
  for (const RootConfig& root : *roots) root.validate();
}

manifest::RootPath into_manifest(PathConfig&& config) {
  return manifest::RootPath{.platform = std::move(config.platform), .path = std::move(config.path)};
}

manifest::Root into_manifest(RootConfig&& config) {
  manifest::Root root{.id = std::move(config.id), .paths = {}, .patterns = std::move(config.patterns)};
  root.paths.reserve(config.paths.size());
  for (PathConfig& p : config.paths) root.paths.push_back(into_manifest(std::move(p)));
  return root;
}

manifest::Storage into_manifest(StorageConfig&& config) {
  manifest::Storage storage{.sync = config.sync, .roots = std::nullopt};
  // Absent roots stay absent and an empty list stays an empty list, so the manifest keeps the two
  // apart.
  if (config.roots) {
    storage.roots.emplace();
    storage.roots->reserve(config.roots->size());
    for (RootConfig& root : *config.roots) storage.roots->push_back(into_manifest(std::move(root)));
  }
  return storage;
}

}  // namespace tessaron::config::storage
