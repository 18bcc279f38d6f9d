// What the parcel reader's end-to-end tests run against: a published test
// build served by the scripted content server (block_server.py), a signer
// that signs its URLs the way the store does, the chunk requests of a build,
// and a stand-in for the parcel writer that writes parcels into
// pre-allocated files.
//
// Thread rule: the signer runs on the reader thread; the stand-in writer on
// the reader thread while the test reads it (it locks); the rest on the
// test's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessaron_parcel/reader/chunk_index.hpp"
#include "tessaron_parcel/traits.hpp"
#include "tessaron_testing/test_build.hpp"

namespace tessaron_parcel::reader::testing {

// A raw chunk index written out by hand (the manifest model's is one of
// these too): hash -> places, in the order given.
struct IndexPlace {
  types::SharedPath path;
  std::uint64_t offset;
};
struct MapIndex {
  std::map<types::ChunkHash, std::vector<IndexPlace>> map;
  std::size_t size() const { return map.size(); }
  std::vector<IndexPlace> find(types::ChunkHash hash) const {
    const auto it = map.find(hash);
    return it == map.end() ? std::vector<IndexPlace>{} : it->second;
  }
};

// The content server as a child process (Debian's python3) run by a thread
// of this object; it ends when this object goes, or by itself after two
// idle minutes.
class BlockServer {
 public:
  // Serves `root`; with a `secret`, refuses (403) requests whose signature
  // is wrong or expired.
  // Throws std::runtime_error when the server does not start within 20 s.
  explicit BlockServer(const std::filesystem::path& root, const std::string& secret = "");
  ~BlockServer();
  BlockServer(const BlockServer&) = delete;
  BlockServer& operator=(const BlockServer&) = delete;

  // "http://127.0.0.1:PORT".
  std::string endpoint() const;
  // The next `count` requests of the block `hash` (-1: all) get `kind`
  // (see block_server.py).
  void fault(const std::string& hash, const std::string& kind, int count, const std::string& arg = "") const;
  // Drops every fault not used up yet.
  void clear_faults() const;
  // Monotonic seconds of each request, per block hash.
  std::map<std::string, std::vector<double>> requests() const;
  // Block body bytes sent, per block hash, and the answers holding their
  // connection now (stall, halfstall).
  struct Sent {
    std::map<std::string, std::uint64_t> bytes;
    int held = 0;
  };
  Sent sent() const;

 private:
  std::string control(const std::string& path) const;
  std::filesystem::path port_file_;
  std::thread runner_;
  int port_ = 0;
  int control_port_ = 0;
};

// Signs chunk URLs as the store's signatures do for the test build's
// layout: ENDPOINT/apps/APP/blocks/HASH?user_id=...&expires=...&signature=...
// &manifest_id=...&branch_id=..., the signature over `expires`. A refresh
// makes signatures that last `lifetime` from then, at most once per
// `refresh_interval`, and keeps the old ones when it is told to fail.
class LayoutSigner final : public traits::ChunkRequestSigner {
 public:
  struct State {
    std::mutex mu;
    std::string endpoint;
    std::string secret = "tessaron-test-build-secret";
    tessaron_testing::PublishOptions build;
    std::int64_t expires = 2'000'000'000;
    std::chrono::seconds lifetime{3600};
    std::chrono::milliseconds refresh_interval{0};
    std::chrono::steady_clock::time_point last_refresh{};
    std::size_t refresh_attempts = 0;
    std::size_t refreshes = 0;
    int failing_refreshes = 0;  // the next ones fail
  };
  explicit LayoutSigner(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::string sign(const types::ChunkInfoWithParcelIdentifier& chunk) const override;
  bool refresh_signatures() override;

 private:
  std::shared_ptr<State> state_;
};

// One chunk to place, as the patch plans it.
struct ChunkRequest {
  types::SharedPath path;
  types::ChunkInfo info;
  const types::SharedPath& get_relative_path() const { return path; }
  explicit operator types::ChunkInfo() const { return info; }
};

// A published build's files and chunks.
struct BuildChunks {
  std::vector<ChunkRequest> requests;  // every chunk of every file
  std::map<std::string, std::uint64_t> file_sizes;
  std::size_t chunks() const { return requests.size(); }
};
BuildChunks chunks_of(const tessaron_testing::PublishedBuild& build);

// The chunk index of an installed build under `content`.
chunk_index::ChunkIndex index_of(const tessaron_testing::PublishedBuild& installed,
                                 const std::filesystem::path& content);

// Writes parcels into files of their final size under `dir`, as the parcel
// writer does, and remembers the order they came in.
class StandInWriter {
 public:
  struct State {
    std::mutex mu;
    std::filesystem::path dir;
    struct Written {
      std::string path;
      std::uint64_t offset;
      std::uint64_t size;
    };
    std::vector<Written> parcels;  // in arrival order
    std::uint64_t chunks = 0;
  };
  // Creates every file of `sizes` under `dir` at its size.
  StandInWriter(const std::filesystem::path& dir, const std::map<std::string, std::uint64_t>& sizes);
  void write_parcel(types::DownloadedParcel parcel) const;
  std::shared_ptr<State> state;
};

// The first path under `a` whose bytes differ from the same path under `b`
// (`cmp` decides), or "" when every file of `paths` is the same.
std::string first_difference(const std::filesystem::path& a, const std::filesystem::path& b,
                             const std::vector<std::string>& paths);

}  // namespace tessaron_parcel::reader::testing
