/*
 * Publishes two releases of a generated tree into one output directory, serves them from a fake
 * store and runs patches against it, so driver tests work on real manifests and chunks. A test
 * either patches directly between two manifests or goes through the full update. Further releases
 * can be published from changed trees, each with a store of its own. The rest observes results
 * from outside the engine: digests and journal rows come from command line tools, a forked child
 * can be killed mid-patch, and wrapping file systems report writes and renames.
 */
#include "driver_fixture.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "tessaron/application_info.hpp"
#include "tessaron/patch/app_sender.hpp"
#include "tessaron/patch/update.hpp"
#include "tessaron/patch/update_driver.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"

namespace tessaron::patch::driver_testing {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;

namespace {

// Releases published with the same root share its "out" directory, while each has its own source
// tree. The manifest is read back from the published file, so tests use what a client would get,
// and at(0) throws if the build produced none.
PublishedRelease publish(const tessaron_testing::TreePlan& plan, const fs::path& root, unsigned n,
                         std::uint64_t chunk_size) {
  PublishedRelease r;
  r.tree = root / ("tree" + std::to_string(n));
  tessaron_testing::write_tree(plan, r.tree, 2);
  auto options = tessaron_testing::release_options(n);
  options.chunk_size = chunk_size;
  options.threads = 2;
  r.build = tessaron_testing::publish_build(r.tree, root / "out", options);
  r.manifest = manifest::Manifest::read(AbsolutePath::with_path(r.build.manifests.at(0).file));
  return r;
}

// Drops empty lines, so a tool that prints nothing gives an empty list and not one blank entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace

// The second plan is derived from the first, so patching from one to the other is an update of the
// same tree. Both are published before the store is created over their common output.
DriverWorld::DriverWorld(std::uint64_t size, std::uint64_t chunk_size) : chunk_size_(chunk_size) {
  const auto first = tessaron_testing::plan_tree(7, size);
  const auto second = tessaron_testing::plan_second_version(first);
  first_ = publish(first, dir_.path(), 1, chunk_size);
  second_ = publish(second, dir_.path(), 2, chunk_size);
  store_ = std::make_unique<tessaron_testing::FakeStore>(dir_.path() / "out");
}

// None stands for nothing installed and maps to an empty manifest, which makes a patch from it a
// fresh install.
const manifest::Manifest& DriverWorld::manifest(Release r) const {
  return r == Release::None ? empty_ : release(r).manifest;
}

api_client::ApiClient DriverWorld::client() const {
  return api_client::ApiClient(api_client::config::Config::new_from_client("token", "user-7", store_->url()));
}

// Small limits make even a little tree pass through flushing and splitting. Equal minimum and
// maximum fix the shards at 2, and 256 KiB in flight leaves room for four parcels of 64 KiB. Only
// a pointer to the file system is kept, so it must outlive the configuration.
patcher::TransferConfig DriverWorld::small_transfer(const tessaron_fs::FileSystem& file_system) {
  patcher::TransferConfig config;
  config.writer.autoflush_threshold_bytes = 64 * 1024;
  config.writer.min_shards = config.writer.max_shards = 2;
  config.reader.max_parcel_bytes = 64 * 1024;
  config.reader.max_inflight_request_bytes = 256 * 1024;
  config.reader.decode_threads = 1;
  config.file_system = &file_system;
  return config;
}

patcher::DriverEnvironment DriverWorld::default_environment() {
  patcher::DriverEnvironment environment;
  environment.transfer = small_transfer();
  return environment;
}

namespace {

application_info::ApplicationInfo record_of(const PublishedRelease& target, const fs::path& install_dir) {
  application_info::ApplicationInfo record;
  record.application_id = target.build.application_id;
  record.branch_id = target.build.branch_id;
  record.target_build_id = target.build.build_id;
  for (const auto& m : target.build.manifests) record.target_manifest_ids.push_back(m.id);
  record.install_path = install_dir.string();
  return record;
}

}  // namespace

void DriverWorld::patch(const fs::path& install_dir, Release from, Release to, app_sender::AppSender& sender,
                        const patcher::DriverEnvironment& environment, interrupt::Interrupt interrupt) const {
  // Only the starting side may be None, because the target needs a published build with manifest
  // ids.
  patch_to(install_dir, manifest(from), release(to), *store_, sender, environment, std::move(interrupt));
}

void DriverWorld::patch_to(const fs::path& install_dir, const manifest::Manifest& local,
                           const PublishedRelease& target, const tessaron_testing::FakeStore& store,
                           app_sender::AppSender& sender, const patcher::DriverEnvironment& environment,
                           interrupt::Interrupt interrupt) const {
  // Made from the target, so the record already names the build being installed, not the one on
  // disk.
  application_info::ApplicationInfo record = record_of(target, install_dir);

  // Every build here has one manifest.
  auto index = std::make_shared<request_signer::ManifestsIndex>();
  const std::uint64_t manifest_id = std::stoull(target.build.manifests.at(0).id);
  for (const auto& [path, file] : target.manifest.files) {
    // With a single manifest each chunk maps to the same id, so a hash that occurs in several
    // files is simply set to the same value again.
    for (const auto& chunk : file.chunks) (*index)[chunk.hash] = manifest_id;
  }
  std::vector<std::string> labels;
  for (const auto& m : target.build.manifests) labels.push_back(m.label_id);

  const AbsolutePath install = AbsolutePath::with_path(install_dir);
  patcher::do_patch(std::move(record), sender, install, local, target.manifest, manifest::Manifest::path(install),
                    std::move(index), std::move(labels), "win64",
                    api_client::ApiClient(api_client::config::Config::new_from_client("token", "user-7", store.url())),
                    std::move(interrupt), environment);
}

manifest::Manifest DriverWorld::update(const fs::path& install_dir, Release to, app_sender::AppSender& sender,
                                       const patcher::DriverEnvironment& environment,
                                       interrupt::Interrupt interrupt) const {
  const application_info::ApplicationInfo record = record_of(release(to), install_dir);
  api_client::ApiClient store_client = client();
  // Uses the real engine driver with the caller's environment. Unlike patch_to, which hands over
  // both manifests and the chunk index itself, this path starts from the record and manifest ids
  // alone.
  const patcher::EnginePatchDriver driver(environment);
  return patcher::update(record, sender, store_client, AbsolutePath::with_path(install_dir),
                         record.target_manifest_ids, "win64", std::move(interrupt), driver);
}

DriverWorld::ExtraRelease DriverWorld::publish_extra(const fs::path& tree, unsigned n, const std::string& name) const {
  ExtraRelease extra;
  extra.published.tree = tree;
  auto options = tessaron_testing::release_options(n);
  options.chunk_size = chunk_size_;
  options.threads = 2;
  // The name keeps this output apart from the shared "out", so the extra release is served only by
  // the store returned with it. That store lives as long as the returned object does.
  const fs::path out = dir_.path() / ("out-" + name);
  extra.published.build = tessaron_testing::publish_build(tree, out, options);
  extra.published.manifest = manifest::Manifest::read(AbsolutePath::with_path(extra.published.build.manifests.at(0).file));
  extra.store = std::make_unique<tessaron_testing::FakeStore>(out);
  return extra;
}

fs::path DriverWorld::tree_with(Release from, const std::string& name,
                               const std::map<std::string, std::string>& extra) const {
  const fs::path tree = dir_.path() / ("tree-" + name);
  // The copy refuses to overwrite existing files, so a name can be used once in a world.
  fs::copy(release(from).tree, tree, fs::copy_options::recursive);
  for (const auto& [path, bytes] : extra) {
    fs::create_directories((tree / path).parent_path());
    tessaron_testing::write_file(tree / path, bytes);
  }
  return tree;
}

std::map<std::string, std::string> DriverWorld::b2sums_of(Release r) const { return b2sums(release(r).tree); }

// Builds the expected digests after a patch: the target's files, with user data kept as it was
// installed. An installed config/user/keys.ini keeps its old digest even if the release ships one,
// while an old file elsewhere that the target lacks is not expected.
std::map<std::string, std::string> DriverWorld::content_after(Release to,
                                                          const std::map<std::string, std::string>& installed) const {
  auto expected = b2sums_of(to);
  const std::string pattern(tessaron_testing::kUserDataPattern);
  const std::string prefix = pattern.substr(0, pattern.size() - 1);  // "config/user/"
  for (const auto& [path, sum] : installed) {
    if (path.starts_with(prefix)) expected[path] = sum;
  }
  return expected;
}

// Returns the raw wait status, to be read with macros such as WIFEXITED. A body that throws ends
// with code 3. The child leaves through _exit, so the parent's destructors and exit handlers do
// not run a second time. Test expectations that fail inside the body stay in the child's memory,
// so the result has to travel by exit status or files.
int run_in_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    try {
      body();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  // Polls without blocking so the deadline can be enforced. A blocking wait would hang the whole
  // test run with a stuck child.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the child did not end within 60 s";
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

std::map<std::string, std::string> b2sums(const fs::path& dir) {
  // The digests are 128 bits long, and the double dash ends the options, so a path cannot be taken
  // for one.
  std::vector<std::string> argv = {"b2sum", "-l", "128", "--"};
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) argv.push_back(entry.path().string());
  }
  std::map<std::string, std::string> sums;
  // Size 4 means no file was added. Without file arguments b2sum would read standard input
  // instead.
  if (argv.size() == 4) return sums;
  for (const std::string& line : lines_of(tessaron_testing::output_of(argv))) {
    const auto blank = line.find("  ");
    if (blank == std::string::npos) throw std::runtime_error("unexpected b2sum line: " + line);
    // A line is the digest, two blanks and the path. The path is made relative to the directory,
    // so the maps of two trees can be compared directly.
    sums[fs::path(line.substr(blank + 2)).lexically_relative(dir).generic_string()] = line.substr(0, blank);
  }
  return sums;
}

JournalRows read_journal(const fs::path& install_dir) {
  const std::string db = (install_dir / "journal.sqlite").string();
  JournalRows rows;
  for (const std::string& line :
       lines_of(tessaron_testing::output_of({"sqlite3", "-separator", "|", db,
                                             "SELECT committed, position, relative_path FROM file_intents"}))) {
    // The path is selected last and only the first two bars are searched for, so a bar within the
    // path survives: 1|42|a|b.bin gives committed, position 42 and path a|b.bin.
    const auto a = line.find('|');
    const auto b = line.find('|', a + 1);
    rows.file_intents[line.substr(b + 1)] = {line.substr(0, a) == "1", std::stoll(line.substr(a + 1, b - a - 1))};
  }
  for (const std::string& line :
       lines_of(tessaron_testing::output_of({"sqlite3", db, "SELECT type FROM checkpoints"}))) {
    rows.checkpoints.insert(line);
  }
  rows.patch_intents =
      std::stoul(tessaron_testing::output_of({"sqlite3", db, "SELECT count(*) FROM patch_intent"}));
  return rows;
}

// A file of the recording file system: every call passed on, writes recorded.
class RecordingFile final : public tessaron_testing::ForwardingFile {
 public:
  // Holds a reference to its file system, which therefore has to outlive each file it has opened.
  RecordingFile(const RecordingFileSystem& owner, std::unique_ptr<tessaron_fs::File> file)
      : ForwardingFile(std::move(file)), owner_(owner) {}
  void write_at(std::uint64_t offset, const void* data, std::size_t size) override {
    // Recorded before the write is passed on, so the hook runs while these bytes are not yet
    // written, and a write that then fails is in the list too.
    owner_.record({path(), offset, size});
    inner().write_at(offset, data, size);
  }

