// tessaron_fake_store_throughput: how fast the fake store hands out the blocks
// of a published build, as a transfer test would fetch them.
//
// Publishes a seeded tree of SIZE (1 MiB chunks), then for each content
// server (the scripted store itself, and nginx when installed) fetches every
// block once with curl in parallel (8 transfers, kept-alive connections:
// libcurl's multi interface, as the engine's download client uses it) and
// prints the rate of block bytes against the floor the transfer tests need,
// with the ratio. nginx's rate, measured in the same run, is the reference of
// what a real web server does on this machine at that moment.
//
// Usage: tessaron_fake_store_throughput [SIZE_MIB] [ROUNDS]   (default 512, 3)
// Exit status 0 when every run fetched every block, 1 otherwise. CI runs it
// at a small size so that it keeps working; the figures come from big runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tessaron_testing/fake_store.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/nginx.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "tessaron_testing/test_build.hpp"
#include "tessaron_testing/test_build_store.hpp"

namespace {

using namespace tessaron_testing;

// The rate the transfer tests need of their content server: "hundreds of
// MB/s on loopback".
constexpr double kFloorMBps = 200.0;

// Seconds to fetch every block of `build` from the content server that `store`
// signs for; -1 when curl failed.
double fetch_all(FakeStore& store, const PublishedBuild& build, const std::filesystem::path& work) {
  const std::map<std::string, ContentAccess> access = request_content_access(store, build);
  std::string config;
  std::set<std::string> seen;
  for (const PublishedManifest& m : build.manifests) {
    const ContentAccess& a = access.at(m.id);
    for (const PublishedFile& f : m.files) {
      for (const PublishedChunk& c : f.chunks) {
        if (!seen.insert(c.hash).second) continue;
        config += "url = \"" + a.endpoint + block_url_path(build.application_id, c.hash) + a.query +
                  "\"\noutput = \"/dev/null\"\n";
      }
    }
  }
  write_file(work / "curl.conf", config);
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = run({"curl", "--silent", "--show-error", "--fail", "--parallel", "--parallel-max", "8",
                           "--config", (work / "curl.conf").string()},
                          {}, std::chrono::seconds(600));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (r.exit_code != 0) {
    std::fprintf(stderr, "curl failed (%d): %s\n", r.exit_code, r.err.c_str());
    return -1;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (size_mib == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [SIZE_MIB] [ROUNDS]\n", argv[0]);
    return 2;
  }
  try {
    const TempDir work("tessaron-store-throughput");
    write_tree(plan_tree(42, size_mib << 20), work / "tree");
    const PublishedBuild build = publish_build(work / "tree", work / "out", release_options(1));
    const double mb = static_cast<double>(build.compressed_size) / 1e6;
    std::printf("build: %llu files, %llu unique blocks, %.1f MB of blocks\n",
                static_cast<unsigned long long>(build.files), static_cast<unsigned long long>(build.unique_chunks),
                mb);
    struct Server {
      const char* name;
      bool nginx;
    };
    std::vector<Server> servers = {{"fake store", false}};
    if (NginxServer::available()) servers.push_back({"nginx", true});
    bool ok = true;
    for (const Server& server : servers) {
      StoreOptions options;
      options.content_from_nginx = server.nginx;
      FakeStore store(work / "out", options);
      double best = 0;
      for (int round = 0; round < rounds; ++round) {
        const double seconds = fetch_all(store, build, work.path());
        if (seconds < 0) {
          ok = false;
          break;
        }
        best = std::max(best, mb / seconds);
      }
      std::printf("%-10s best of %d: %8.1f MB/s   floor %.0f MB/s   ratio %.2f\n", server.name, rounds, best,
                  kFloorMBps, best / kFloorMBps);
    }
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
