// The process utilities on Linux: /proc readers, and fixed answers where
// this platform has no counterpart.
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "native/util/process_utils.hpp"
#include "native/util/process_utils_linux.hpp"

namespace corvane::util {
namespace {

constexpr std::size_t kMaxCommandLineBytes = 4096;

// The target of /proc/<pid>/exe; "" when it cannot be read or does not fit
// (a truncated path would name another file).
std::string ReadExecutablePath(int pid) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
  std::string target(PATH_MAX + 1, '\0');
  const ssize_t length = ::readlink(link, target.data(), target.size());
  if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return "";
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// A process id from a directory name of /proc: decimal digits only, no sign
// or spaces, within int; 0 otherwise.
int ParseProcessId(const char* name) {
  long long value = 0;
  if (*name == '\0') return 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
    value = value * 10 + (*c - '0');
    if (value > INT_MAX) return 0;
  }
  return static_cast<int>(value);
}

}  // namespace

std::string ModuleBasePath() { return ""; }

bool IsProcess64Bit(int /*pid*/) { return true; }

int GetMyProcessId() { return static_cast<int>(::getpid()); }

std::string GetMyProcessFilename() { return ReadExecutablePath(GetMyProcessId()); }

ProcessInfo GetProcessInfo(int pid) { return ProcessInfo{pid, ReadExecutablePath(pid)}; }

std::vector<int> GetAllProcessIds() {
  std::vector<int> ids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return ids;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_type != DT_DIR) continue;
    if (const int pid = ParseProcessId(entry->d_name); pid != 0) ids.push_back(pid);
  }
  ::closedir(proc);
  return ids;
}

void EnumerateProcesses(const std::function<bool(int, const std::string&)>& fn) {
  for (const int pid : GetAllProcessIds()) {
    const std::string path = ReadExecutablePath(pid);
    if (path.empty()) continue;
    if (!fn(pid, path)) return;
  }
}

ProcessInfo GetFirstProcessByName(const std::string& /*name*/) { return ProcessInfo{}; }

std::string CommandLineExtractor::GetArgs(int pid) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/%d/cmdline", pid);
  std::FILE* file = std::fopen(name, "rbe");
  if (file == nullptr) return "";
  std::string args(kMaxCommandLineBytes, '\0');
  args.resize(std::fread(args.data(), 1, args.size(), file));
  std::fclose(file);
  return args;
}

void ProcessMemReader::CachePageInfo() { cachedPageInfos_.clear(); }

bool ProcessMemReader::CopyBlock(std::uintptr_t, void*, std::size_t) const { return false; }

bool ProcessMemReader::CopyString(std::uintptr_t, char*, std::size_t) const { return false; }

bool ProcessMemReader::CopyStdString(std::uintptr_t, std::string&) const { return false; }

const void* ProcessMemReader::RtlImageNtHeaderEx(std::uintptr_t) const { return nullptr; }

bool ProcessMemReader::GetModuleExecutableSection() { return false; }

}  // namespace corvane::util
