/*
 * Publishes small generated trees and checks the output with programs that share no code with the
 * publisher: a Python script, zstd and b2sum. One first-version tree is written for the whole
 * suite and used as input by most tests, while each test publishes into a temporary directory of
 * its own. Typically a test publishes, lets the script compare records, manifests and blocks with
 * the tree, and then checks the returned result itself. Others cover repeatable output, a second
 * release on top of the first, rejected input and the command-line program.
 */
#include "tessaron_testing/test_build.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/sizes.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "tessaron_testing/test_build_content.hpp"
#include "tessaron_testing/test_build_layout.hpp"

namespace tessaron_testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Checks a published build with Debian's python3 alone: the store records,
// the signatures (keyed BLAKE2b, base64), and every manifest against the tree
// on disk (files, sizes, times, read-only flags, key order, every chunk's
// offset, size and hash, each compressed size against its block). Prints
// {"files", "chunks", "unique"} or exits non-zero naming what is wrong.
// argv: tree out app branch build chunk_size secret live(0/1) exact_blocks(0/1) pattern...
constexpr const char* kCheckScript = R"PY(
import base64, hashlib, json, os, re, stat, sys
tree, out, app, branch, build = sys.argv[1:6]
chunk_size = int(sys.argv[6]); secret = sys.argv[7].encode()
live, exact_blocks = sys.argv[8] == '1', sys.argv[9] == '1'
patterns = sys.argv[10:]

def fail(message):
    sys.exit('check failed: ' + message)

def pairs(items):
    keys = [k for k, _ in items]
    if len(set(keys)) != len(keys):
        fail('repeated key in %r' % keys)
    return dict(items)

def load(*parts):
    with open(os.path.join(out, *parts), 'rb') as f:
        return json.loads(f.read().decode('utf-8'), object_pairs_hook=pairs)

def expect(ok, what):
    if not ok:
        fail(what)

builds = ('store', 'applications', app, 'branches', branch, 'builds')
record = load(*builds, build)
expect(list(record) == ['id', 'source_build_id', 'application_id', 'manifests', 'status', 'created_at',
                        'creation_branch', 'version'], 'build keys %r' % list(record))
expect(record['id'] == build and record['application_id'] == app and record['status'] == 'READY', 'build record')
expect(record['creation_branch']['id'] == branch, 'creation branch')
expect(record['creation_branch']['live_build_id'] == (build if live else None), 'live build id')
if live:
    with open(os.path.join(out, *builds, 'live'), 'rb') as a, open(os.path.join(out, *builds, build), 'rb') as b:
        expect(a.read() == b.read(), 'live build differs from the build')

signatures = load('store', 'applications', app, 'download-signatures', build)
expect(list(signatures) == [m['id'] for m in record['manifests']], 'signature ids %r' % list(signatures))
for manifest_id, s in signatures.items():
    expect(list(s) == ['expires', 'signature', 'endpoint'], 'signature keys')
    message = ('%s\n%s\n%s\n%d' % (app, branch, manifest_id, s['expires'])).encode()
    mac = hashlib.blake2b(message, key=secret, digest_size=16).digest()
    expect(s['signature'] == base64.b64encode(mac).decode(), 'signature of ' + manifest_id)

tree_files = {}
for root, dirs, names in os.walk(tree):
    for name in names:
        full = os.path.join(root, name)
        tree_files[os.path.relpath(full, tree).replace(os.sep, '/')] = full

blocks = os.path.join(out, 'content', 'apps', app, 'blocks')
keys = ['version', 'priority', 'size', 'ids', 'files', 'registry_keys', 'redistributable_label_ids',
        'launch_commands', 'launch_options', 'post_install_scripts', 'file_properties', 'storage',
        'should_patch', 'build_id']
