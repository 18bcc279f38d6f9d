// The fake store serving published test builds, judged with independent
// tools: curl fetches (libcurl's own client), zstd decodes the blocks, b2sum
// hashes them, Python's json reads the answers.
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tessaron_testing/fake_store.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/nginx.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/sizes.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "tessaron_testing/test_build.hpp"
#include "tessaron_testing/test_build_store.hpp"

namespace tessaron_testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;

// The live build is looked up per platform, so a live request has to name one the build was
// published for; another gets 404.
constexpr const char* kPlatform = "win64";

// What curl saw of one request. status stays 0 when no response line arrived, and body may hold
// only part of an answer, so a failed transfer is judged by all three fields together.
struct Fetched {
  int exit_code = -1;
  int status = 0;
  std::string body;
};

// One curl request; the status comes from its --write-out.
Fetched fetch(const std::string& url, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {"curl", "--silent", "--max-time", "10", "--write-out", "\n%{http_code}"};
  // Callers' options follow the defaults, so a second --max-time replaces the 10 seconds.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  const RunResult r = run(argv);
  // The last newline is the one from --write-out, whatever the body holds: "a\nb\n200" splits into
  // body "a\nb" and status 200. curl prints the code after a failed transfer too, as 000 if there
  // was no response, which stoi reads as 0.
  const std::size_t cut = r.out.rfind('\n');
  return {r.exit_code, std::stoi(r.out.substr(cut + 1)), r.out.substr(0, cut)};
}

