// Test support of the patch driver's tests: two releases of one generated
// tree (the second with every kind of change an update meets: shifted bytes,
// edits in place, replaced, added and removed files, user data, a file that
// becomes a directory), published and served by the fake store, and the
// pieces a patch run needs (record, manifests index, client, environment).
//
//   DriverWorld world;                         // releases 1 and 2, served
//   AppSenderProbe probe;
//   world.patch(install, Release::None, Release::First, probe.sender);
//   EXPECT_EQ(b2sums(content), world.b2sums_of(Release::First));
//
// Thread rule: test code, one thread (a forked child uses its own copy).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "fs/file_system.hpp"
#include "tessaron/api_client/client.hpp"
#include "tessaron/interrupt.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron/patch/driver.hpp"
#include "tessaron_testing/fake_store.hpp"
#include "tessaron_testing/forwarding_file_system.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "tessaron_testing/test_build.hpp"
#include "tessaron_testing/test_build_content.hpp"

namespace tessaron::patch::driver_testing {

enum class Release { None, First, Second };

struct PublishedRelease {
  std::filesystem::path tree;
  tessaron_testing::PublishedBuild build;
  manifest::Manifest manifest;
};

class DriverWorld {
 public:
  // A published build of a tree of one's own, served by a store of its own.
  struct ExtraRelease {
    PublishedRelease published;
    std::unique_ptr<tessaron_testing::FakeStore> store;
  };

  // Releases 1 and 2 of a tree of about `size` bytes cut into `chunk_size`
  // chunks, published and served.
  explicit DriverWorld(std::uint64_t size = 1536 * 1024, std::uint64_t chunk_size = 16 * 1024);

  const PublishedRelease& release(Release r) const { return r == Release::First ? first_ : second_; }
  // The installed manifest of `r`: the empty default for None.
  const manifest::Manifest& manifest(Release r) const;
  api_client::ApiClient client() const;

  // A transfer setting that flushes (and so commits) often, so that a run
  // stopped anywhere leaves positions in the journal.
  static patcher::TransferConfig small_transfer(const tessaron_fs::FileSystem& fs = tessaron_fs::system_file_system());

  // Runs the patch of `install_dir` from `from` to `to`.
  void patch(const std::filesystem::path& install_dir, Release from, Release to, app_sender::AppSender& sender,
             const patcher::DriverEnvironment& environment = default_environment(),
             interrupt::Interrupt interrupt = {}) const;
  // Runs the patch of `install_dir` from the installed manifest `local` to
  // `target`, whose builds `store` serves.
  void patch_to(const std::filesystem::path& install_dir, const manifest::Manifest& local,
                const PublishedRelease& target, const tessaron_testing::FakeStore& store,
                app_sender::AppSender& sender, const patcher::DriverEnvironment& environment = default_environment(),
                interrupt::Interrupt interrupt = {}) const;
  // Runs the whole update operation of `install_dir` to `to` (it reads the
  // installed "MANIFEST" and asks the store for the target) through the
  // engine's driver over `environment`; the manifest installed afterwards.
  manifest::Manifest update(const std::filesystem::path& install_dir, Release to, app_sender::AppSender& sender,
                            const patcher::DriverEnvironment& environment = default_environment(),
                            interrupt::Interrupt interrupt = {}) const;

  // The tree of `tree` (made by the test) published as release `n` (its ids:
  // the same ids as another release of that number, with other bytes) into
  // an output of its own, and served by a store of its own.
  ExtraRelease publish_extra(const std::filesystem::path& tree, unsigned n, const std::string& name) const;
  // A copy of the tree of `from`, named after `name`, with `extra` files
  // added or replaced (relative path -> bytes): a tree to publish_extra.
  std::filesystem::path tree_with(Release from, const std::string& name,
                                  const std::map<std::string, std::string>& extra) const;
  static patcher::DriverEnvironment default_environment();

  // "relative path" -> b2sum of every file of the tree of `r`.
  std::map<std::string, std::string> b2sums_of(Release r) const;
  // What "content" must hold once `to` is installed over a content of
  // `installed` sums: the tree of `to`, with the installed user data kept.
  std::map<std::string, std::string> content_after(Release to,
                                                   const std::map<std::string, std::string>& installed) const;

  tessaron_testing::FakeStore& store() const { return *store_; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  tessaron_testing::TempDir dir_{"tessaron-driver"};
  std::uint64_t chunk_size_ = 0;
  PublishedRelease first_;
  PublishedRelease second_;
  manifest::Manifest empty_;
  std::unique_ptr<tessaron_testing::FakeStore> store_;
};

// Runs `body` in a forked child that is meant to end itself with SIGKILL
// somewhere inside it (through an observer or a write hook of its
// environment); the child's wait status. A child that throws exits with 3; one
// still running after 60 s is killed, and the test fails.
int run_in_child(const std::function<void()>& body);

// "relative path" -> b2sum of every regular file under `dir` (b2sum -l 128).
std::map<std::string, std::string> b2sums(const std::filesystem::path& dir);

// What `sqlite3` reads from an install directory's journal.
struct JournalRows {
  // relative path -> (committed, position)
  std::map<std::string, std::pair<bool, std::int64_t>> file_intents;
  std::set<std::string> checkpoints;
  std::size_t patch_intents = 0;
};
JournalRows read_journal(const std::filesystem::path& install_dir);

// A file system that records every positioned write of the files it opens.
class RecordingFileSystem final : public tessaron_testing::ForwardingFileSystem {
 public:
  struct Write {
    std::filesystem::path path;
    std::uint64_t offset;
    std::uint64_t size;
  };
  std::unique_ptr<tessaron_fs::File> open(const std::filesystem::path& path,
                                          tessaron_fs::OpenMode mode) const override;
  std::unique_ptr<tessaron_fs::File> open_owned(const std::filesystem::path& dir, const std::filesystem::path& relative,
                                                tessaron_fs::OpenMode mode) const override;

  std::vector<Write> writes() const;
  // Called inside each write, before it is done, with the count of writes so
  // far (1 for the first); a forked child kills itself there.
  std::function<void(std::uint64_t)> on_write;

 private:
  friend class RecordingFile;
  void record(Write write) const;
  mutable std::mutex mu_;
  mutable std::vector<Write> writes_;
};

// A file system that tells `after_rename` of every rename once it is done
// (a forked child kills itself there: between a rename and whatever follows
// it).
class RenameHookFileSystem final : public tessaron_testing::ForwardingFileSystem {
 public:
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) const override;

  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> after_rename;
};

}  // namespace tessaron::patch::driver_testing
