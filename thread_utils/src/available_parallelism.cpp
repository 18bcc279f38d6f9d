#include "thread_utils/available_parallelism.hpp"

#include <sched.h>

#include <cerrno>
#include <thread>

namespace thread_utils {

std::size_t available_parallelism() noexcept {
  // The kernel refuses a mask smaller than its own CPU limit (EINVAL), so
  // grow the mask until it fits.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int error = rc == 0 ? 0 : errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0 && count > 0) return static_cast<std::size_t>(count);
    if (rc != 0 && error != EINVAL) break;
  }
  const unsigned fallback = std::thread::hardware_concurrency();
  return fallback > 0 ? fallback : 1;
}

}  // namespace thread_utils