// A tree of `count` small files of one to twenty KiB, each its own stream.
TreePlan small_files(std::size_t count) {
  TreePlan plan;
  plan.seed = 5;
  for (std::size_t i = 0; i < count; ++i) {
    PlannedFile f;
    // Fifty files to a directory: 300 files fill files/0 to files/5. File 51 becomes
    // "files/1/f1051.dat".
    f.path = "files/" + std::to_string(i / 50) + "/f" + std::to_string(1000 + i) + ".dat";
    // Every third file is Media. Taking off i % 7 keeps most sizes from being whole KiB: i = 0
    // gives 1024 bytes, i = 20 gives 1018 and i = 119 the full 20480.
    f.extents = {Extent{i, i % 3 == 0 ? ContentKind::Media : ContentKind::Text, 0, (1 + i % 20) * KiB - i % 7}};
    f.mtime_ns = 1'700'000'000'000'000'000 + i;
    plan.files.push_back(std::move(f));
  }
  // Path order differs from the order of creation once there are over 500 files, since "files/10"
  // sorts before "files/2".
  std::sort(plan.files.begin(), plan.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return plan;
}

TEST(PublishedStoreTest, ServesABuildOfHundredsOfFilesEndToEnd) {
  const TempDir dir;
  write_tree(small_files(300), dir / "tree");
  PublishOptions options;
  // Below the size of the largest files, which reach 20 KiB, so that some do not fit in one chunk
  // of this size.
  options.chunk_size = 16 * KiB;
  const PublishedBuild build = publish_build(dir / "tree", dir / "out", options);
  FakeStore store(dir / "out");

  // The build, also as the live build of the branch for its platform only.
  const std::string record = read_file(build_file(dir / "out", build.application_id, build.branch_id, build.build_id));
  const Fetched got = fetch(store.url() + build_url_path(build.application_id, build.branch_id, build.build_id));
  EXPECT_EQ(got.status, 200);
  // The store must hand out the published record byte for byte, not a re-serialised copy of it.
  EXPECT_EQ(got.body, record);
  const std::string live = store.url() + live_build_url_path(build.application_id, build.branch_id);
  EXPECT_EQ(fetch(live + "?platform=win64&locale=en-US").body, record);
  EXPECT_EQ(fetch(live + "?platform=mac&locale=en-US").status, 404);
  EXPECT_EQ(fetch(store.url() + build_url_path(build.application_id, build.branch_id, "999")).status, 404);

  // Signatures name the store as the content server; the manifest comes as
  // the plain JSON published.
  const auto access = request_content_access(store, build);
  ASSERT_EQ(access.size(), 1u);
  const std::string manifest_id = build.manifests[0].id;
  EXPECT_EQ(access.at(manifest_id).endpoint, store.content_url());
  EXPECT_EQ(store.content_url(), store.url());
  // This one query opens the manifest and, further down, each of its blocks.
  const std::string query = access.at(manifest_id).query;
  const Fetched manifest =
      fetch(store.url() + manifest_url_path(build.application_id, build.build_id, manifest_id) + query);
  ASSERT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.body, read_file(build.manifests[0].file));

  // Every block of the manifest, fetched in one parallel curl run.
  const Json files = Json::parse(manifest.body)["files"];
  // Files may share a chunk; the set asks for each hash once, which the request counts at the end
  // depend on.
  std::set<std::string> hashes;
  for (const auto& [path, file] : files.items()) {
    for (const Json& c : file["chunks"]) hashes.insert(c["hash"].get<std::string>());
  }
  EXPECT_EQ(files.size(), 300u);
  // The files have different content, so each is expected to bring at least one hash of its own.
  ASSERT_GE(hashes.size(), 300u);
  fs::create_directories(dir / "blocks");
  std::string config;
  for (const std::string& hash : hashes) {
    config += "url = \"" + store.content_url() + block_url_path(build.application_id, hash) + query + "\"\n";
    // In a curl config an output belongs to the url before it. zstd strips the .zst suffix when it
    // decompresses, which leaves a file named by the bare hash.
    config += "output = \"" + (dir / "blocks" / (hash + ".zst")).string() + "\"\n";
  }
  write_file(dir / "curl.conf", config);
  const RunResult curl = run({"curl", "--silent", "--show-error", "--fail", "--parallel", "--parallel-max", "8",
                              "--max-time", "30", "--config", (dir / "curl.conf").string()});
  ASSERT_EQ(curl.exit_code, 0) << curl.err;
  // A hash names the uncompressed bytes, so the blocks are decoded before b2sum sees them; --rm
  // leaves just the decoded files.
  output_of({"zstd", "--quiet", "--decompress", "--rm", "-r", (dir / "blocks").string()});
  std::vector<std::string> b2sum = {"b2sum", "-l", "128"};
  for (const std::string& hash : hashes) b2sum.push_back((dir / "blocks" / hash).string());
  std::istringstream sums(output_of(b2sum));
  std::size_t checked = 0;
  // b2sum prints a digest and a path per line. Reading them as words works while the path holds no
  // spaces. The count is compared below, so that empty output cannot pass as success.
  for (std::string digest, path; sums >> digest >> path; ++checked) {
    std::string upper = digest;
    // b2sum prints lower-case digits, while block names are upper case.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(fs::path(path).filename().string(), upper);
  }
  EXPECT_EQ(checked, hashes.size());

  // Counted per path, prefixes too.
  const std::string blocks = "/apps/" + build.application_id + "/blocks/*";
  // A trailing * matches any path with that prefix. Each hash was fetched once, so the number of
  // requests equals the number of hashes.
  EXPECT_EQ(store.count("GET", blocks), hashes.size());
  EXPECT_EQ(store.count("*", blocks), hashes.size());
  EXPECT_EQ(store.count("POST", blocks), 0u);
  EXPECT_EQ(store.count("GET", manifest_url_path(build.application_id, build.build_id, manifest_id)), 1u);
  const auto counts = store.counts();
  // The keys are the method, a space and the path without its query, which is why this request is
  // found although its URL had one.
  EXPECT_EQ(counts.at("POST " + signatures_url_path(build.application_id)), 1u);
  EXPECT_EQ(counts.at("GET " + block_url_path(build.application_id, *hashes.begin())), 1u);
}

