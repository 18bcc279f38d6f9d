// The /proc readers against readlink and the kernel's own cmdline, and the
// memory reader's fixed answers on this platform.
#include "native/util/process_utils.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "native/core/autorelease_pool.hpp"
#include "native/util/process_utils_linux.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"

// Checks the process helpers against answers obtained outside them: getpid, the readlink program
// and files under /proc. SleepingChild supplies live processes with known arguments, and the id it
// gives is what the listing and command-line tests pass to the readers. The memory reader is
// driven through its public methods, which find nothing here, so its block searches are called
// directly on small arrays. The spawn calls hand the test's own environment to their children,
// which is why environ is declared.
extern char** environ;

namespace corvane::util {
namespace {

// A shell waiting on `sleep`, with the given extra arguments (which it
// ignores), ended with its `sleep` when the test ends.
class SleepingChild {
 public:
  // The argument list must be complete before pointers into it are taken: a later insert could
  // move the strings and leave args dangling.
  explicit SleepingChild(std::vector<std::string> extra) {
    // The trailing "exit 0" keeps a shell from replacing itself with sleep, so the command line
    // stays the shell's. The second "sh" becomes $0, which makes the extra arguments $1 onwards,
    // unused by the script.
    argv_ = {"sh", "-c", "sleep 30 </dev/null >/dev/null 2>&1; exit 0", "sh"};
    argv_.insert(argv_.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (std::string& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    // A process group of its own, so that its `sleep` goes with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group whose id equals the child's pid; the destructor's kill(-pid_)
    // depends on that.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // After a failed spawn pid_ must be 0: the tests assert on it, and the destructor then sends
    // no signal.
    if (::posix_spawnp(&pid_, "sh", nullptr, &attr, args.data(), environ) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attr);
  }
  // The negative id signals the whole group, shell and sleep together. The wait then reaps the
  // shell, so no zombie stays listed in /proc.
  ~SleepingChild() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int pid() const { return pid_; }

 private:
  std::vector<std::string> argv_;
  pid_t pid_ = 0;
};

TEST(ProcessUtils, OwnProcessAnswersEqualProcAndReadlink) {
  EXPECT_EQ(GetMyProcessId(), ::getpid());
  const std::string exe = tessaron_testing::output_of({"readlink", "/proc/" + std::to_string(::getpid()) + "/exe"});
  // readlink ends its output with a newline, which the helper's answer lacks.
  EXPECT_EQ(GetMyProcessFilename() + "\n", exe);
  const ProcessInfo info = GetProcessInfo(::getpid());
  EXPECT_EQ(info.pid, ::getpid());
  EXPECT_EQ(info.exePath, GetMyProcessFilename());
  // No process has a /proc/0 directory, so the path comes back empty.
  EXPECT_EQ(GetProcessInfo(0).exePath, "");
  EXPECT_TRUE(IsProcess64Bit(::getpid()));
  EXPECT_EQ(ModuleBasePath(), "");
}

TEST(ProcessUtils, ReadsAnExecutablePathLongerThan1024Bytes) {
  tessaron_testing::TempDir dir;
  std::filesystem::path deep = dir.path();
  // Six names of 200 bytes plus separators give 1,206 bytes before the temporary directory's
  // prefix is counted. Splitting the length matters because Linux file systems commonly cap a
  // single name at 255 bytes.
  for (int i = 0; i < 6; ++i) deep /= std::string(200, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep);
  const std::filesystem::path program = deep / "sleep-copy";
  std::string sleep = tessaron_testing::output_of({"sh", "-c", "command -v sleep"});
  sleep.pop_back();  // the newline
  // A real copy is needed: for a program started through a symbolic link, /proc/<pid>/exe names
  // the link's target, which would be the short path.
  std::filesystem::copy_file(sleep, program);
  ASSERT_GT(program.string().size(), 1024u);
  pid_t pid = 0;
  std::string path = program.string(), seconds = "30";
  char* args[] = {path.data(), seconds.data(), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, args, environ), 0);
  // An EXPECT rather than an ASSERT, so a mismatch still reaches the kill and wait below.
  EXPECT_EQ(GetProcessInfo(pid).exePath, path);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ProcessUtils, ListsTheNumericDirectoriesOfProc) {
  SleepingChild child({});
  ASSERT_GT(child.pid(), 0);
  const std::vector<int> ids = GetAllProcessIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), ::getpid()), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), child.pid()), ids.end());
  // /proc also holds names such as "self"; one wrongly converted to a number would typically show
  // up as 0.
  EXPECT_EQ(std::find(ids.begin(), ids.end(), 0), ids.end());
  int seen = 0;
  bool foundSelf = false;
  // foundSelf is assigned for the test's own pid alone, so entries visited before or after it
  // cannot change the result.
  EnumerateProcesses([&](int pid, const std::string& path) {
    ++seen;
    if (pid == ::getpid()) foundSelf = path == GetMyProcessFilename();
    return !foundSelf;
  });
  EXPECT_TRUE(foundSelf);
  EXPECT_GE(seen, 1);
  // The lookup answers pid 0 even though a child started as "sh" is alive at this point.
  EXPECT_EQ(GetFirstProcessByName("sh").pid, 0);
}

