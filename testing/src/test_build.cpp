/*
 * Publishes a directory tree as a build on disk: compressed blocks named by the hash of their
 * content, and JSON files that describe them. publish_build checks the options, lists the tree,
 * cuts the files into chunks, and lets parallel workers hash, compress and store those chunks. The
 * workers share the file list, but each unit of work writes only its own chunk slot, and the slots
 * are allocated before the workers start. Afterwards the tree is checked for changes, totals are
 * summed, and the manifests, build record, signatures and live record are written in that order,
 * so descriptions follow the blocks they name.
 */
#include "tessaron_testing/test_build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tessaron_base/utf8.hpp"
#include "test_build_internal.hpp"

namespace tessaron_testing {
namespace {

namespace fs = std::filesystem;
using namespace test_build_internal;
using Json = nlohmann::ordered_json;

// 1 GiB, still allowed by check_options. Each worker keeps a buffer of one whole chunk, so this
// also bounds that buffer.
constexpr std::uint64_t kMaxChunkSize = std::uint64_t{1} << 30;

struct TreeFile {
  std::string path;  // relative, "/" separated
  fs::path full;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  bool read_only = false;
  // Index into options.manifests, and equally into build.manifests, which is filled in the same
  // order.
  std::size_t part = 0;
  // Filled by index, so the chunks stand in file order whichever worker finishes first.
  std::vector<PublishedChunk> chunks;
};

// Nanoseconds in one integer. list_tree and check_unchanged both use it, so their values compare
// exactly.
std::uint64_t mtime_of(const struct stat& st) {
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const tessaron_base::utf8::Sequence sequence = tessaron_base::utf8::decode(text, i);
    if (sequence.status != tessaron_base::utf8::Sequence::Status::Valid) return false;
    i += sequence.length;
  }
  return true;
}

void check_options(const PublishOptions& o) {
  check_id("application id", o.application_id);
  check_id("branch id", o.branch_id);
  check_id("build id", o.build_id);
  if (o.build_id == "live") throw std::invalid_argument("build id \"live\" would take the place of the live build");
  if (o.manifests.empty()) throw std::invalid_argument("a build needs at least one manifest part");
  std::set<std::string> ids;
  for (const ManifestPart& part : o.manifests) {
    check_id("manifest id", part.manifest_id);
    check_id("manifest label id", part.label_id);
    // The manifest id names the manifest's file and is the key in the signatures object, so with a
    // repeated id one part would overwrite the other.
    if (!ids.insert(part.manifest_id).second) {
      throw std::invalid_argument("manifest id " + part.manifest_id + " is given to two parts");
    }
  }
  if (o.chunk_size == 0 || o.chunk_size > kMaxChunkSize) {
    throw std::invalid_argument("chunk size " + std::to_string(o.chunk_size) + " is outside [1, 1 GiB]");
  }
  if (o.zstd_level < ZSTD_minCLevel() || o.zstd_level > ZSTD_maxCLevel()) {
    throw std::invalid_argument("zstd level " + std::to_string(o.zstd_level) + " is outside [" +
                                std::to_string(ZSTD_minCLevel()) + ", " + std::to_string(ZSTD_maxCLevel()) + "]");
  }
  // These texts end up in JSON, and nlohmann's dump() throws on invalid UTF-8 by default. Checking
  // them here fails before any block is stored.
  std::vector<const std::string*> texts = {&o.branch_name, &o.platform, &o.locale, &o.version, &o.created_at,
                                            &o.content_endpoint};
  for (const ManifestPart& part : o.manifests) texts.push_back(&part.label_name);
  for (const std::string& pattern : o.user_data_patterns) texts.push_back(&pattern);
  for (const std::string* text : texts) {
    if (!is_utf8(*text)) throw std::invalid_argument("option text is not UTF-8: " + *text);
  }
}

// The first part with a matching prefix wins. A part without prefixes is only the fallback, even
// when it is listed first: with part 0 having no prefixes and part 1 having "data/", "data/x" goes
// to 1 and "bin/y" to 0. catch_all equal to the number of parts means that no fallback was found.
std::size_t part_of(const PublishOptions& o, const std::string& path) {
  std::size_t catch_all = o.manifests.size();
  for (std::size_t i = 0; i < o.manifests.size(); ++i) {
    const std::vector<std::string>& prefixes = o.manifests[i].prefixes;
    if (prefixes.empty() && catch_all == o.manifests.size()) catch_all = i;
    for (const std::string& prefix : prefixes) {
      // A comparison of bytes, not of path components: the prefix "data" also takes "database/x",
      // so a prefix meant as a directory has to end in "/".
      if (path.compare(0, prefix.size(), prefix) == 0) return i;
    }
  }
  if (catch_all == o.manifests.size()) throw std::runtime_error("no manifest part takes the file " + path);
  return catch_all;
}

// Every regular file below `tree`, in ascending byte order of its relative path.
std::vector<TreeFile> list_tree(const fs::path& tree, const PublishOptions& options) {
  std::error_code ec;
  if (!fs::is_directory(tree, ec)) throw std::runtime_error("tree " + tree.string() + " is not a directory");
  // Directory iteration has no defined order; the map sorts by path, so manifests of equal trees
  // list their files in the same order.
  std::map<std::string, TreeFile> files;
  fs::recursive_directory_iterator it(tree, ec), end;
  if (ec) throw std::system_error(ec, "cannot list " + tree.string());
  for (; it != end; it.increment(ec)) {
    if (ec) throw std::system_error(ec, "cannot list below " + tree.string());
    const fs::path& full = it->path();
    struct stat st {};
    // lstat does not follow symbolic links, so a link is neither kind accepted below and is
    // refused rather than published as its target.
    if (::lstat(full.c_str(), &st) != 0) throw_errno(errno, "lstat", full);
    // Directories are only walked through; an empty one leaves no trace in the build.
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(full.string() + " is neither a regular file nor a directory");
    const std::string path = full.lexically_relative(tree).generic_string();
    if (!is_utf8(path)) throw std::runtime_error("file name is not UTF-8: " + full.string());
    TreeFile f;
    f.path = path;
    f.full = full;
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.mtime_ns = mtime_of(st);
    // The owner's write bit alone decides: 0444 is read-only, 0644 is not.
    f.read_only = (st.st_mode & S_IWUSR) == 0;
    f.part = part_of(options, path);
    files.emplace(path, std::move(f));
  }
  // A failing increment() turns the iterator into the end iterator and so leaves the loop. Without
  // this check a partly listed tree would be published as if it were whole.
  if (ec) throw std::system_error(ec, "cannot list below " + tree.string());
  std::vector<TreeFile> list;
  list.reserve(files.size());
  for (auto& [path, f] : files) list.push_back(std::move(f));
  return list;
}

struct CctxDeleter {
  void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};

// What one worker keeps between chunks: buffers, a compression context and
// the file it read last.
struct Worker {
  std::unique_ptr<ZSTD_CCtx, CctxDeleter> cctx{ZSTD_createCCtx()};
  std::vector<char> raw;
  std::vector<char> frame;
  Fd fd;
  // SIZE_MAX matches no file index, so the first read opens its file.
  std::size_t fd_file = SIZE_MAX;
};

struct ChunkUnit {
  std::size_t file;
  std::size_t chunk;
};

// Fills the first `size` bytes of w.raw, which must already be that large. The descriptor stays
// open across consecutive chunks of one file, and pread takes its offset explicitly, so no file
// position carries over.
void read_exactly(Worker& w, const TreeFile& f, std::size_t file_index, std::uint64_t offset, std::size_t size) {
  if (w.fd_file != file_index) {
    w.fd = open_file(f.full, O_RDONLY);
    // Set only once the open has succeeded: a throw leaves the index and the descriptor still
    // describing the same file.
    w.fd_file = file_index;
  }
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(w.fd.get(), w.raw.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno(errno, "read", f.full);
    if (n == 0) throw std::runtime_error(f.full.string() + " changed while it was published: it ended early");
    got += static_cast<std::size_t>(n);
  }
}

// Returns whether this call wrote the chunk's block. Two workers holding
// chunks with one hash may both write it; the caller counts hashes.
bool publish_chunk(Worker& w, std::vector<TreeFile>& files, const ChunkUnit& unit, const fs::path& out,
                   const PublishOptions& o) {
  TreeFile& f = files[unit.file];
  // With chunks of 1000 bytes, chunk 2 of a 2500-byte file starts at 2000 and holds min(1000, 500)
  // = 500 bytes. Units exist only for chunks that start inside the file, so the subtraction below
  // cannot wrap.
  const std::uint64_t offset = unit.chunk * o.chunk_size;
  const std::size_t size = static_cast<std::size_t>(std::min(o.chunk_size, f.size - offset));
  w.raw.resize(static_cast<std::size_t>(o.chunk_size));
  read_exactly(w, f, unit.file, offset, size);

  // The hash covers the raw bytes, not the frame, so equal content finds the same block whatever
  // the zstd level. A block stored earlier at another level is kept as it is.
  const std::string hash = chunk_hash_text(std::string_view(w.raw.data(), size));
  const fs::path block = block_file(out, o.application_id, hash);
  struct stat st {};
  if (::stat(block.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Content-addressed: the block in place holds these bytes and is what
    // the server hands out, so its size is the compressed size.
    f.chunks[unit.chunk] = {hash, offset, size, static_cast<std::uint64_t>(st.st_size)};
    return false;
  }
  // The worst-case frame size, so even incompressible data fits.
  w.frame.resize(ZSTD_compressBound(size));
  const std::size_t n = ZSTD_compressCCtx(w.cctx.get(), w.frame.data(), w.frame.size(), w.raw.data(), size, o.zstd_level);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd failed on a chunk of " + f.path + ": " + ZSTD_getErrorName(n));
  // The stat above takes any regular file at this path as a finished block, so a block must appear
  // there whole or not at all.
  write_file_atomically(block, std::string_view(w.frame.data(), n));
  f.chunks[unit.chunk] = {hash, offset, size, n};
  return true;
}

// Runs after the last read and before any manifest is written. A file edited in between could
// otherwise be described by chunks from two different states.
void check_unchanged(const std::vector<TreeFile>& files) {
  for (const TreeFile& f : files) {
    struct stat st {};
    if (::lstat(f.full.c_str(), &st) != 0) throw_errno(errno, "lstat", f.full);
    if (static_cast<std::uint64_t>(st.st_size) != f.size || mtime_of(st) != f.mtime_ns) {
      throw std::runtime_error(f.full.string() + " changed while it was published");
    }
  }
}

// Compact JSON of an object whose members are given as (key, value text).
// The files map is written this way rather than as one JSON value: the
// ordered value type finds keys by a linear search, which is quadratic for
// the tens of thousands of files of a large build.
std::string object_text(std::initializer_list<std::pair<std::string_view, std::string>> members) {
  // Values are pasted in as they are and must already be valid JSON; only the keys are escaped.
  // ("a", "1") and ("b", "[]") give {"a":1,"b":[]}.
  std::string text = "{";
  for (const auto& [key, value] : members) {
    if (text.size() > 1) text += ',';
    text += Json(key).dump();
    text += ':';
    text += value;
  }
  text += '}';
  return text;
}

std::string manifest_text(const PublishOptions& o, const ManifestPart& part, const PublishedManifest& m) {
  std::string files = "{";
  for (const PublishedFile& f : m.files) {
    // Starts as an explicit array so that an empty file gets [] and not null. Chunk offsets are
    // not written: chunks follow each other without gaps, so adding up the sizes gives them.
    Json chunks = Json::array();
    for (const PublishedChunk& c : f.chunks) {
      chunks.push_back(Json{{"hash", c.hash}, {"size", c.size}, {"compressed_size", c.compressed_size}});
    }
    if (files.size() > 1) files += ',';
    files += Json(f.path).dump();
    files += ':';
    files += Json{{"mtime", f.mtime_ns}, {"size", f.size}, {"read_only", f.read_only}, {"chunks", std::move(chunks)}}.dump();
  }
  files += '}';
  Json properties = Json::array();
  for (const std::string& pattern : o.user_data_patterns) {
    properties.push_back(Json{{"install_path", pattern}, {"attributes", Json::array({"user_data"})}});
  }
  return object_text({
      {"version", "1"},
      {"priority", std::to_string(part.priority)},
      {"size", std::to_string(m.size)},
      {"ids", Json::array({part.manifest_id}).dump()},
      {"files", std::move(files)},
      {"registry_keys", "[]"},
      {"redistributable_label_ids", "[]"},
      {"launch_commands", "{}"},
      {"launch_options", "[]"},
      {"post_install_scripts", "{}"},
      {"file_properties", properties.dump()},
      {"storage", "null"},
      {"should_patch", "true"},
      {"build_id", Json(o.build_id).dump()},
  });
}

Json build_json(const PublishOptions& o) {
  Json manifests = Json::array();
  for (const ManifestPart& part : o.manifests) {
    manifests.push_back(Json{
        {"id", part.manifest_id},
        {"label", Json{{"id", part.label_id}, {"name", part.label_name}, {"application_id", o.application_id}}},
        {"platforms", Json::array({o.platform})},
        {"locales", Json::array({o.locale})},
    });
  }
  return Json{
      {"id", o.build_id},
      {"source_build_id", nullptr},
      {"application_id", o.application_id},
      {"manifests", std::move(manifests)},
      {"status", "READY"},
      {"created_at", o.created_at},
      {"creation_branch", Json{{"id", o.branch_id},
                               {"name", o.branch_name},
                               {"live_build_id", o.live ? Json(o.build_id) : Json(nullptr)},
                               {"created_at", o.created_at}}},
      {"version", o.version},
  };
}

// `expires` goes into the signature as well as into the field beside it, so the two must stay
// equal.
Json signatures_json(const PublishOptions& o) {
  Json answer = Json::object();
  for (const ManifestPart& part : o.manifests) {
    answer[part.manifest_id] = Json{
        {"expires", o.expires},
        {"signature", download_signature(o.signing_secret, o.application_id, o.branch_id, part.manifest_id, o.expires)},
        {"endpoint", o.content_endpoint},
    };
  }
  return answer;
}

// "/a/b/" has an empty file name and becomes "/a/b"; "/" has no relative part and stays. Left in
// place, the empty last component would spoil the comparison of components in publish_build.
fs::path without_trailing_separator(fs::path path) {
  return path.has_filename() || !path.has_relative_path() ? path : path.parent_path();
}

}  // namespace

// Ids differ for different n: 7 gives build 300000000000000007, manifest 400000000000000007 and
// version 1.0.7. The default options must already hold one manifest part.
PublishOptions release_options(unsigned n) {
  PublishOptions o;
  o.build_id = std::to_string(300000000000000000ull + n);
  o.manifests[0].manifest_id = std::to_string(400000000000000000ull + n);
  o.version = "1.0." + std::to_string(n);
  return o;
}

// If this throws midway, the blocks already stored stay, and a repeated run finds them by hash
// instead of compressing them again.
PublishedBuild publish_build(const fs::path& tree, const fs::path& out, const PublishOptions& options) {
  check_options(options);
  // Checked up front so that a bad secret fails before any block is written.
  (void)download_signature(options.signing_secret, options.application_id, options.branch_id, "0", 0);
  // An output inside the tree would be published with the next build.
  const fs::path tree_dir = without_trailing_separator(fs::weakly_canonical(tree));
  const fs::path out_dir = without_trailing_separator(fs::weakly_canonical(out));
  // Compares whole components: for the tree /a/b, the outputs /a/b and /a/b/c are refused, while
  // /a/bc passes, which a plain string prefix test would get wrong.
  if (std::mismatch(tree_dir.begin(), tree_dir.end(), out_dir.begin(), out_dir.end()).first == tree_dir.end()) {
    throw std::invalid_argument("output " + out.string() + " lies inside the tree " + tree.string());
  }
  std::vector<TreeFile> files = list_tree(tree, options);

  std::vector<ChunkUnit> units;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Rounds up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3. An empty file gets no chunk but
    // still appears in its manifest.
    const std::uint64_t count = (files[i].size + options.chunk_size - 1) / options.chunk_size;
    files[i].chunks.resize(static_cast<std::size_t>(count));
    for (std::size_t c = 0; c < count; ++c) units.push_back({i, c});
  }
  fs::create_directories(block_file(out, options.application_id, "x").parent_path());
  const unsigned workers = std::max(1u, options.threads == 0 ? processor_count() : options.threads);
  std::vector<Worker> state(workers);
  for (const Worker& w : state) {
    if (!w.cctx) throw std::bad_alloc();
  }
  // One char per unit and not vector<bool>, whose packed bits would make workers race on a shared
  // byte.
  std::vector<char> wrote(units.size(), 0);
  parallel_for(units.size(), workers, [&](std::size_t index, unsigned worker) {
    wrote[index] = publish_chunk(state[worker], files, units[index], out, options);
  });
  state.clear();
  check_unchanged(files);