// Publishes one small build with two manifests for the whole suite. Each test starts its own
// server over that output, so injected faults, a moved clock and request counts do not reach the
// next test; the published files are shared and must stay unchanged.
class SignedContentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    write_tree(small_files(20), *dir_ / "tree");
    PublishOptions two = release_options(1);
    two.chunk_size = 64 * KiB;
    // A second manifest makes it possible to present a signature that is valid, but for something
    // else.
    two.manifests.push_back({"400000000000000009", "500000000000000009", "extra", 1, {"files/0/f1001"}});
    build_ = new PublishedBuild(publish_build(*dir_ / "tree", *dir_ / "out", two));
  }
  static void TearDownTestSuite() {
    delete build_;
    delete dir_;
  }

  std::string manifest_url(const FakeStore& store, const std::string& manifest_id) const {
    return store.url() + manifest_url_path(build_->application_id, build_->build_id, manifest_id);
  }
  // The first chunk of the first manifest, without a query: callers append the signature they want
  // to try.
  std::string block_url(const FakeStore& store) const {
    return store.url() + block_url_path(build_->application_id, build_->manifests[0].files[0].chunks[0].hash);
  }

  static TempDir* dir_;
  static PublishedBuild* build_;
};
TempDir* SignedContentTest::dir_ = nullptr;
PublishedBuild* SignedContentTest::build_ = nullptr;

TEST_F(SignedContentTest, OnlyAValidUnexpiredSignatureOfTheManifestOpensIt) {
  StoreOptions options;
  // With a lifetime the store issues signatures that expire relative to its own clock. Without one
  // it hands out those made at publishing, as the next test relies on.
  options.signature_lifetime = std::chrono::seconds(60);
  FakeStore store(*dir_ / "out", options);
  const auto access = request_content_access(store, *build_);
  ASSERT_EQ(access.size(), 2u);
  const std::string first = build_->manifests[0].id;
  const std::string second = build_->manifests[1].id;
  const ContentAccess& signature = access.at(first);
  const std::string query = signature.query;
  std::string wrong = signature.signature;
  // Changes the first character whatever it was and keeps the length and alphabet, so the refusal
  // must come from comparing the value, not from a malformed text.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    std::string url;
    int status;
    std::string says;
  };
  // Each refused row departs from a working request in one respect. A manifest's path names its
  // id, so the first manifest's query cannot open the second. A block's path names no manifest, so
  // there the signature itself decides; the branch is part of the signed message, and changing it
  // alone makes the signature wrong. With a valid query an unknown hash gives 404, not 403.
  const std::vector<Case> cases = {
      {"valid manifest", manifest_url(store, first) + query, 200, ""},
      {"valid block", block_url(store) + query, 200, ""},
      {"another manifest's signature", manifest_url(store, second) + query, 403, "does not open manifest"},
      {"wrong signature", block_url(store) + signed_query("7", signature.expires, wrong, first, build_->branch_id),
       403, "wrong signature"},
      {"another branch", block_url(store) + signed_query("7", signature.expires, signature.signature, first, "1"),
       403, "wrong signature"},
      {"unsigned", block_url(store) + "?user_id=7", 403, "missing expires, signature, manifest_id, branch_id"},
      {"missing block", store.url() + block_url_path(build_->application_id, std::string(32, '0')) + query, 404,
       ""},
  };
  for (const Case& c : cases) {
    const Fetched f = fetch(c.url);
    EXPECT_EQ(f.status, c.status) << c.name << ": " << f.body;
    // An empty `says` leaves the body unchecked, as in the rows that succeed.
    if (!c.says.empty()) {
      EXPECT_THAT(f.body, HasSubstr(c.says)) << c.name;
    }
  }

  // Issued with a lifetime: past it the signature no longer opens anything,
  // and a new one does.
  store.advance_clock(std::chrono::seconds(61));
  const Fetched expired = fetch(block_url(store) + query);
  EXPECT_EQ(expired.status, 403);
  EXPECT_THAT(expired.body, HasSubstr("expired at " + std::to_string(signature.expires)));
  const ContentAccess renewed = request_content_access(store, *build_).at(first);
  // The clock moved 61 seconds and the lifetime is unchanged, so the expiry moves by at least as
  // much; real time spent in between may add to it.
  EXPECT_GE(renewed.expires, signature.expires + 61);
  EXPECT_EQ(fetch(block_url(store) + renewed.query).status, 200);
}