seen, hashes, chunks = set(), set(), 0
for entry in record['manifests']:
    expect(list(entry) == ['id', 'label', 'platforms', 'locales'], 'manifest entry keys')
    expect(list(entry['label']) == ['id', 'name', 'application_id'] and entry['label']['application_id'] == app,
           'label')
    m = load('content', 'apps', app, 'builds', build, 'manifests', entry['id'], 'metadata', 'MANIFEST')
    expect(list(m) == keys, 'manifest keys %r' % list(m))
    expect(m['version'] == 1 and m['ids'] == [entry['id']] and m['build_id'] == build, 'manifest ids')
    expect(m['storage'] is None and m['should_patch'] is True, 'storage, should_patch')
    expect(m['registry_keys'] == [] and m['redistributable_label_ids'] == [] and m['launch_options'] == [], 'lists')
    expect(m['launch_commands'] == {} and m['post_install_scripts'] == {}, 'maps')
    expect(m['file_properties'] == [{'install_path': p, 'attributes': ['user_data']} for p in patterns],
           'file properties %r' % m['file_properties'])
    expect(list(m['files']) == sorted(m['files'], key=lambda p: p.encode()), 'files out of order')
    total = 0
    for path, f in m['files'].items():
        expect(path in tree_files and path not in seen, 'unexpected or repeated file ' + path)
        seen.add(path)
        st = os.stat(tree_files[path])
        expect(list(f) == ['mtime', 'size', 'read_only', 'chunks'], 'file keys of ' + path)
        expect(f['size'] == st.st_size and f['mtime'] == st.st_mtime_ns, 'size or mtime of ' + path)
        expect(f['read_only'] == (not st.st_mode & stat.S_IWUSR), 'read_only of ' + path)
        with open(tree_files[path], 'rb') as handle:
            data = handle.read()
        offset = 0
        for i, c in enumerate(f['chunks']):
            expect(list(c) == ['hash', 'size', 'compressed_size'], 'chunk keys')
            expect(re.fullmatch('[0-9A-F]{32}', c['hash']) is not None, 'hash text ' + c['hash'])
            last = i == len(f['chunks']) - 1
            expect(c['size'] == chunk_size or (last and 0 < c['size'] < chunk_size),
                   'chunk %d of %s has %d bytes' % (i, path, c['size']))
            digest = hashlib.blake2b(data[offset:offset + c['size']], digest_size=16).hexdigest().upper()
            expect(digest == c['hash'], 'chunk %d of %s at %d hashes to %s' % (i, path, offset, digest))
            expect(c['compressed_size'] == os.path.getsize(os.path.join(blocks, c['hash'])),
                   'compressed size of ' + c['hash'])
            hashes.add(c['hash'])
            offset += c['size']
            chunks += 1
        expect(offset == len(data), 'chunks of %s cover %d of %d bytes' % (path, offset, len(data)))
        total += f['size']
    expect(m['size'] == total, 'manifest size')
expect(seen == set(tree_files), 'files missing from the manifests: %r' % sorted(set(tree_files) - seen))
on_disk = set(os.listdir(blocks))
expect(on_disk == hashes if exact_blocks else hashes <= on_disk, 'blocks differ from the chunks')
print(json.dumps({'files': len(seen), 'chunks': chunks, 'unique': len(hashes)}))
)PY";

// Runs the script above on one build and returns the counts it prints. Pass true for
// `exact_blocks` when the output directory holds this build alone: the block files must then be
// exactly the chunks of its manifests. With false, further blocks may be there too, as after an
// earlier release into the same directory.
nlohmann::json check_with_python(const fs::path& tree, const fs::path& out, const PublishOptions& o,
                                 bool exact_blocks) {
  // The "-" makes Python read its program from standard input, where kCheckScript is sent. The
  // values after it must keep the order in which the script unpacks sys.argv, starting with the
  // tree as sys.argv[1].
  std::vector<std::string> argv = {kDebianPython3,  "-",         tree.string(),
                                   out.string(),    o.application_id, o.branch_id,
                                   o.build_id,      std::to_string(o.chunk_size), o.signing_secret,
                                   o.live ? "1" : "0", exact_blocks ? "1" : "0"};
  // The patterns come last because their number varies; the script takes everything from
  // sys.argv[10] on.
  argv.insert(argv.end(), o.user_data_patterns.begin(), o.user_data_patterns.end());
  return nlohmann::json::parse(output_of(argv, kCheckScript));
}

// A directory iterator promises no order, so the paths are sorted. Callers can then pair results
// with files by position.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// The number in the last parentheses of "Decompressed Size: 11 B (11 B)".
std::uint64_t bytes_in_parentheses(const std::string& line) {
  // The last parenthesis is the one wanted, as the exact byte count stands there. In the example
  // the text after it is "11 B)", and stoull stops at the space and gives 11. A line without
  // parentheses makes stoull throw, since the search result plus one wraps to 0 and the line
  // starts with a letter.
  const std::size_t open = line.rfind('(');
  return std::stoull(line.substr(open + 1));
}