  PublishedBuild build;
  build.application_id = options.application_id;
  build.branch_id = options.branch_id;
  build.build_id = options.build_id;
  build.content_root = out / kContentDir;
  build.store_root = out / kStoreDir;
  std::set<std::string> written;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const PublishedChunk& c = files[units[i].file].chunks[units[i].chunk];
    // When two workers both wrote the same block, only its first appearance is counted.
    if (wrote[i] && written.insert(c.hash).second) build.block_bytes_written += c.compressed_size;
  }
  build.blocks_written = written.size();
  for (const ManifestPart& part : options.manifests) {
    PublishedManifest m;
    m.id = part.manifest_id;
    m.label_id = part.label_id;
    m.label_name = part.label_name;
    m.file = manifest_file(out, options.application_id, options.build_id, part.manifest_id);
    build.manifests.push_back(std::move(m));
  }
  // Counts the distinct chunks of the whole build, including blocks that were already stored,
  // while `written` holds only new ones. The compressed sizes below count a repeated chunk each
  // time.
  std::set<std::string> hashes;
  for (TreeFile& f : files) {
    PublishedManifest& m = build.manifests[f.part];
    for (const PublishedChunk& c : f.chunks) {
      m.compressed_size += c.compressed_size;
      hashes.insert(c.hash);
    }
    m.size += f.size;
    m.chunks += f.chunks.size();
    // Moves the path and chunks out of `files`, so the counts are taken first and the list is not
    // used after this loop.
    m.files.push_back({std::move(f.path), f.size, f.mtime_ns, f.read_only, std::move(f.chunks)});
  }
  for (std::size_t i = 0; i < build.manifests.size(); ++i) {
    const PublishedManifest& m = build.manifests[i];
    write_file_atomically(m.file, manifest_text(options, options.manifests[i], m));
    build.files += m.files.size();
    build.size += m.size;
    build.compressed_size += m.compressed_size;
    build.chunks += m.chunks;
  }
  build.unique_chunks = hashes.size();

  const std::string record = build_json(options).dump();
  write_file_atomically(build_file(out, options.application_id, options.branch_id, options.build_id), record);
  write_file_atomically(signatures_file(out, options.application_id, options.build_id), signatures_json(options).dump());
  // Last of all, so the live record does not name a build whose manifests or signatures are still
  // to be written.
  if (options.live) write_file_atomically(live_build_file(out, options.application_id, options.branch_id), record);
  return build;
}

}  // namespace tessaron_testing