 private:
  const RecordingFileSystem& owner_;
};

std::unique_ptr<tessaron_fs::File> RecordingFileSystem::open(const fs::path& path, tessaron_fs::OpenMode mode) const {
  return std::make_unique<RecordingFile>(*this, base().open(path, mode));
}

// Files can be opened by either method, so both wrap the result. Otherwise writes to files opened
// this way would be missed.
std::unique_ptr<tessaron_fs::File> RecordingFileSystem::open_owned(const fs::path& dir, const fs::path& relative,
                                                                   tessaron_fs::OpenMode mode) const {
  return std::make_unique<RecordingFile>(*this, base().open_owned(dir, relative, mode));
}

std::vector<RecordingFileSystem::Write> RecordingFileSystem::writes() const {
  // Returns a copy made under the lock, so the caller can go through it while other threads keep
  // writing.
  std::lock_guard lock(mu_);
  return writes_;
}

void RecordingFileSystem::record(Write write) const {
  std::uint64_t count = 0;
  {
    std::lock_guard lock(mu_);
    writes_.push_back(std::move(write));
    count = writes_.size();
  }
  // The count is taken under the lock but the hook runs outside it, so the hook may call writes()
  // without a deadlock. With several writers, hooks can overlap and arrive out of order.
  if (on_write) on_write(count);
}

void RenameHookFileSystem::rename(const fs::path& from, const fs::path& to) const {
  base().rename(from, to);
  // Reached only when the rename succeeded, since a failure throws past it. The hook therefore
  // sees the file under its new name.
  if (after_rename) after_rename(from, to);
}

}  // namespace tessaron::patch::driver_testing