// Every block is one zstd frame (zstd -lv) that zstd -dc decodes to bytes
// whose b2sum -l 128 is the block's name. Three tool runs for all blocks:
// the frame sizes that -lv reads from the headers split the -dc output.
void check_blocks_with_tools(const fs::path& blocks, const fs::path& scratch) {
  const std::vector<fs::path> files = files_in(blocks);
  // Without file names `zstd -dc` would decode standard input instead, so an empty directory has
  // to stop here.
  ASSERT_FALSE(files.empty());
  std::vector<std::string> list = {"zstd", "-lv"};
  for (const fs::path& f : files) list.push_back(f.string());
  std::vector<std::uint64_t> sizes;
  std::size_t frames_lines = 0;
  std::istringstream listing(output_of(list));
  for (std::string line; std::getline(listing, line);) {
    if (line.rfind("# Zstandard Frames:", 0) == 0) {
      ++frames_lines;
      EXPECT_EQ(line, "# Zstandard Frames: 1") << "block " << frames_lines;
    } else if (line.rfind("Decompressed Size:", 0) == 0) {
      // Sizes are collected in the order of the listing, which follows the order of the names on
      // the command line.
      sizes.push_back(bytes_in_parentheses(line));
    }
  }
  // Both counts must match before `sizes` is indexed by file below; a missing line would also pair
  // sizes with the wrong blocks.
  ASSERT_EQ(frames_lines, files.size());
  ASSERT_EQ(sizes.size(), files.size());

  std::vector<std::string> decode = {"zstd", "-dc"};
  for (const fs::path& f : files) decode.push_back(f.string());
  const std::string bytes = output_of(decode);
  // `at` is the start of the current block in the joined output. For sizes 3, 5 and 2 the pieces
  // start at 0, 3 and 8, and `at` ends at 10, which must be the whole output.
  std::uint64_t at = 0;
  std::vector<std::string> hash = {"b2sum", "-l", "128"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    // string_view::substr shortens a request that runs past the end without complaint, so too
    // little output has to be caught here.
    ASSERT_LE(at + sizes[i], bytes.size());
    // The piece gets the name of its block, so that each line b2sum prints holds both the computed
    // hash and the expected one.
    const fs::path piece = scratch / files[i].filename();
    write_file(piece, std::string_view(bytes).substr(at, sizes[i]));
    hash.push_back(piece.string());
    at += sizes[i];
  }
  // Bytes left over would mean that zstd decoded more than the headers announced.
  EXPECT_EQ(at, bytes.size());
  std::istringstream sums(output_of(hash));
  std::size_t checked = 0;
  for (std::string line; std::getline(sums, line); ++checked) {
    // With -l 128 a line is 32 hex digits, two separator characters and then the path, which
    // therefore starts at 34. The hash is raised to upper case because blocks are named that way.
    std::string hex = line.substr(0, 32);
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(hex, fs::path(line.substr(34)).filename().string());
  }
  // Guards against b2sum printing fewer lines than there are pieces, which the loop alone would
  // not notice.
  EXPECT_EQ(checked, files.size());
}

// Every regular file below `dir`: its path with a digest of its bytes, and
// when `with_metadata`, its mode and modification time.
std::map<std::string, std::string> snapshot(const fs::path& dir, bool with_metadata) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string state = chunk_hash_text(read_file(e.path()));
    // Comparisons of published output leave mode and time out. Comparisons of written trees
    // include them, because there the times come from the plan.
    if (with_metadata) {
      struct stat st {};
      // Throws instead of using ASSERT, which returns without a value and so works only in
      // functions returning void.
      if (::stat(e.path().c_str(), &st) != 0) throw std::runtime_error("stat " + e.path().string());
      // The nanoseconds are not padded, so 1 s and 5 ns gives "1.5". That is enough for comparing,
      // as the dot keeps the two numbers apart.
      state += " mode " + std::to_string(st.st_mode & 07777) + " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec);
    }
    files[e.path().lexically_relative(dir).generic_string()] = state;
  }
  return files;
}

// Searches the manifests in order and returns a reference into `b`, so the build must outlive the
// result. A missing path throws, which ends the test with a message naming the path and the build.
const PublishedFile& file_of(const PublishedBuild& b, std::string_view path) {
  for (const PublishedManifest& m : b.manifests) {
    for (const PublishedFile& f : m.files) {
      if (f.path == path) return f;
    }
  }
  throw std::out_of_range("no file " + std::string(path) + " in build " + b.build_id);
}

