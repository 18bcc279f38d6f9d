/*
 * Runs a block server process, signs URLs for it, turns a published build into chunk requests or
 * an index, and writes parcels into pre-sized files that can be compared afterwards. BlockServer
 * learns two ports from a file: one forms the endpoint, the other takes the control calls that set
 * faults and read counters. LayoutSigner and StandInWriter each keep a locked State that the test
 * can share. chunks_of is the common source: index_of builds on its requests, and its file sizes
 * fit what StandInWriter needs.
 */
#include "reader/support/transfer_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include "tessaron/manifest/chunk_hash.hpp"
#include "tessaron_hash/hash_text.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/test_build_layout.hpp"

namespace tessaron_parcel::reader::testing {

namespace {

// application/x-www-form-urlencoded, as the store's URLs are.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // std::isalnum is undefined for negative values other than EOF, and the shift below must stay
    // within kHex, so bytes above 0x7F need the unsigned form.
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: '/' is 0x2F and becomes %2F.
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

types::ChunkHash hash_of(const std::string& text) {
  const auto hash = tessaron::manifest::chunk_hash::parse(text);
  if (!hash) throw std::runtime_error("not a chunk hash: " + text);
  return *hash;
}

}  // namespace

BlockServer::BlockServer(const std::filesystem::path& root, const std::string& secret)
    : port_file_([&] {
        static std::atomic<int> servers{0};
        // The process id separates test programs running at once, and the counter separates
        // servers within one program.
        return root.parent_path() / ("block-server-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(servers++) + ".port");
      }()) {
  std::vector<std::string> argv = {tessaron_testing::kDebianPython3, TESSARON_BLOCK_SERVER, "--root", root.string(),
                                   "--port-file", port_file_.string()};
  if (!secret.empty()) argv.insert(argv.end(), {"--secret", secret});
  // The thread stays inside run while the server lives. It takes argv by copy because the
  // constructor's own vector is gone by then.
  runner_ = std::thread([argv] { (void)tessaron_testing::run(argv, {}, std::chrono::seconds(600)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(port_file_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The destructor does not run when the constructor throws, and destroying a joinable
      // std::thread ends the program, so the thread is let go first.
      runner_.detach();
      throw std::runtime_error("the block server did not start within 20 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The content port comes first in the file, then the control port.
  std::ifstream(port_file_) >> port_ >> control_port_;
}

BlockServer::~BlockServer() {
  try {
    // The quit request must come before the join, since the thread returns only once run does. An
    // exception must not leave the destructor, hence the catch.
    control("/_quit");
  } catch (const std::exception&) {
    // Ended already; its idle limit ends it otherwise.
  }
  runner_.join();
  std::filesystem::remove(port_file_);
}

std::string BlockServer::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string BlockServer::control(const std::string& path) const {
  // With --fail, an HTTP error becomes a failing exit code instead of an error page in the output.
  // curl's own 10 s limit runs out before the 20 s given to output_of.
  return tessaron_testing::output_of(
      {"curl", "--silent", "--show-error", "--fail", "--max-time", "10",
       "http://127.0.0.1:" + std::to_string(control_port_) + path},
      {}, std::chrono::seconds(20));
}

void BlockServer::fault(const std::string& hash, const std::string& kind, int count, const std::string& arg) const {
  // A count of 2 and an arg of 5 end the path in /2/5; an empty arg drops the last segment.
  // Nothing is escaped here, so the parts must already be fit for a URL path.
  control("/_fault/" + hash + "/" + kind + "/" + std::to_string(count) + (arg.empty() ? "" : "/" + arg));
}

std::map<std::string, std::vector<double>> BlockServer::requests() const {
  return nlohmann::json::parse(control("/_requests")).get<std::map<std::string, std::vector<double>>>();
}

void BlockServer::clear_faults() const { control("/_clear"); }

BlockServer::Sent BlockServer::sent() const {
  const nlohmann::json json = nlohmann::json::parse(control("/_sent"));
  return {json.at("bytes").get<std::map<std::string, std::uint64_t>>(), json.at("held").get<int>()};
}

std::string LayoutSigner::sign(const types::ChunkInfoWithParcelIdentifier& chunk) const {
  std::lock_guard lock(state_->mu);
  const tessaron_testing::PublishOptions& build = state_->build;
  // Every URL is signed for the first manifest, whichever chunk is asked for, so build.manifests
  // must not be empty.
  const std::string& manifest_id = build.manifests.front().manifest_id;
  // The same 32-bit value goes into the signature and the query, so the two agree. Times up to
  // 2147483647 fit, which covers the default of 2000000000.
  const auto expires = static_cast<std::int32_t>(state_->expires);
  const std::string signature =
      tessaron_testing::download_signature(state_->secret, build.application_id, build.branch_id, manifest_id, expires);
  return state_->endpoint +
         tessaron_testing::block_url_path(build.application_id, tessaron_hash::hash_text(chunk.get_chunk_hash())) +
         "?user_id=" + form_encode("user 1") + "&expires=" + std::to_string(expires) +
         "&signature=" + form_encode(signature) + "&manifest_id=" + form_encode(manifest_id) +
         "&branch_id=" + form_encode(build.branch_id);
}

bool LayoutSigner::refresh_signatures() {
  std::lock_guard lock(state_->mu);
  const auto now = std::chrono::steady_clock::now();
  // The first call passes whatever the clock says. With an interval of 500 ms, a call 200 ms after
  // an accepted one returns false and leaves last_refresh alone, so refused calls do not prolong
  // the wait.
  if (state_->refresh_attempts != 0 && now - state_->last_refresh < state_->refresh_interval) return false;
  ++state_->refresh_attempts;
  state_->last_refresh = now;
  // A failing refresh still returns true and still starts a new interval; it shows only in expires
  // and refreshes staying the same.
  if (state_->failing_refreshes > 0) {
    --state_->failing_refreshes;  // the old signatures stay
    return true;
  }
  const auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Expiry is Unix time and so comes from the system clock, while the interval uses the steady
  // clock, which clock adjustments do not move.
  state_->expires = (unix_now + state_->lifetime).count();
  ++state_->refreshes;
  return true;
}

BuildChunks chunks_of(const tessaron_testing::PublishedBuild& build) {
  BuildChunks out;
  for (const auto& manifest : build.manifests) {
    for (const auto& file : manifest.files) {
      // Recorded per file rather than per chunk, so a file without chunks still gets created by
      // StandInWriter.
      out.file_sizes[file.path] = file.size;
      const types::SharedPath path = relative_path::make_shared_path(file.path);
      for (const auto& chunk : file.chunks) {
        out.requests.push_back({path, {hash_of(chunk.hash), chunk.offset, chunk.size, chunk.compressed_size, 0}});
      }
    }
  }
  return out;
}

chunk_index::ChunkIndex index_of(const tessaron_testing::PublishedBuild& installed,
                                 const std::filesystem::path& content) {
  MapIndex index;
  for (const ChunkRequest& request : chunks_of(installed).requests) {
    // A hash that occurs several times keeps all its places under one key, in build order.
    index.map[request.info.hash].push_back({request.path, request.info.offset});
  }
  return chunk_index::ChunkIndex::new_from_raw_chunk_index(absolute_path::AbsolutePath::with_path(content),
                                                           std::move(index));
}

StandInWriter::StandInWriter(const std::filesystem::path& dir, const std::map<std::string, std::uint64_t>& sizes)
    : state(std::make_shared<State>()) {
  state->dir = dir;
  for (const auto& [path, size] : sizes) {
    std::filesystem::create_directories((dir / path).parent_path());
    // Old content is dropped and ftruncate fills the file with zero bytes, so a parcel that never
    // arrives leaves zeros for the comparison to find.
    const int fd = ::open((dir / path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot allocate " + path);
    ::close(fd);
  }
}

void StandInWriter::write_parcel(types::DownloadedParcel parcel) const {
  std::lock_guard lock(state->mu);
  const std::filesystem::path file = state->dir / *parcel.relative_path;
  // Without O_CREAT, a parcel for a path the constructor was not given fails instead of making a
  // new file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string());
  const ssize_t n = ::pwrite(fd, parcel.data.data(), parcel.data.size(), static_cast<off_t>(parcel.offset));
  ::close(fd);
  // Also catches the -1 of a failed write. It throws before the parcel is recorded, so parcels
  // lists complete writes only.
  if (n != static_cast<ssize_t>(parcel.data.size())) throw std::runtime_error("short write to " + file.string());
  state->parcels.push_back({parcel.relative_path->string(), parcel.offset, parcel.data.size()});
  state->chunks += parcel.chunks.size();
}

std::string first_difference(const std::filesystem::path& a, const std::filesystem::path& b,
                             const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // cmp exits with 1 for differing bytes and 2 for trouble such as a missing file, so both count
    // as a difference.
    if (tessaron_testing::run({"cmp", "--silent", (a / path).string(), (b / path).string()}).exit_code != 0) {
      return path;
    }
  }
  return "";
}

}  // namespace tessaron_parcel::reader::testing