TEST_F(SignedContentTest, PublishedSignaturesExpireWhenTheirTimeComes) {
  FakeStore store(*dir_ / "out");
  const ContentAccess signature = request_content_access(store, *build_).at(build_->manifests[0].id);
  // The default options set no lifetime, so the expiry chosen at publishing comes back unchanged.
  EXPECT_EQ(signature.expires, PublishOptions{}.expires);
  const std::string url = block_url(store) + signature.query;
  EXPECT_EQ(fetch(url).status, 200);
  // Moves the store to ten seconds past the expiry, wherever the real clock stands: with an expiry
  // of 1000 and a present time of 400 the step is 610, which lands on 1010.
  store.advance_clock(std::chrono::seconds(PublishOptions{}.expires) -
                      std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()) +
                      std::chrono::seconds(10));
  EXPECT_EQ(fetch(url).status, 403);
  // Signatures asked for a label of no manifest of the build: none.
  const Fetched none = fetch(store.url() + signatures_url_path(build_->application_id) + "?branch_id=" +
                                 build_->branch_id + "&build_id=" + build_->build_id,
                             {"--data-binary", R"({"manifest_label_ids":["1"]})"});
  EXPECT_EQ(none.body, "{}");
  const Fetched unknown = fetch(store.url() + signatures_url_path(build_->application_id) + "?branch_id=" +
                                    build_->branch_id + "&build_id=1",
                                {"--data-binary", R"({"manifest_label_ids":["1"]})"});
  // An unknown build is an error with a code in its body, whereas an unknown label of a known
  // build merely leaves the answer empty.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_THAT(unknown.body, HasSubstr("\"code\": 10000"));
}

