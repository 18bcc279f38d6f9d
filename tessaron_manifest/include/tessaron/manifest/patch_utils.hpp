// The work lists of a patch and a repair, the raw chunk index and the
// up-to-date test: the decisions taken before any byte of a patch moves.
//
// User data (see iterate_manifest_files.hpp) is decided by the patterns of the
// target manifest alone. A user-data file that exists under the content
// directory is never patched or repaired, and no user-data file is ever
// removed; a missing one is written like any other. The existence test
// follows symbolic links, and a path that cannot be queried counts as absent
// (so the file is written). It is the only contact with the disk here.
//
// Every map and list is ordered by path, compared byte for byte; the File
// values are the target manifest's.
//
// Names no disk can hold: a file to write whose path has a component longer
// than 255 bytes, or is longer than 4096 bytes in all, is refused here, with
// `FileNameTooLong`, before anything of the patch or repair is recorded or
// written; the file system would refuse it only once files before it had
// been allocated.
//
// Thread rule: plain functions on the caller's thread; the manifests are only
// read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "tessaron/manifest/file.hpp"
#include "tessaron/manifest/manifest.hpp"

namespace tessaron::manifest::patch_utils {

// The longest name (one component of a path) and the longest relative path,
// in bytes, that a file to write may have.
inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::size_t kMaxFilePathBytes = 4096;
// How much of a path a `FileNameTooLong` shows before "...".
inline constexpr std::size_t kShownPathBytes = 300;

// Throws `FileNameTooLong` for the first path of `files` (path order; "/" and
// "\" separate) that holds a component longer than `kMaxFileNameBytes` or is
// longer than `kMaxFilePathBytes`. Its name is the path, cut after
// `kShownPathBytes` (at a whole UTF-8 character) and followed by "..." when
// it is longer.
void check_file_name_lengths(const std::map<std::string, File>& files);

struct FilesToPatchOrRemove {
  // Files to write: added or changed in the new manifest, less user data that
  // exists on disk. The new manifest's File records.
  std::map<std::string, File> files_to_patch;
  // Paths only the old manifest has, less what either manifest marks as user
  // data, in path order.
  std::vector<std::string> paths_to_remove;

  friend bool operator==(const FilesToPatchOrRemove&, const FilesToPatchOrRemove&) = default;
};

// Diffs `old_manifest` against `new_manifest` and turns the diff into work
// lists, logging the diff's counts and the lists' sizes at debug level.
// `content_dir` is the install's "content" directory.
// Throws the user-data pattern error of the new manifest (then of the old
// one); no list is built.
// Throws `FileNameTooLong` (`check_file_name_lengths`) for the files to patch.
FilesToPatchOrRemove compute_files_to_patch_or_remove(const Manifest& old_manifest,
                                                      const Manifest& new_manifest,
                                                      const absolute_path::AbsolutePath& content_dir);

// Every file of `manifest` in path order, less user data that exists under
// `content_dir`. Throws the user-data pattern error, and `FileNameTooLong`
// (`check_file_name_lengths`) for the files to repair. Logs nothing.
std::map<std::string, File> compute_files_to_repair(const Manifest& manifest,
                                                    const absolute_path::AbsolutePath& content_dir);

}  // namespace tessaron::manifest::patch_utils

namespace tessaron::manifest {

// One place where a chunk lies: the file's relative path exactly as the
// manifest names it, joined to no directory (one object shared by every
// location of that file), and the chunk's byte offset in that file.
struct ChunkLocation {
  std::shared_ptr<const std::filesystem::path> path;
  std::uint64_t offset = 0;
};

// Chunk hash -> every place a chunk with that hash lies in the files of one
// manifest, one location per occurrence, in construction order: files in path
// order, then chunks in file order. Every listed hash has at least one place.
//
// A hash map without order, laid out flat: an update indexes the installed
// build (a million chunks and more) before any byte moves, and one small heap
// node per hash and per list made that cost seconds of allocation and page
// faults. Here the whole index is five arrays sized once.
//
// Thread rule: immutable after construction; any number of threads may read
// one index at once. Copies are deep (the path objects are shared).
class RawChunkIndex {
 public:
  // The places of one hash: a view into the index, valid while the index
  // lives and is not moved from. Empty for a hash the index does not hold.
  class Locations {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = ChunkLocation;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = ChunkLocation;

