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

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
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
// is the only failure, and it comes before anything is yielded.
class FilesExcludingUserData {
 public:
  using Files = std::map<std::string, File>;
  using value_type = Files::value_type;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Files::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    iterator() = default;
    reference operator*() const { return *it_; }
    pointer operator->() const { return &*it_; }
    iterator& operator++() {
      ++it_;
      skip_user_data();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.it_ == b.it_; }

   private:
    friend class FilesExcludingUserData;
    iterator(Files::const_iterator it, Files::const_iterator end,
             const util::GlobPatterns* patterns)
        : it_(it), end_(end), patterns_(patterns) {
      skip_user_data();
    }
    void skip_user_data();

    Files::const_iterator it_{};
    Files::const_iterator end_{};
    const util::GlobPatterns* patterns_ = nullptr;
  };

  FilesExcludingUserData(const Files& files, util::GlobPatterns patterns);

  iterator begin() const { return iterator(files_->begin(), files_->end(), patterns_.get()); }
  iterator end() const { return iterator(files_->end(), files_->end(), patterns_.get()); }

 private:
  const Files* files_;
  // Shared so that iterators stay valid when the sequence object is moved.
  std::shared_ptr<const util::GlobPatterns> patterns_;
};

// The paths alone of `FilesExcludingUserData`, in path order.
class RemovablePaths {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;

    iterator() = default;
    explicit iterator(FilesExcludingUserData::iterator it) : it_(it) {}
    reference operator*() const { return it_->first; }
    pointer operator->() const { return &it_->first; }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.it_ == b.it_; }

   private:
    FilesExcludingUserData::iterator it_;
  };

  explicit RemovablePaths(FilesExcludingUserData files) : files_(std::move(files)) {}
  iterator begin() const { return iterator(files_.begin()); }
  iterator end() const { return iterator(files_.end()); }

 private:
  FilesExcludingUserData files_;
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