// Keeps the order of the chunks, so an index into the result is a position in the file.
std::vector<std::string> hashes_of(const PublishedFile& f) {
  std::vector<std::string> hashes;
  for (const PublishedChunk& c : f.chunks) hashes.push_back(c.hash);
  return hashes;
}

// Takes the options by value, so callers can pass `{}` or the result of release_options directly
// and get a changed copy back.
PublishOptions small_chunks(PublishOptions o, std::uint64_t chunk_size) {
  o.chunk_size = chunk_size;
  return o;
}

// A first version of a few hundred KiB, written once for the whole suite.
class TestBuildTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The plan can be made again anywhere from kSeed
  // and the same size, so it is not stored.
  static void SetUpTestSuite() {
    dir_ = new TempDir("tessaron-test-build");
    write_tree(plan_tree(kSeed, 384 * KiB), *dir_ / "v1", 3);
  }
  // The directory is held by a plain pointer, so this is the place that frees it. Clearing the
  // pointer afterwards leaves no stale address behind.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Tests share this tree, so they must only read it. A test that needs other content writes its
  // own tree below `work_`.
  static fs::path tree() { return *dir_ / "v1"; }

  static constexpr std::uint64_t kSeed = 20240917;
  static TempDir* dir_;
  // GoogleTest makes a new fixture object for each test, so each starts with a fresh output
  // directory.
  TempDir work_{"tessaron-test-build-out"};
};
TempDir* TestBuildTest::dir_ = nullptr;

TEST_F(TestBuildTest, IndependentToolsAgreeWithEveryBlockAndManifest) {
  // Chunks of 16 KiB cut even a tree of 384 KiB into many pieces, so files of several chunks and
  // repeated chunks both occur.
  PublishOptions o = small_chunks({}, 16 * KiB);
  o.threads = 3;
  const PublishedBuild b = publish_build(tree(), work_ / "out", o);

  // The output directory is new, so the blocks on disk must be exactly those of this build.
  const nlohmann::json checked = check_with_python(tree(), work_ / "out", o, true);
  EXPECT_EQ(checked["files"], b.files);
  EXPECT_EQ(checked["chunks"], b.chunks);
  EXPECT_EQ(checked["unique"], b.unique_chunks);
  // Nothing was there to reuse, so each distinct chunk had to be written once.
  EXPECT_EQ(b.blocks_written, b.unique_chunks);
  EXPECT_GT(b.files, 30u);
  EXPECT_GT(b.chunks, b.files) << "files of several chunks";
  EXPECT_LT(b.unique_chunks, b.chunks) << "a copied library and a zero run repeat chunks";

  // Decoded pieces go outside the published output, because they carry the same names as the
  // blocks.
  fs::create_directories(work_ / "decoded");
  check_blocks_with_tools(work_ / "out" / "content" / "apps" / o.application_id / "blocks", work_ / "decoded");
}

TEST_F(TestBuildTest, ResultDescribesWhatWasWritten) {
  const PublishOptions o = small_chunks({}, 16 * KiB);
  const PublishedBuild b = publish_build(tree(), work_ / "out", o);
  ASSERT_EQ(b.manifests.size(), 1u);
  const PublishedManifest& m = b.manifests[0];
  EXPECT_EQ(m.file, manifest_file(work_ / "out", o.application_id, o.build_id, m.id));
  EXPECT_EQ(b.content_root, work_ / "out" / "content");
  EXPECT_EQ(b.store_root, work_ / "out" / "store");
  // The plan is made again from the seed, so the size is checked against the generator and not
  // against the publisher's own sum.
  EXPECT_EQ(b.size, plan_tree(kSeed, 384 * KiB).size());

  // Offsets run end to end, and each chunk is the bytes of the tree there.
  const PublishedFile& exe = file_of(b, "bin/game.exe");
  const std::string bytes = read_file(tree() / exe.path);
  std::uint64_t offset = 0;
  // `offset` is where the next chunk must begin. A file of 40 KiB would give chunks at 0, 16 and
  // 32 KiB, the last one holding 8 KiB, and the final offset must equal the file size.
  for (const PublishedChunk& c : exe.chunks) {
    EXPECT_EQ(c.offset, offset);
    EXPECT_EQ(c.hash, chunk_hash_text(std::string_view(bytes).substr(c.offset, c.size)));
    EXPECT_EQ(c.compressed_size, fs::file_size(block_file(work_ / "out", o.application_id, c.hash)));
    offset += c.size;
  }
  EXPECT_EQ(offset, bytes.size());
  EXPECT_TRUE(file_of(b, "bin/license.txt").read_only);
  // An empty file is listed but has no chunk, not one chunk of size 0.
  EXPECT_TRUE(file_of(b, std::string(kEmptyFile)).chunks.empty());
  // Chunks are named by their content alone, so a copy of a file under another path has the same
  // list of hashes.
  EXPECT_EQ(hashes_of(file_of(b, "tools/lib00.so")), hashes_of(file_of(b, "bin/lib00.so")));
}

