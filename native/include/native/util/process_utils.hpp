// Questions about processes, answered on this platform from the /proc file
// system, and a reader of another process's memory with pattern and pointer
// searches.
//
// On this platform the memory reader lists no pages and reads nothing, so
// every scan calls no scanner and both searches answer empty lists; the
// search logic itself is in `detail` for the platforms that can read.
// Every failure is answered with an empty result ("", an empty list, false,
// 0); nothing is reported.
//
// Thread rule: free functions may be called from any thread; a
// ProcessMemReader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::util {

struct ProcessInfo {
  int pid = 0;
  std::string exePath;  // target of /proc/<pid>/exe, "" when unreadable
};

struct MemPageInfo {
  std::uintptr_t baseAddress = 0;
  std::size_t regionSize = 0;
};

// Always true on this platform.
bool IsProcess64Bit(int pid);
int GetMyProcessId();
// The own executable's path; "" when it cannot be read.
std::string GetMyProcessFilename();
ProcessInfo GetProcessInfo(int pid);
// The ids of the numeric directories of /proc, in directory order.
std::vector<int> GetAllProcessIds();
// Calls `fn(pid, executable path)` for each process whose path can be read,
// until `fn` returns false.
void EnumerateProcesses(const std::function<bool(int, const std::string&)>& fn);
// Always an empty ProcessInfo on this platform.
ProcessInfo GetFirstProcessByName(const std::string& name);

class CommandLineExtractor {
 public:
  // The raw contents of /proc/<pid>/cmdline (arguments separated by NUL
  // bytes), at most the first 4,096 bytes; "" when it cannot be opened.
  static std::string GetArgs(int pid);
};

class ProcessMemReader {
 public:
  // Receives (block bytes, block length, block base address); returns
  // whether to go on.
  using Scanner = std::function<bool(const std::uint8_t*, std::size_t, std::uintptr_t)>;
  // Whether to scan a page; an empty filter scans every page.
  using PageFilter = std::function<bool(const MemPageInfo&)>;

  // A reader of process `pid` scanning in blocks of `blockSize` bytes.
  explicit ProcessMemReader(int pid, std::size_t blockSize = 64 * 1024);

  // Lists the pages to scan; lists none on this platform.
  void CachePageInfo();
  // Copies from the target; always false on this platform.
  bool CopyBlock(std::uintptr_t address, void* out, std::size_t length) const;
  bool CopyString(std::uintptr_t address, char* out, std::size_t capacity) const;
  bool CopyStdString(std::uintptr_t address, std::string& out) const;
  // Always null on this platform.
  const void* RtlImageNtHeaderEx(std::uintptr_t base) const;
  // Always false on this platform.
  bool GetModuleExecutableSection();

  void ScanMemory(const Scanner& scanner, const PageFilter& filter);
  std::vector<std::uintptr_t> FindPointersTo(std::uintptr_t target, std::size_t limit, const PageFilter& filter);
  std::vector<std::uintptr_t> FindPattern(std::string_view pattern, std::size_t limit, const PageFilter& filter);

 private:
  // False when the scanner asked to stop.
  bool ScanPage(const MemPageInfo& page, const Scanner& scanner);

  std::size_t sizeOfPointer_ = 8;
  std::uintptr_t executableSection_ = 0;
  std::size_t executableSectionSize_ = 0;
  std::uintptr_t imageBase_ = 0;
  std::size_t imageSize_ = 0;
  int processHandle_ = 0;
  std::vector<MemPageInfo> cachedPageInfos_;
  std::vector<std::uint8_t> scanBuffer_;
};

namespace detail {

// Appends the address of every aligned pointer-sized word of the block that
// equals `target` (4-byte words compared as unsigned 32-bit values when
// `sizeOfPointer` is 4), stopping once `found` holds `limit` addresses (a
// limit of 0 still records the first match). Returns whether to go on.
bool ScanBlockForPointer(const std::uint8_t* block, std::size_t length, std::uintptr_t base,
                         std::size_t sizeOfPointer, std::uintptr_t target, std::size_t limit,
                         std::vector<std::uintptr_t>& found);

// Appends the address of each match of `pattern` in the block, matches not
// overlapping, with the same limit rule. An empty pattern matches nothing.
// Returns whether to go on.
bool ScanBlockForPattern(const std::uint8_t* block, std::size_t length, std::uintptr_t base,
                         std::string_view pattern, std::size_t limit, std::vector<std::uintptr_t>& found);

}  // namespace detail

}  // namespace corvane::util
