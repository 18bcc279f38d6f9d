// What the transfer benchmarks share: a work directory removed with its
// content, the chunk requests of a build published as the store publishes
// builds (tessaron_testing/test_build.hpp), and a signer for a content server
// that checks no signature (nginx, the shared-line server).
//
// Thread rule: plain values and a signer that keeps no state; the signer may
// be called from any thread.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tessaron_hash/hash_text.hpp"
#include "tessaron_parcel/relative_path.hpp"
#include "tessaron_parcel/traits.hpp"
#include "tessaron_parcel/types.hpp"
#include "tessaron_testing/test_build.hpp"

namespace tessaron_parcel::bench {

// A new directory "PREFIX-XXXXXX" under `parent`, removed with everything in
// it when the object goes. Throws std::runtime_error when it cannot be made.
class WorkDir {
 public:
  WorkDir(const std::filesystem::path& parent, const std::string& prefix) {
    std::string pattern = (parent / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory under " + parent.string());
    path_ = pattern;
  }
  ~WorkDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One chunk of one file, as the reader plans parcels from it.
struct ChunkRequest {
  types::SharedPath path;
  types::ChunkInfo info;
  const types::SharedPath& get_relative_path() const { return path; }
  explicit operator types::ChunkInfo() const { return info; }
};

// A published chunk hash (32 upper-case hex digits) as a number.
inline types::ChunkHash parse_hash(const std::string& text) {
  types::ChunkHash hash = 0;
  for (const char c : text) hash = (hash << 4) | static_cast<unsigned>(c <= '9' ? c - '0' : c - 'A' + 10);
  return hash;
}

// The request of one published chunk of the file at `path`.
inline ChunkRequest chunk_request(const types::SharedPath& path, const tessaron_testing::PublishedChunk& chunk) {
  return {path, {parse_hash(chunk.hash), chunk.offset, chunk.size, chunk.compressed_size, 0}};
}

// Signs every chunk with the same fixed query, at `endpoint` + the block's path.
class FixedQuerySigner final : public traits::ChunkRequestSigner {
 public:
  FixedQuerySigner(std::string endpoint, std::string application_id)
      : endpoint_(std::move(endpoint)), application_id_(std::move(application_id)) {}
  std::string sign(const types::ChunkInfoWithParcelIdentifier& chunk) const override {
    return endpoint_ +
           tessaron_testing::block_url_path(application_id_, tessaron_hash::hash_text(chunk.get_chunk_hash())) +
           "?user_id=1&expires=2000000000&signature=c2lnbmF0dXJl&manifest_id=1&branch_id=1";
  }

 private:
  std::string endpoint_;
  std::string application_id_;
};

}  // namespace tessaron_parcel::bench