TEST_F(TestBuildTest, ZeroRunGivesOneChunkAtSeveralOffsetsOfAFile) {
  // Small chunks matter here: a zero run repeats a hash only if it covers two whole chunks. At 4
  // KiB a run of 12 KiB does so wherever it starts.
  const PublishedBuild b = publish_build(tree(), work_ / "out", small_chunks({}, 4 * KiB));
  std::map<std::string, int> counts;
  for (const std::string& h : hashes_of(file_of(b, "data/pak00.pak"))) ++counts[h];
  EXPECT_TRUE(std::any_of(counts.begin(), counts.end(), [](const auto& c) { return c.second >= 2; }));
}

TEST_F(TestBuildTest, SameTreeAndOptionsGiveTheSameFilesWhateverTheThreads) {
  PublishOptions o = small_chunks({}, 8 * KiB);
  // Apart from the output directory, the thread count is the only thing that differs between the
  // two runs.
  o.threads = 1;
  publish_build(tree(), work_ / "one", o);
  o.threads = 5;
  publish_build(tree(), work_ / "five", o);
  const auto one = snapshot(work_ / "one", false);
  EXPECT_EQ(one, snapshot(work_ / "five", false));
  // Two empty snapshots would be equal as well, so this makes sure there was something to compare.
  EXPECT_GT(one.size(), 40u);

  // And writing a plan does not depend on its thread count either.
  write_tree(plan_tree(kSeed, 384 * KiB), work_ / "tree1", 1);
  // The suite's tree was written with three threads. Equal snapshots mean that bytes, modes and
  // times are all the same with one.
  EXPECT_EQ(snapshot(work_ / "tree1", true), snapshot(tree(), true));
}

TEST_F(TestBuildTest, ManifestPartsSplitTheFilesByPrefix) {
  PublishOptions o = small_chunks({}, 32 * KiB);
  // The first part takes files by its two prefixes. The second has no prefixes and takes what is
  // left.
  o.manifests = {{"41", "51", "data", 1, {"data/", "tools/"}}, {"42", "52", "rest", 0, {}}};
  o.user_data_patterns = {"config/user/*", "saves/**"};
  const PublishedBuild b = publish_build(tree(), work_ / "out", o);
  // The script also fails if a file appears in both manifests or in neither, and it expects the
  // user data patterns in each manifest.
  check_with_python(tree(), work_ / "out", o, true);
  ASSERT_EQ(b.manifests.size(), 2u);
  for (const PublishedFile& f : b.manifests[0].files) {
    EXPECT_TRUE(f.path.rfind("data/", 0) == 0 || f.path.rfind("tools/", 0) == 0) << f.path;
  }
  for (const PublishedFile& f : b.manifests[1].files) EXPECT_EQ(f.path.rfind("data/", 0), std::string::npos) << f.path;
  EXPECT_EQ(b.files, b.manifests[0].files.size() + b.manifests[1].files.size());
  // Reads the first manifest from disk, since the script does not look at the value of the
  // priority.
  const auto m = nlohmann::json::parse(read_file(b.manifests[0].file));
  EXPECT_EQ(m["priority"], 1);
  EXPECT_EQ(m["ids"], nlohmann::json::array({"41"}));
}

TEST_F(TestBuildTest, EndpointExpiryAndLiveOptionsReachTheRecords) {
  PublishOptions o;
  o.content_endpoint = "http://127.0.0.1:8080/cdn";
  // An expiry in the past must be stored and signed as given; the script computes the signature
  // over the text "-5".
  o.expires = -5;
  o.live = false;
  o.signing_secret = "other";
  publish_build(tree(), work_ / "out", o);
  // With `live` off the script expects null as the live build id in the record. It does not look
  // for the live file, so its absence is checked at the end.
  check_with_python(tree(), work_ / "out", o, true);
  const auto s = nlohmann::json::parse(read_file(signatures_file(work_ / "out", o.application_id, o.build_id)));
  EXPECT_EQ(s[o.manifests[0].manifest_id]["endpoint"], "http://127.0.0.1:8080/cdn");
  EXPECT_EQ(s[o.manifests[0].manifest_id]["expires"], -5);
  EXPECT_FALSE(fs::exists(live_build_file(work_ / "out", o.application_id, o.branch_id)));
}