TEST_F(SignedContentTest, FaultsChangeTheNextAnswersOfAPath) {
  FakeStore store(*dir_ / "out");
  const std::string first = build_->manifests[0].id;
  const std::string query = request_content_access(store, *build_).at(first).query;
  // The largest block, so that a slow body outlasts a short time limit.
  const PublishedChunk* largest = &build_->manifests[0].files[0].chunks[0];
  for (const PublishedFile& f : build_->manifests[0].files) {
    for (const PublishedChunk& c : f.chunks) {
      if (c.compressed_size > largest->compressed_size) largest = &c;
    }
  }
  const std::string path = block_url_path(build_->application_id, largest->hash);
  const std::string url = store.url() + path + query;
  const std::string block = read_file(block_file(*dir_ / "out", build_->application_id, largest->hash));
  // The rows below cut the body at 100 bytes, shorten it by 10 and expect the slow one to be
  // unfinished after half a second; a tiny block would make them meaningless.
  ASSERT_GT(block.size(), 4000u);

  struct Case {
    std::string name;
    Fault fault;
    std::vector<std::string> curl_options;
    int exit_code;
    int status;
    std::string body;  // what arrives
  };
  std::string corrupted = block;
  // Inverts the eight bits of the middle byte, 0x28 becoming 0xD7, and leaves the length alone:
  // the exact damage expected of Fault::corrupt.
  corrupted[block.size() / 2] = static_cast<char>(~corrupted[block.size() / 2]);
  // curl exits with 52 for an empty reply, 18 for a body shorter than announced and 28 for a
  // timeout. An HTTP error status exits with 0, because fetch does not pass --fail. A length 10
  // too long delivers the whole block and then 18, as curl still waits for more; 10 too short ends
  // cleanly with the last 10 bytes missing, so only the content shows it. Stalled and slow answers
  // still report 200, since their headers arrived in time.
  const std::vector<Case> cases = {
      {"status", Fault::status(path, 503), {}, 0, 503, ""},
      {"prefix status", Fault::status("/apps/*", 429), {}, 0, 429, ""},
      {"drop", Fault::drop(path), {}, 52, 0, ""},
      {"truncate", Fault::truncate(path, 100), {}, 18, 200, block.substr(0, 100)},
      {"stall", Fault::stall(path, 100), {"--max-time", "1"}, 28, 200, block.substr(0, 100)},
      {"corrupt", Fault::corrupt(path), {}, 0, 200, corrupted},
      {"length too long", Fault::wrong_length(path, 10), {}, 18, 200, block},
      {"length too short", Fault::wrong_length(path, -10), {}, 0, 200, block.substr(0, block.size() - 10)},
      {"slow", Fault::slow(path, 1000), {"--max-time", "0.5"}, 28, 200, ""},
      {"delayed", Fault::delayed(path, std::chrono::milliseconds(50)), {}, 0, 200, block},
  };
  std::size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.inject(c.fault);
    const Fetched f = fetch(url, c.curl_options);
    EXPECT_EQ(f.exit_code, c.exit_code);
    EXPECT_EQ(f.status, c.status);
    // How much of a slow body arrives depends on timing, so the test asks only that it is
    // incomplete.
    if (c.name == "slow") {
      EXPECT_LT(f.body.size(), block.size());
    } else {
      EXPECT_EQ(f.body.size(), c.body.size());
      // Compared inside EXPECT_TRUE so that a failure does not print binary blocks.
      EXPECT_TRUE(f.body == c.body);
    }
    // One fault, one request: the next answer is whole again.
    const Fetched after = fetch(url);
    EXPECT_EQ(after.status, 200);
    EXPECT_TRUE(after.body == block);
    requests += 2;
  }
  // Faulted requests count as well, even the dropped one: ten cases with two requests each make
  // 20.
  EXPECT_EQ(store.count("GET", path), requests);

  // A fault for N requests, for every request, and cleared.
  store.inject(Fault::status(path, 500, 2));
  // The third argument covers two requests, so the third fetch below is answered normally.
  EXPECT_EQ(fetch(url).status, 500);
  EXPECT_EQ(fetch(url).status, 500);
  EXPECT_EQ(fetch(url).status, 200);
  // always() does not run out by itself; clear_faults() ends it.
  store.inject(Fault::status(path, 502).always());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(url).status, 502);
  store.clear_faults();
  EXPECT_EQ(fetch(url).status, 200);
  // Another method is not matched unless asked for.
  store.inject(Fault::status(path, 500).for_method("POST"));
  EXPECT_EQ(fetch(url).status, 200);
  store.reset();
  // These patterns match any method and any path, so zero means that no counter survived the
  // reset.
  EXPECT_EQ(store.count("*", "/*"), 0u);
  EXPECT_EQ(fetch(url).status, 200);
}

TEST_F(SignedContentTest, NginxCanServeTheContentForThroughput) {
  if (!NginxServer::available()) GTEST_SKIP() << "no " << kNginxProgram;
  StoreOptions options;
  options.content_from_nginx = true;
  FakeStore store(*dir_ / "out", options);
  // If both URLs were equal, the checks below would pass without nginx taking part, so the test
  // stops here.
  ASSERT_NE(store.content_url(), store.url());
  const ContentAccess signature = request_content_access(store, *build_).at(build_->manifests[0].id);
  EXPECT_EQ(signature.endpoint, store.content_url());
  const std::string hash = build_->manifests[0].files[0].chunks[0].hash;
  // Uses the endpoint from the answer, as a client would, instead of the store's own URL.
  const Fetched block = fetch(signature.endpoint + block_url_path(build_->application_id, hash) + signature.query);
  EXPECT_EQ(block.status, 200);
  EXPECT_TRUE(block.body == read_file(block_file(*dir_ / "out", build_->application_id, hash)));
  // Requests that go to nginx do not pass through the store's counters. A test that counts block
  // requests therefore needs the store to serve the content itself.
  EXPECT_EQ(store.count("*", "/apps/*"), 0u);
}