      iterator() = default;
      ChunkLocation operator*() const { return (*locations_)[i_]; }
      iterator& operator++() {
        ++i_;
        return *this;
      }
      iterator operator++(int) {
        iterator before = *this;
        ++i_;
        return before;
      }
      friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }

     private:
      friend class Locations;
      iterator(const Locations* locations, std::size_t i) : locations_(locations), i_(i) {}
      const Locations* locations_ = nullptr;
      std::size_t i_ = 0;
    };

    Locations() = default;
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    // Requires: i < size().
    ChunkLocation operator[](std::size_t i) const { return {path(i), offset(i)}; }
    const std::shared_ptr<const std::filesystem::path>& path(std::size_t i) const;
    std::uint64_t offset(std::size_t i) const;
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, count_); }

   private:
    friend class RawChunkIndex;
    Locations(const RawChunkIndex* index, std::uint32_t first, std::uint32_t count)
        : index_(index), first_(first), count_(count) {}
    const RawChunkIndex* index_ = nullptr;
    std::uint32_t first_ = 0;
    std::uint32_t count_ = 0;
  };

  // The empty index.
  RawChunkIndex() = default;

  // The number of distinct hashes.
  std::size_t size() const noexcept { return keys_.size(); }
  bool empty() const noexcept { return keys_.empty(); }
  bool contains(ChunkHash hash) const noexcept { return find_key(hash) != kNoKey; }
  // The places of `hash`, empty when the index does not hold it.
  Locations find(ChunkHash hash) const noexcept;

  // Every distinct hash, in no defined order.
  std::vector<ChunkHash> hashes() const;

 private:
  friend RawChunkIndex get_raw_chunk_index(const std::map<std::string, File>& files);

  static constexpr std::uint32_t kNoKey = UINT32_MAX;

  // One distinct hash and its run of locations.
  struct Key {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::uint32_t first = 0;  // into offsets_ / file_of_
    std::uint32_t count = 0;
  };

  // The slot that holds the key (low, high), or else the empty slot where it
  // belongs. Requires: slots_ is not empty and has an empty slot.
  std::size_t probe(std::uint64_t low, std::uint64_t high) const noexcept;
  std::uint32_t find_key(ChunkHash hash) const noexcept;

  // Open addressing with linear probing: key index + 1, 0 for an empty slot;
  // a power of two at least twice the number of chunks.
  std::vector<std::uint32_t> slots_;
  std::vector<Key> keys_;                // distinct hashes, in first-seen order
  std::vector<std::uint64_t> offsets_;   // the locations, grouped by key
  std::vector<std::uint32_t> file_of_;   // index into paths_ of each location
  std::vector<std::shared_ptr<const std::filesystem::path>> paths_;  // one per file with chunks
};

// The index of every chunk of `files`. A chunk's offset is the sum of the
// `size` of the chunks before it in its file (`compressed_size` plays no
// part); a chunk of size 0 shares its offset with the next one; a file
// without chunks leaves no trace; duplicates stay, one location each.
// Never throws except std::bad_alloc, and std::length_error for more than
// 4,294,967,294 chunks (a manifest that large cannot be held in memory).
RawChunkIndex get_raw_chunk_index(const std::map<std::string, File>& files);

// True when the two manifests' `ids` hold the same ids with the same
// multiplicities, in any order. Nothing else is compared. Never throws
// except std::bad_alloc.
bool is_up_to_date(const Manifest& a, const Manifest& b);

}  // namespace tessaron::manifest
