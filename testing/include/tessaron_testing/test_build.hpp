// Publishing a directory tree as a test build, the way the store publishes
// builds: the chunk blocks, the manifests and the store's answers, laid out
// for a static web server and a scripted store (test_build_layout.hpp says
// where each lands and at which URL it is served).
//
// - Each regular file of the tree is cut into chunks of `chunk_size` bytes
//   from offset 0 (the last chunk shorter; an empty file has no chunks). A
//   chunk's hash is the 16-byte BLAKE2b of its bytes; its block is one zstd
//   frame of those bytes (level `zstd_level`, content size in the header, no
//   checksum). Blocks are content-addressed and shared by every build of an
//   application: a block already in place is kept, and its size is the
//   chunk's compressed size.
// - Each manifest part becomes one manifest, in compact JSON with every key
//   in the engine's declaration order: "version" 1, "priority", "size" (sum
//   of its file sizes), "ids" [manifest id], "files" (relative path with "/"
//   -> {"mtime" ns, "size", "read_only", "chunks": [{"hash", "size",
//   "compressed_size"}]}, ascending byte order), empty "registry_keys",
//   "redistributable_label_ids", "launch_commands", "launch_options" and
//   "post_install_scripts", "file_properties" (one {"install_path": pattern,
//   "attributes": ["user_data"]} per user-data pattern), "storage" null,
//   "should_patch" true, "build_id".
// - The build record lists the manifests in part order, status "READY",
//   each with its label, `platform` and `locale`; it becomes the branch's
//   live build when `live` is set.
// - `read_only` is the tree file's lack of an owner write bit; `mtime` its
//   modification time in nanoseconds.
//
// Everything written is a function of the tree (bytes, names, modes, times)
// and the options, never of the thread count or the clock: publishing the
// same tree twice gives the same files. Each file is replaced through a
// temporary and a rename, so a server reading OUT while a build is published
// sees whole files only.
//
// Thread rule: `publish_build` runs worker threads of its own and joins them
// before it returns; publishing into one OUT from two threads at once is
// safe for blocks, not for two builds of one branch's live record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tessaron_testing/test_build_content.hpp"
#include "tessaron_testing/test_build_layout.hpp"

namespace tessaron_testing {

inline constexpr std::uint64_t kDefaultChunkSize = 1024 * 1024;

// One manifest of a build, and the files it takes.
struct ManifestPart {
  std::string manifest_id;
  std::string label_id;
  std::string label_name;
  std::uint64_t priority = 0;
  // Relative path prefixes ("bin/" or "data/pak00.pak"); a file goes to the
  // first part with a prefix it starts with, else to the first part without
  // prefixes. Every file must find a part.
  std::vector<std::string> prefixes;
};

struct PublishOptions {
  std::string application_id = "100000000000000001";
  std::string branch_id = "200000000000000001";
  std::string branch_name = "main";
  std::string build_id = "300000000000000001";
  std::vector<ManifestPart> manifests = {{"400000000000000001", "500000000000000001", "game", 0, {}}};
  std::uint64_t chunk_size = kDefaultChunkSize;  // 1 byte to 1 GiB
  int zstd_level = 1;
  unsigned threads = 0;  // 0: one per processor this process may run on
  std::vector<std::string> user_data_patterns = {std::string(kUserDataPattern)};
  std::string platform = "win64";
  std::string locale = "en-US";
  std::string version = "1.0.0";
  std::string created_at = "2024-01-01T00:00:00Z";
  std::int32_t expires = 2'000'000'000;  // 2033-05-18
  std::string signing_secret = std::string(kTestSigningSecret);
  std::string content_endpoint = std::string(kContentEndpointPlaceholder);
  bool live = true;
};

// The options of release `n` (1, 2, ...) of the default application and
// branch: build id 300000000000000000 + n, manifest id 400000000000000000 + n
// under the same label, version "1.0.n". Releases of one tree's versions
// published with these ids share one OUT and one label.
PublishOptions release_options(unsigned n);

struct PublishedChunk {
  std::string hash;  // 32 upper-case hex digits
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
};

struct PublishedFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  bool read_only = false;
  std::vector<PublishedChunk> chunks;
};

struct PublishedManifest {
  std::string id;
  std::string label_id;
  std::string label_name;
  std::vector<PublishedFile> files;  // ascending byte order of path
  std::uint64_t size = 0;             // sum of file sizes
  std::uint64_t compressed_size = 0;  // sum of chunk compressed sizes
  std::uint64_t chunks = 0;
  std::filesystem::path file;         // the MANIFEST under OUT/content
};

struct PublishedBuild {
  std::string application_id;
  std::string branch_id;
  std::string build_id;
  std::vector<PublishedManifest> manifests;  // in part order
  std::uint64_t files = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t chunks = 0;         // chunk entries, repeats included
  std::uint64_t unique_chunks = 0;  // distinct hashes
  std::uint64_t blocks_written = 0;       // blocks this publish added to OUT
  std::uint64_t block_bytes_written = 0;
  std::filesystem::path content_root;  // OUT/content
  std::filesystem::path store_root;    // OUT/store
};

// Publishes the tree under `tree` into `out` (created when missing).
// Throws std::invalid_argument for bad options (an id that `check_id`
// refuses, a build id "live", no or repeated manifest ids, a chunk size or
// level out of range) before anything is written; std::runtime_error or
// std::system_error naming the path for a tree that cannot be read, holds
// anything but directories and regular files, has a name that is not UTF-8,
// a file that no part takes, or a file that changes while it is read.
// A failure leaves the build unpublished: its manifests and store records are
// written only after every block is in place (blocks already written stay,
// harmless and reused).
PublishedBuild publish_build(const std::filesystem::path& tree, const std::filesystem::path& out,
                             const PublishOptions& options = {});

}  // namespace tessaron_testing