TEST_F(TestBuildTest, SecondReleaseSharesBlocksAndBecomesLive) {
  // Uses the seed and size of the suite's tree, so this is the second version of exactly the tree
  // that is published first.
  const TreePlan second = plan_second_version(plan_tree(kSeed, 384 * KiB));
  write_tree(second, work_ / "v2", 2);
  const PublishOptions o1 = small_chunks(release_options(1), 4 * KiB);
  const PublishOptions o2 = small_chunks(release_options(2), 4 * KiB);
  // The first release has to be in place before the second is published, because the test measures
  // how much the second can reuse.
  const PublishedBuild b1 = publish_build(tree(), work_ / "out", o1);
  // Has to run before the second publish: that one adds blocks of its own, and the exact
  // comparison would no longer hold.
  check_with_python(tree(), work_ / "out", o1, true);
  const PublishedBuild b2 = publish_build(work_ / "v2", work_ / "out", o2);
  // Blocks that only the first release uses are still in the directory, so the blocks are allowed
  // to be more than this build's chunks.
  check_with_python(work_ / "v2", work_ / "out", o2, false);
  EXPECT_NE(b1.manifests[0].id, b2.manifests[0].id);
  EXPECT_EQ(b1.manifests[0].label_id, b2.manifests[0].label_id);
  // `blocks_written` leaves out blocks found in place, while `unique_chunks` counts them. With 100
  // distinct chunks, fewer than 50 may be written.
  EXPECT_LT(b2.blocks_written, b2.unique_chunks / 2) << "most of the second release is in place already";
  EXPECT_EQ(read_file(live_build_file(work_ / "out", o2.application_id, o2.branch_id)),
            read_file(build_file(work_ / "out", o2.application_id, o2.branch_id, o2.build_id)));

  // Inserted bytes keep the chunks before them and move every later one.
  const std::vector<std::string> before = hashes_of(file_of(b1, "bin/game.exe"));
  const std::vector<std::string> after = hashes_of(file_of(b2, "bin/game.exe"));
  // Passing both end iterators lets the lists differ in length; the search stops at the end of the
  // shorter one.
  const auto mismatch = std::mismatch(before.begin(), before.end(), after.begin(), after.end());
  const std::size_t kept = static_cast<std::size_t>(mismatch.first - before.begin());
  EXPECT_GT(kept, 0u);
  const std::set<std::string> old_tail(before.begin() + static_cast<std::ptrdiff_t>(kept), before.end());
  // Chunks are cut at fixed offsets. If 100 bytes go into chunk 3, chunks 0 to 2 stay, but each
  // later boundary now falls 100 bytes earlier in the old content, so none of the old hashes come
  // back. An insertion of a whole number of chunks would break this expectation.
  for (std::size_t i = kept; i < after.size(); ++i) EXPECT_EQ(old_tail.count(after[i]), 0u) << "chunk " << i;

  // Overwritten ranges change a few chunks of an archive, no more.
  const std::vector<std::string> pak_before = hashes_of(file_of(b1, "data/pak00.pak"));
  const std::vector<std::string> pak_after = hashes_of(file_of(b2, "data/pak00.pak"));
  // Overwriting keeps the length, so the chunk counts agree. The loop below needs that to compare
  // position by position.
  ASSERT_EQ(pak_before.size(), pak_after.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < pak_before.size(); ++i) differing += pak_before[i] != pak_after[i];
  EXPECT_GT(differing, 0u);
  EXPECT_LT(differing, pak_before.size() / 2);

  // About a tenth of the second release's bytes are new.
  const std::set<std::string> old_chunks = [&] {
    std::set<std::string> s;
    // Collects the hashes of the whole first release and not per file, so content that only moved
    // to another path does not count as new.
    for (const PublishedFile& f : b1.manifests[0].files) {
      for (const PublishedChunk& c : f.chunks) s.insert(c.hash);
    }
    return s;
  }();
  std::uint64_t new_bytes = 0;
  for (const PublishedFile& f : b2.manifests[0].files) {
    // A new chunk is counted at each place where it occurs, which matches `b2.size`, where
    // repeated content counts each time too.
    for (const PublishedChunk& c : f.chunks) new_bytes += old_chunks.count(c.hash) ? 0 : c.size;
  }
  // Both sides are multiplied so that the comparison stays in integers. The new part must be
  // between 5 and 25 percent: for 400 KiB that is more than 20 and less than 100 KiB.
  EXPECT_GT(new_bytes * 100, b2.size * 5);
  EXPECT_LT(new_bytes * 100, b2.size * 25);
}

