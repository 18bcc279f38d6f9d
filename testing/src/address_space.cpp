/*
 * Caps the process's address space a little above what it already uses, so that a test can make
 * thread stacks fail to map, and reports the soft stack limit that sizes them.
 */
#include "tessaron_testing/address_space.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace tessaron_testing {

std::size_t default_thread_stack_bytes() {
  rlimit stack{};
  ::getrlimit(RLIMIT_STACK, &stack);
  return static_cast<std::size_t>(stack.rlim_cur);
}

void starve_thread_stacks(std::size_t headroom_bytes) {
  ::mallopt(M_ARENA_MAX, 1);  // per-thread malloc arenas would reserve 64 MiB each
  std::ifstream status("/proc/self/status");
  std::string line;
  long vm_kib = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stol(line.substr(7));
  }
  // VmSize is in KiB: 1000 with 4096 bytes of headroom gives 1028096.
  const rlim_t limit = static_cast<rlim_t>(vm_kib) * 1024 + headroom_bytes;
  const rlimit rl{limit, limit};
  if (::setrlimit(RLIMIT_AS, &rl) != 0) {
    std::perror("setrlimit");
    ::_exit(2);
  }
}

}  // namespace tessaron_testing