TEST(CommandLineExtractor, GivesTheRawCmdlineUpTo4096Bytes) {
  SleepingChild shortChild({"--", "a b", "c"});
  // The fixed arguments take 53 bytes with their terminators and the long ones 3,001 each, 6,055
  // in all, so the 4,096-byte cut falls inside the run of y.
  SleepingChild longChild({std::string(3000, 'x'), std::string(3000, 'y')});
  ASSERT_GT(shortChild.pid(), 0);
  ASSERT_GT(longChild.pid(), 0);
  // The kernel fills cmdline once the child has exec'd: wait for it.
  for (int i = 0; i < 2000 && CommandLineExtractor::GetArgs(longChild.pid()).size() < 4096; ++i) ::usleep(1000);
  std::string expected;
  // Each argument keeps its terminating NUL, the last one included, and "a b" appears without
  // quotes.
  for (const char* arg : {"sh", "-c", "sleep 30 </dev/null >/dev/null 2>&1; exit 0", "sh", "--", "a b", "c"}) expected += std::string(arg) + '\0';
  EXPECT_EQ(CommandLineExtractor::GetArgs(shortChild.pid()), expected);
  const std::string full =
      tessaron_testing::read_file("/proc/" + std::to_string(longChild.pid()) + "/cmdline");
  ASSERT_GT(full.size(), 4096u);
  EXPECT_EQ(CommandLineExtractor::GetArgs(longChild.pid()), full.substr(0, 4096));
  EXPECT_EQ(CommandLineExtractor::GetArgs(0), "");
}

TEST(ProcessMemReader, FindsNothingOnThisPlatform) {
  // The target is the test's own process, so the empty results below do not come from a lack of
  // permission.
  ProcessMemReader reader(::getpid());
  reader.CachePageInfo();
  int scanned = 0;
  reader.ScanMemory([&](const std::uint8_t*, std::size_t, std::uintptr_t) { return ++scanned, true; }, {});
  EXPECT_EQ(scanned, 0);
  EXPECT_TRUE(reader.FindPattern("abc", 10, {}).empty());
  EXPECT_TRUE(reader.FindPointersTo(0x1234, 10, {}).empty());
  char buffer[8];
  std::string text;
  EXPECT_FALSE(reader.CopyBlock(0, buffer, sizeof buffer));
  EXPECT_FALSE(reader.CopyString(0, buffer, sizeof buffer));
  EXPECT_FALSE(reader.CopyStdString(0, text));
  EXPECT_EQ(reader.RtlImageNtHeaderEx(0), nullptr);
  EXPECT_FALSE(reader.GetModuleExecutableSection());
  const AutoreleasePool pool;
}

TEST(ProcessMemReader, BlockSearchesFollowTheLimitRule) {
  const std::string block = "..abc..abcabc..";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
  std::vector<std::uintptr_t> found;
  // The matches at offsets 2, 7 and 10 are reported with the base 1000 added. True means the limit
  // did not end the search; the calls below return false once it does.
  EXPECT_TRUE(detail::ScanBlockForPattern(bytes, block.size(), 1000, "abc", 10, found));
  EXPECT_EQ(found, (std::vector<std::uintptr_t>{1002, 1007, 1010}));
  found.clear();
  EXPECT_FALSE(detail::ScanBlockForPattern(bytes, block.size(), 0, "abc", 2, found));
  EXPECT_EQ(found.size(), 2u);
  found.clear();
  EXPECT_FALSE(detail::ScanBlockForPattern(bytes, block.size(), 0, "abc", 0, found)) << "limit 0 keeps the first";
  EXPECT_EQ(found.size(), 1u);
  found.clear();
  // An empty pattern matches nowhere instead of at each offset, and the search still counts as
  // completed.
  EXPECT_TRUE(detail::ScanBlockForPattern(bytes, block.size(), 0, "", 5, found));
  EXPECT_TRUE(found.empty());

  const std::uint64_t words[] = {7, 0x1122334455667788ULL, 7, 3};
  const auto* wordBytes = reinterpret_cast<const std::uint8_t*>(words);
  found.clear();
  // The 7s are words 0 and 2, so with base 64 and 8-byte words they lie at 64 and 64 + 16 = 80.
  EXPECT_TRUE(detail::ScanBlockForPointer(wordBytes, sizeof words, 64, 8, 7, 10, found));
  EXPECT_EQ(found, (std::vector<std::uintptr_t>{64, 80}));
  found.clear();
  // 4-byte words compare as unsigned 32-bit values.
  EXPECT_TRUE(detail::ScanBlockForPointer(wordBytes, sizeof words, 0, 4, 0x55667788, 10, found));
  // On a little-endian machine the low half of word 1, 0x55667788, comes first, at offset 8; its
  // high half follows at 12.
  EXPECT_EQ(found, (std::vector<std::uintptr_t>{8}));
}

}  // namespace
}  // namespace corvane::util