TEST(NginxServerTest, ServesFilesOfItsRootAndStopsByItsPid) {
  if (!NginxServer::available()) GTEST_SKIP() << "no " << kNginxProgram;
  const TempDir dir;
  fs::create_directories(dir / "root" / "a");
  // The literal starts with a NUL, so without a length the string would be empty. The 10 covers
  // nine characters and the terminating NUL.
  write_file(dir / "root" / "a" / "b.bin", std::string("\0\1\2 bytes", 10));
  // Kept outside the block, to be used after the server is gone.
  pid_t pid = 0;
  std::string url;
  {
    const NginxServer nginx(dir / "root");
    pid = nginx.pid();
    url = nginx.url();
    // The query plays no part in finding the file, so signed URLs work against plain files.
    const Fetched f = fetch(url + "/a/b.bin?user_id=1&signature=x");
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, std::string("\0\1\2 bytes", 10));
    EXPECT_EQ(fetch(url + "/a/missing").status, 404);
    EXPECT_NE(fetch(url + "/a/").status, 200);  // no listings
  }
  // Signal 0 only asks whether the process exists. A process that had ended but was not waited for
  // would still exist, so -1 shows that the destructor waited.
  EXPECT_EQ(::kill(pid, 0), -1);  // stopped and reaped
  // 7 is curl's exit code for a failed connection: nothing listens on the port any more.
  EXPECT_EQ(fetch(url + "/a/b.bin").exit_code, 7);
  // A root that does not exist makes the constructor throw.
  EXPECT_THROW(NginxServer(dir / "nothing"), std::runtime_error);
}

// The script talks to the server over a coprocess. Reading the first line both waits for the
// server to be ready and yields the port, so curl cannot start too early. COUNT is answered with
// one line, and `wait` holds the script until the server has ended after QUIT.
TEST_F(SignedContentTest, AnotherHostStartsTheServerServingBuildsFromItsCommandLine) {
  // What a Node test does: start it, read its port, ask, count, quit.
  constexpr const char* kScript = R"SH(
coproc STORE { "$1" -I "$2" --serve "$3" --max-seconds 30; }
read -r word port <&"${STORE[0]}"
curl --silent --max-time 10 --output /dev/null --write-out '%{http_code} ' "http://127.0.0.1:$port$4"
echo "COUNT GET $4" >&"${STORE[1]}"
read -r count <&"${STORE[0]}"
echo "$count"
echo QUIT >&"${STORE[1]}"
wait
)SH";
  const std::string path = live_build_url_path(build_->application_id, build_->branch_id);
  // The word after the script becomes $0, so the interpreter is $1, the server script $2, the
  // output directory $3 and the path $4. The expected text joins curl's "200 " with the reply
  // "COUNT 1".
  EXPECT_EQ(output_of({"bash", "-c", kScript, "bash", kDebianPython3, fake_store_script().string(),
                       (*dir_ / "out").string(), path},
                      {}, std::chrono::seconds(30)),
            "200 COUNT 1\n");
}

TEST(ServedBuildsTest, OneCallServesTwoReleasesWithTheSecondLive) {
  ServedBuildsOptions options;
  options.seed = 3;
  options.size = 256 * KiB;
  options.chunk_size = 16 * KiB;
  options.second_version = true;
  ServedBuilds served(options);
  // Asserted first, because the optional is dereferenced below.
  ASSERT_TRUE(served.second().has_value());
  FakeStore& store = served.store();
  const PublishedBuild& first = served.first();
  const PublishedBuild& second = *served.second();
  // Both releases belong to one application, which lets the later one take over as live.
  EXPECT_EQ(first.application_id, second.application_id);
  // Publishing the second release must not remove the first: each stays reachable under its own
  // build id.
  for (const PublishedBuild* b : {&first, &second}) {
    EXPECT_EQ(fetch(store.url() + build_url_path(b->application_id, b->branch_id, b->build_id)).status, 200);
  }
  const Json live = Json::parse(
      fetch(store.url() + live_build_url_path(first.application_id, first.branch_id) + "?platform=" + kPlatform).body);
  // The second was published last into the same output, so the live record is now its own.
  EXPECT_EQ(live["id"], second.build_id);
  EXPECT_EQ(served.blocks_path(), "/apps/" + first.application_id + "/blocks/");
  EXPECT_TRUE(fs::is_regular_file(served.second_tree() / std::string(kUserSettingsFile)));
}

}  // namespace
}  // namespace tessaron_testing
