#include "tessaron/manifest/patch_utils.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "path_components.hpp"
#include "tessaron/manifest/iterate_manifest_files.hpp"
#include "tessaron/manifest/manifest_diff.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::manifest::patch_utils");

namespace tessaron::manifest {
namespace {

// Whether `relative` names an existing object below `content_dir`, following
// links. Any failure to query counts as absent, so the file gets written.
bool exists_under(const absolute_path::AbsolutePath& content_dir, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return false;
  // Joined as text: a path key that looks absolute must not replace the directory.
  std::string full = content_dir.path().native();
  full += '/';
  full += relative;
  struct stat st {};
  return ::stat(full.c_str(), &st) == 0;
}

// Drops from `files` every entry that is user data and exists on disk.
void drop_existing_user_data(std::map<std::string, File>& files, const util::GlobPatterns& patterns,
                             const absolute_path::AbsolutePath& content_dir) {
  for (auto it = files.begin(); it != files.end();) {
    if (patterns.is_match(it->first) && exists_under(content_dir, it->first)) {
      it = files.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

namespace patch_utils {

void check_file_name_lengths(const std::map<std::string, File>& files) {
  for (const auto& entry : files) {
    const std::string_view path = entry.first;
    const bool too_long =
        path.size() > kMaxFilePathBytes ||
        path_components::find_component(path, [](std::string_view c) { return c.size() > kMaxFileNameBytes; });
    if (!too_long) continue;
    std::string shown(path);
    if (shown.size() > kShownPathBytes) {
      std::size_t cut = kShownPathBytes;
      // Back to the first byte of a character: no half character is shown.
      while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
      shown.resize(cut);
      shown += "...";
    }
    tessaron_error::raise(tessaron_error::TessaronError::FileNameTooLong(std::move(shown)));
  }
}

FilesToPatchOrRemove compute_files_to_patch_or_remove(const Manifest& old_manifest,
                                                      const Manifest& new_manifest,
                                                      const absolute_path::AbsolutePath& content_dir) {
  ManifestDiff diff = ManifestDiff::new_from_manifests(old_manifest, new_manifest);
  TLOG_DEBUG("[compute_files_to_patch_or_remove] diff -> added: {} changed: {} removed: {}",
             diff.files_added.size(), diff.files_changed.size(), diff.files_removed.size());

  const util::GlobPatterns patterns = get_user_data_patterns(new_manifest);

  FilesToPatchOrRemove out;
  // The diff is ours: its map nodes move into the result instead of being copied.
  out.files_to_patch = std::move(diff.files_added);
  out.files_to_patch.merge(diff.files_changed);
  drop_existing_user_data(out.files_to_patch, patterns, content_dir);
  check_file_name_lengths(out.files_to_patch);

  // A path the installed build marks as user data holds what the user made
  // of it (their settings, their saves): it stays even when the new build
  // drops the path and no longer marks it.
  const util::GlobPatterns installed_patterns = get_user_data_patterns(old_manifest);
  out.paths_to_remove.reserve(diff.files_removed.size());
  for (auto& [path, file] : diff.files_removed) {
    if (!patterns.is_match(path) && !installed_patterns.is_match(path)) out.paths_to_remove.push_back(path);
  }

  TLOG_DEBUG(
      "[compute_files_to_patch_or_remove] total files to be patched: {}, total files to be "
      "removed: {}",
      out.files_to_patch.size(), out.paths_to_remove.size());
  return out;
}

std::map<std::string, File> compute_files_to_repair(const Manifest& manifest,
                                                    const absolute_path::AbsolutePath& content_dir) {
  const util::GlobPatterns patterns = get_user_data_patterns(manifest);
  std::map<std::string, File> out;
  for (const auto& entry : manifest.files) {
    if (patterns.is_match(entry.first) && exists_under(content_dir, entry.first)) continue;
    out.emplace_hint(out.end(), entry);
  }
  check_file_name_lengths(out);
  return out;
}

}  // namespace patch_utils

namespace {

// Spreads a chunk hash over the slots. A digest's bits are uniform already,
// but hand-made manifests and fixtures use small structured values; a final
// mix keeps those from clustering.
std::uint64_t slot_hash(std::uint64_t low, std::uint64_t high) noexcept {
  std::uint64_t x = low ^ (high * 0x9E3779B97F4A7C15ULL);
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ULL;
  x ^= x >> 33;
  return x;
}

std::uint64_t low_of(ChunkHash hash) noexcept { return static_cast<std::uint64_t>(hash); }
std::uint64_t high_of(ChunkHash hash) noexcept { return static_cast<std::uint64_t>(hash >> 64); }

}  // namespace

const std::shared_ptr<const std::filesystem::path>& RawChunkIndex::Locations::path(
    std::size_t i) const {
  return index_->paths_[index_->file_of_[first_ + i]];
}

std::uint64_t RawChunkIndex::Locations::offset(std::size_t i) const {
  return index_->offsets_[first_ + i];
}

std::size_t RawChunkIndex::probe(std::uint64_t low, std::uint64_t high) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = slot_hash(low, high) & mask;; s = (s + 1) & mask) {
    const std::uint32_t v = slots_[s];
    if (v == 0) return s;
    const Key& key = keys_[v - 1];
    if (key.low == low && key.high == high) return s;
  }
}

std::uint32_t RawChunkIndex::find_key(ChunkHash hash) const noexcept {
  if (slots_.empty()) return kNoKey;
  const std::uint32_t v = slots_[probe(low_of(hash), high_of(hash))];
  return v == 0 ? kNoKey : v - 1;
}

RawChunkIndex::Locations RawChunkIndex::find(ChunkHash hash) const noexcept {
  const std::uint32_t k = find_key(hash);
  if (k == kNoKey) return Locations();
  return Locations(this, keys_[k].first, keys_[k].count);
}

std::vector<ChunkHash> RawChunkIndex::hashes() const {
  std::vector<ChunkHash> out;
  out.reserve(keys_.size());
  for (const Key& key : keys_) out.push_back((ChunkHash{key.high} << 64) | key.low);
  return out;
}

RawChunkIndex get_raw_chunk_index(const std::map<std::string, File>& files) {
  std::size_t chunk_count = 0;
  std::size_t files_with_chunks = 0;
  for (const auto& entry : files) {
    chunk_count += entry.second.chunks.size();
    if (!entry.second.chunks.empty()) ++files_with_chunks;
  }
  // Key and location numbers are 32-bit to halve the index; slot value 0 and
  // the not-found marker are reserved.
  if (chunk_count >= RawChunkIndex::kNoKey - 1) {
    throw std::length_error("chunk index: too many chunks (" + std::to_string(chunk_count) + ")");
  }

  RawChunkIndex index;
  if (chunk_count == 0) return index;

  // Sized once for the total chunk count, which bounds the distinct hashes: at
  // most half the slots are ever used, and nothing grows during the build.
  std::size_t capacity = 16;
  while (capacity < chunk_count * 2) capacity <<= 1;
  index.slots_.assign(capacity, 0);
  index.keys_.reserve(chunk_count);

  // Pass 1: find or add each chunk's key, count its occurrences and remember
  // which key each chunk has.
  std::vector<std::uint32_t> key_of_chunk(chunk_count);
  std::size_t n = 0;
  for (const auto& entry : files) {
    for (const Chunk& chunk : entry.second.chunks) {
      const std::uint64_t low = low_of(chunk.hash);
      const std::uint64_t high = high_of(chunk.hash);
      std::uint32_t& slot = index.slots_[index.probe(low, high)];
      if (slot == 0) {
        index.keys_.push_back(RawChunkIndex::Key{low, high, 0, 0});
        slot = static_cast<std::uint32_t>(index.keys_.size());
      }
      const std::uint32_t k = slot - 1;
      ++index.keys_[k].count;
      key_of_chunk[n++] = k;
    }
  }

  // Each key's run of locations starts where the previous key's ends.
  std::uint32_t first = 0;
  for (RawChunkIndex::Key& key : index.keys_) {
    key.first = first;
    first += key.count;
    key.count = 0;
  }

  // Pass 2: place every location in its key's run, in construction order. One
  // path object per file, shared by all its locations.
  index.offsets_.resize(chunk_count);
  index.file_of_.resize(chunk_count);
  index.paths_.reserve(files_with_chunks);
  n = 0;
  for (const auto& [path, file] : files) {
    if (file.chunks.empty()) continue;
    const auto file_number = static_cast<std::uint32_t>(index.paths_.size());
    index.paths_.push_back(std::make_shared<const std::filesystem::path>(path));
    std::uint64_t offset = 0;
    for (const Chunk& chunk : file.chunks) {
      RawChunkIndex::Key& key = index.keys_[key_of_chunk[n++]];
      const std::uint32_t at = key.first + key.count++;
      index.offsets_[at] = offset;
      index.file_of_[at] = file_number;
      offset += chunk.size;
    }
  }
  return index;
}

bool is_up_to_date(const Manifest& a, const Manifest& b) {
  if (a.ids.size() != b.ids.size()) return false;
  std::vector<std::string> left = a.ids;
  std::vector<std::string> right = b.ids;
  std::sort(left.begin(), left.end());
  std::sort(right.begin(), right.end());
  return left == right;
}

}  // namespace tessaron::manifest
