// User data and the walks over a manifest's files that leave it out.
//
// A file is user data when its relative path, exactly as the manifest's
// `files` key holds it, matches the `install_path` pattern of a FileProperty
// whose attributes hold "user_data". Patches and repairs never rewrite user
// data that exists on disk, patches never delete it, and the uninstaller's
// walk leaves it out. Nothing here looks at the disk.
//
// Thread rule: plain functions; the sequences borrow the manifest, which must
// outlive them and stay unchanged while they are walked.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>

#include "tessaron/manifest/file.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron/util/glob_patterns.hpp"
#include "tessaron_error/failure.hpp"

namespace tessaron::manifest {

// The manifest's user-data patterns, compiled in `file_properties` order from
// the `install_path` of each property whose attributes contain exactly
// "user_data". Throws the pattern error of the first pattern that does not
// compile.
util::GlobPatterns get_user_data_patterns(const Manifest& manifest);

// The (path, File) pairs of `files` that are not user data, in path order,
// computed lazily. The patterns are compiled when the sequence is made; that
// is the only failure, and it comes before anything is yielded. Iterators stay
// valid when the sequence is moved or copied (copies share one walk). The
// first `begin` remembers where the first pair lies, so one sequence is walked
// by one thread at a time.
class FilesExcludingUserData {
 public:
  using Files = std::map<std::string, File>;
  using value_type = Files::value_type;

 private:
  // True for the pairs that are not user data.
  struct NotUserData {
    util::GlobPatterns patterns;
    bool operator()(const value_type& entry) const { return !patterns.is_match(entry.first); }
  };
  using View = std::ranges::filter_view<std::ranges::ref_view<const Files>, NotUserData>;

 public:
  using iterator = std::ranges::iterator_t<View>;

  FilesExcludingUserData(const Files& files, util::GlobPatterns patterns);

  iterator begin() const { return view_->begin(); }
  iterator end() const { return view_->end(); }

 private:
  // On the heap, so that iterators (which point to their view) survive a move;
  // the view remembers where its first match is once it has been asked.
  std::shared_ptr<View> view_;
};

// The paths alone of `FilesExcludingUserData`, in path order.
class RemovablePaths {
  using Keys = std::ranges::elements_view<std::ranges::subrange<FilesExcludingUserData::iterator>, 0>;

 public:
  using iterator = std::ranges::iterator_t<const Keys>;

  explicit RemovablePaths(FilesExcludingUserData files)
      : files_(std::move(files)), keys_(std::ranges::subrange(files_.begin(), files_.end())) {}
  iterator begin() const { return keys_.begin(); }
  iterator end() const { return keys_.end(); }

 private:
  FilesExcludingUserData files_;  // keeps the walk that `keys_` reads alive
  Keys keys_;
};

// The lazy sequence of (path, File) pairs that are not user data, borrowing
// from `manifest`. Throws the pattern error before yielding anything.
FilesExcludingUserData get_files_excluding_user_data_iterator(const Manifest& manifest);

// Copies of exactly the pairs the iterator yields. Throws the pattern error.
std::map<std::string, File> get_files_excluding_user_data(const Manifest& manifest);

// The paths the iterator yields, lazily. Throws the pattern error.
RemovablePaths get_removable_paths_iterator(const Manifest& manifest);

namespace iterate_manifest_files {

// A failure about a directory given for a walk over installed files. Kept for
// callers that walk directories; no operation of this module raises it.
// It has no cause.
class IterateManifestFilesError final : public tessaron_error::Failure {
 public:
  enum class Variant { PathDoesNotExist, PathIsNotDirectory };

  IterateManifestFilesError(Variant variant, std::filesystem::path path)
      : variant_(variant), path_(std::move(path)) {}

  // "The provided path (\"<path>\") does not exist." /
  // "The provided path (\"<path>\") is not a directory."
  std::string display() const override;
  // PathDoesNotExist("<path>") / PathIsNotDirectory("<path>")
  std::string debug() const override;
  std::string_view name() const override {
    return "tessaron::manifest::iterate_manifest_files::IterateManifestFilesError";
  }

  Variant variant() const noexcept { return variant_; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  Variant variant_;
  std::filesystem::path path_;
};

}  // namespace iterate_manifest_files
}  // namespace tessaron::manifest
