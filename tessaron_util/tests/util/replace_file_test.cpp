#include "tessaron/util/replace_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_error/failure.hpp"
#include "tessaron_testing/fault_injecting_file_system.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::util {
namespace {

namespace fs = std::filesystem;
using tessaron_testing::read_file;
using tessaron_testing::TempDir;
using tessaron_testing::write_file;

mode_t entry_mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ReplaceFileTest, NewFileGetsTheUmaskModeAndAnExistingOneKeepsItsMode) {
  TempDir dir;
  const mode_t old_umask = ::umask(022);
  const fs::path fresh = dir.path() / "fresh.json";
  replace_file(fresh, "{}");
  ::umask(old_umask);
  EXPECT_EQ(read_file(fresh), "{}");
  EXPECT_EQ(entry_mode_of(fresh), 0644u);

  const fs::path existing = dir.path() / "existing.json";
  write_file(existing, std::string(5000, 'o'));
  ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
  replace_file(existing, "new");
  EXPECT_EQ(read_file(existing), "new");
  EXPECT_EQ(entry_mode_of(existing), 0640u);

  replace_file(existing, "");
  EXPECT_EQ(read_file(existing), "");
  EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(ReplaceFileTest, ALinkAtTheTargetIsReplacedNotFollowed) {
  TempDir dir;
  write_file(dir.path() / "real", "real");
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  replace_file(dir.path() / "link", "new");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(read_file(dir.path() / "link"), "new");
  EXPECT_EQ(read_file(dir.path() / "real"), "real");
}

TEST(ReplaceFileTest, ConcurrentReplacementsLeaveOneWholeContent) {
  TempDir dir;
  const fs::path target = dir.path() / "state.json";
  std::set<std::string> contents;
  for (int t = 0; t < 6; ++t) contents.insert(std::string(100000 + t, static_cast<char>('a' + t)));
  {
    std::vector<std::jthread> threads;
    for (const std::string& content : contents) {
      threads.emplace_back([&target, &content] {
        for (int i = 0; i < 20; ++i) replace_file(target, content);
      });
    }
  }
  EXPECT_TRUE(contents.count(read_file(target)));
  EXPECT_EQ(entries(dir.path()), 1u);
}

// A process killed in the middle of a replacement leaves its temporary file;
// the next replacement of the same target removes it, and nothing else.
TEST(ReplaceFileTest, StaleTemporariesOfTheTargetGoWithTheNextReplacement) {
  TempDir dir;
  const fs::path target = dir.path() / "MANIFEST";
  // No process has an id this large (the kernel's limit is far lower).
  const std::string gone = "2147483646";
  const std::string own = std::to_string(::getpid());
  const struct {
    std::string name;
    bool stays;
  } leftovers[] = {
      {".MANIFEST.tmp-" + gone + "-0", false},        // its writer is gone
      {".MANIFEST.tmp-" + own + "-999999", false},    // our id, but nothing of ours writes it
      {".MANIFEST.tmp-1-0", true},                    // its writer still runs
      {".application_info.json.tmp-" + gone + "-0", true},  // another target's
      {".MANIFEST.tmp-" + gone + "-x", true},         // not a name we make
      {"MANIFEST.tmp-" + gone + "-0", true},
  };
  for (const auto& l : leftovers) write_file(dir.path() / l.name, "torn");
  replace_file(target, "new");
  EXPECT_EQ(read_file(target), "new");
  for (const auto& l : leftovers) EXPECT_EQ(fs::exists(dir.path() / l.name), l.stays) << l.name;
  EXPECT_EQ(temporary_owner(".MANIFEST.tmp-" + gone + "-0", "MANIFEST"), 2147483646u);
  EXPECT_EQ(temporary_owner(".MANIFEST.tmp--0", "MANIFEST"), std::nullopt);
}

// The errno value of the `IoFailure` that `fn` fails with; 0 without failure.
template <class Fn>
int os_error_of(Fn&& fn) {
  try {
    fn();
  } catch (const tessaron_error::Error& e) {
    const auto* io = e.as<tessaron_error::IoFailure>();
    EXPECT_NE(io, nullptr) << e.debug();
    return io != nullptr && io->raw_os_error() ? *io->raw_os_error() : -1;
  }
  return 0;
}

using tessaron_testing::FsOp;

// A target holding "old record", and a file system that fails on request.
struct FailingReplace {
  TempDir dir;
  fs::path target = dir.path() / "application_info.json";
  tessaron_testing::FaultInjectingFileSystem faulty;

  FailingReplace() { write_file(target, "old record"); }
  // The errno value the replacement by `bytes` fails with.
  int replace(std::string_view bytes) {
    return os_error_of([&] { replace_file(faulty, target, bytes); });
  }
};

// Whichever step fails before the rename, the old content stays whole and the
// temporary file goes.
TEST(ReplaceFileTest, AFailedStepBeforeTheRenameKeepsTheOldFileAndNoTemporary) {
  struct Case {
    const char* what;
    FsOp op;
    int error;
  };
  const Case cases[] = {
      {"the temporary cannot be created", FsOp::Open, EACCES},
      {"the old mode cannot be carried over", FsOp::SetPermissions, EPERM},
      {"the quota is exhausted", FsOp::WriteAt, EDQUOT},
      {"fsync fails", FsOp::Sync, EIO},
      {"close reports a late write error", FsOp::Close, EIO},
      {"the rename is refused", FsOp::Rename, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FailingReplace r;
    r.faulty.fail_nth(c.op, 1, c.error);
    EXPECT_EQ(r.replace(std::string(100000, 'n')), c.error);
    EXPECT_EQ(read_file(r.target), "old record");
    EXPECT_EQ(entries(r.dir.path()), 1u) << "temporary file left behind";
    EXPECT_EQ(r.faulty.calls(FsOp::SyncDirectory), 0u);
  }
}

// A disk that fills up in the middle of the new content.
TEST(ReplaceFileTest, ADiskFullHalfwayKeepsTheOldFile) {
  FailingReplace r;
  r.faulty.fail_writes_after(4096, ENOSPC);
  EXPECT_EQ(r.replace(std::string(100000, 'n')), ENOSPC);
  EXPECT_EQ(read_file(r.target), "old record");
  EXPECT_EQ(entries(r.dir.path()), 1u);
}

// When the temporary file cannot be removed either, the failure that stopped
// the replacement is the one reported.
TEST(ReplaceFileTest, TheFirstFailureIsReportedWhenCleaningUpFailsToo) {
  FailingReplace r;
  r.faulty.fail_nth(FsOp::Sync, 1, EIO);
  r.faulty.fail_nth(FsOp::Unlink, 1, EACCES);
  EXPECT_EQ(r.replace("new"), EIO);
  EXPECT_EQ(read_file(r.target), "old record");
}

// After the rename the new content is in place; a failing directory flush is
// still reported, since the rename may not survive a power cut.
TEST(ReplaceFileTest, AFailedDirectorySyncIsReportedWithTheNewContentWhole) {
  FailingReplace r;
  r.faulty.fail_nth(FsOp::SyncDirectory, 1, EIO);
  EXPECT_EQ(r.replace("new content"), EIO);
  EXPECT_EQ(read_file(r.target), "new content");
  EXPECT_EQ(entries(r.dir.path()), 1u);
  // The data was flushed before the rename, the directory after it.
  EXPECT_EQ(r.faulty.calls(FsOp::Sync), 1u);
  EXPECT_EQ(r.faulty.calls(FsOp::Rename), 1u);
}

TEST(ReplaceFileTest, MissingDirectoryFailsWithNotFound) {
  TempDir dir;
  try {
    replace_file(dir.path() / "no" / "file", "x");
    ADD_FAILURE() << "no failure";
  } catch (const tessaron_error::Error& e) {
    ASSERT_NE(e.as<tessaron_error::IoFailure>(), nullptr);
    EXPECT_EQ(e.as<tessaron_error::IoFailure>()->raw_os_error(), ENOENT);
  }
}

}  // namespace
}  // namespace tessaron::util