TEST_F(TestBuildTest, CompressionMixesIncompressibleAndRedundantChunks) {
  // A tree large enough for every kind of file, in 1 MiB chunks.
  write_tree(plan_tree(kSeed, 24 * MiB), work_ / "big", 4);
  const PublishedBuild b = publish_build(work_ / "big", work_ / "out");
  // The lower the ratio, the better the tree compresses; 24 MiB must end up between 12 and 19.2
  // MiB.
  const double ratio = static_cast<double>(b.compressed_size) / static_cast<double>(b.size);
  EXPECT_GT(ratio, 0.5);
  EXPECT_LT(ratio, 0.8);
  std::size_t incompressible = 0, redundant = 0;
  for (const PublishedFile& f : b.manifests[0].files) {
    for (const PublishedChunk& c : f.chunks) {
      // A zstd frame has a header, so data that cannot be compressed comes out slightly larger
      // than it went in. The next line counts chunks that shrink below a third, for 1 MiB less
      // than about 341 KiB.
      incompressible += c.compressed_size >= c.size;
      redundant += c.compressed_size * 3 < c.size;
    }
  }
  EXPECT_GT(incompressible, 0u);
  EXPECT_GT(redundant, 0u);
}

TEST_F(TestBuildTest, BadInputFailsNamingItAndWritesNothing) {
  // All cases start from this small tree of one file, and the later ones change it on disk.
  const fs::path odd = work_ / "odd";
  fs::create_directories(odd / "sub");
  write_file(odd / "sub" / "a.txt", "a");
  // `setup` gets the options and the tree path by reference, so a case can spoil either one, or
  // change files on disk when it runs.
  struct Case {
    const char* name;
    std::function<void(PublishOptions&, fs::path&)> setup;
    std::string message;
  };
  // The order matters at the end of the list: the last two cases leave changes in `odd`, and a
  // case placed after them would meet those first. The case with the output inside the tree uses
  // `work_` itself as the tree, since each output directory lies directly below it.
  const std::vector<Case> cases = {
      {"unsafe application id", [](PublishOptions& o, fs::path&) { o.application_id = "../x"; }, "\"../x\""},
      {"empty branch id", [](PublishOptions& o, fs::path&) { o.branch_id = ""; }, "branch id \"\""},
      {"build id live", [](PublishOptions& o, fs::path&) { o.build_id = "live"; }, "live"},
      {"repeated manifest id",
       [](PublishOptions& o, fs::path&) { o.manifests = {{"1", "2", "a", 0, {"x/"}}, {"1", "3", "b", 0, {}}}; },
       "manifest id 1"},
      {"no manifest", [](PublishOptions& o, fs::path&) { o.manifests.clear(); }, "at least one manifest"},
      {"chunk size 0", [](PublishOptions& o, fs::path&) { o.chunk_size = 0; }, "chunk size 0"},
      {"zstd level", [](PublishOptions& o, fs::path&) { o.zstd_level = 99; }, "zstd level 99"},
      {"empty secret", [](PublishOptions& o, fs::path&) { o.signing_secret = ""; }, "secret"},
      {"missing tree", [&](PublishOptions&, fs::path& t) { t = work_ / "nowhere"; }, "nowhere"},
      {"output inside the tree", [&](PublishOptions&, fs::path& t) { t = work_.path() / ""; }, "lies inside the tree"},
      {"file no part takes", [](PublishOptions& o, fs::path&) { o.manifests[0].prefixes = {"bin/"}; }, "sub/a.txt"},
      {"symbolic link",
       [&](PublishOptions&, fs::path&) { fs::create_symlink("a.txt", odd / "sub" / "link"); },
       (odd / "sub" / "link").string()},
      {"name not UTF-8",
       [&](PublishOptions&, fs::path&) {
         // The link from the case before is removed first, since it could otherwise be reported in
         // place of the bad name.
         fs::remove(odd / "sub" / "link");
         write_file(odd / "sub" / "bad\xff", "b");
       },
       "not UTF-8"},
  };
  for (const Case& c : cases) {
    // Options and path start fresh for each case, so one case's bad value does not carry over to
    // the next.
    PublishOptions o;
    fs::path t = odd;
    c.setup(o, t);
    // Each case has an output directory of its own, so the check that nothing exists there cannot
    // be upset by another case.
    const fs::path out = work_ / (std::string("out-") + c.name);
    try {
      publish_build(t, out, o);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
    }
    // Not even the output directory may exist, so the input has to be checked before anything is
    // created.
    EXPECT_FALSE(fs::exists(out)) << c.name << ": something was written";
  }
}

