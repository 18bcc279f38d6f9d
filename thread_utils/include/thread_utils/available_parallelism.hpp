// The number of processors this process may run on.
#pragma once

#include <cstddef>

namespace thread_utils {

// The processors in this thread's CPU affinity mask (sched_getaffinity), so
// that a process pinned to fewer CPUs starts fewer workers; at least 1.
// Falls back to std::thread::hardware_concurrency() when the mask cannot be
// read. Safe from any thread; never throws.
std::size_t available_parallelism() noexcept;

}  // namespace thread_utils