// The command-line program: what benchmarks and scripts call.
TEST_F(TestBuildTest, CommandLineGeneratesUpdatesAndPublishes) {
  const std::string program = TESSARON_TESTBUILD_PROGRAM;
  const fs::path v1 = work_ / "v1", v2 = work_ / "v2", out = work_ / "out";
  const auto gen = nlohmann::json::parse(
      output_of({program, "generate", "--seed", "5", "--size", "200KiB", "--out", v1.string(), "--threads", "2"}));
  // The same plan is made in this process, so the program's counts are compared with the library
  // for an equal seed and size.
  const TreePlan plan = plan_tree(5, 200 * KiB);
  EXPECT_EQ(gen["files"], plan.files.size());
  EXPECT_EQ(gen["size"], plan.size());
  // `update` gets the seed and size again and no path to the first tree, so it has to work out the
  // second version by itself.
  const auto upd = nlohmann::json::parse(output_of({program, "update", "--seed", "5", "--size", "200KiB", "--out", v2.string()}));
  EXPECT_EQ(upd["changes"]["shifted"], nlohmann::json::array({"bin/game.exe"}));
  EXPECT_TRUE(fs::is_directory(v2 / kFileBecomingDirectory));

  // The part "7:8:data/" takes the files below data/, and "9:8" has no prefix and takes the rest.
  // The "-1" after --level must be read as its value and not as another option.
  const auto pub = nlohmann::json::parse(output_of({program, "publish", v2.string(), out.string(), "--release", "2",
                                                    "--chunk-size", "8KiB", "--manifest", "7:8:data/",
                                                    "--manifest", "9:8", "--level", "-1", "--endpoint", "http://h"}));
  EXPECT_EQ(pub["build_id"], "300000000000000002");
  EXPECT_EQ(pub["manifests"].size(), 2u);
  // Manifests are reported in the order of the --manifest options, so index 1 is the one with id
  // 9.
  EXPECT_EQ(pub["manifests"][1]["url_path"],
            manifest_url_path("100000000000000001", "300000000000000002", "9"));
  // The sizes of both parts must add up to the whole second version, so no file is dropped or
  // counted twice.
  EXPECT_EQ(pub["size"], plan_second_version(plan).size());
  EXPECT_TRUE(fs::exists(manifest_file(out, "100000000000000001", "300000000000000002", "7")));

  struct Usage {
    std::vector<std::string> args;
    std::string message;
  };
  // Each entry is a mistake in the arguments and must end with exit code 2. The seed "-1" has to
  // be rejected as a number, which means it is first accepted as the option's value.
  const std::vector<Usage> usages = {
      {{}, "a command is needed"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"generate", "--seed", "1", "--out", "x"}, "required"},
      {{"generate", "--seed", "-1", "--size", "1MiB", "--out", "x"}, "not a whole number"},
      {{"generate", "--seed", "1", "--size", "1XB", "--out", "x"}, "unknown unit \"XB\""},
      {{"publish", v1.string()}, "OUT is missing"},
      {{"publish", v1.string(), out.string(), "--manifest", "7"}, "expected ID:LABEL"},
  };
  for (const Usage& u : usages) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), u.args.begin(), u.args.end());
    // Uses run and not output_of, because here the exit code and the error text are what is
    // checked.
    const RunResult r = run(argv);
    EXPECT_EQ(r.exit_code, 2) << command_line(argv);
    EXPECT_THAT(r.err, HasSubstr(u.message)) << command_line(argv);
  }
  // The arguments are fine this time, but `v1` already holds the tree generated above. Such a
  // failure of the work itself gives exit code 1, so scripts can tell it from wrong usage.
  const RunResult occupied = run({program, "generate", "--seed", "1", "--size", "100KiB", "--out", v1.string()});
  EXPECT_EQ(occupied.exit_code, 1);
  EXPECT_THAT(occupied.err, HasSubstr("not empty"));
}

}  // namespace
}  // namespace tessaron_testing
