// Making thread creation fail for real: a child process (a death test) caps
// its address space just above what it uses, so the next thread stack cannot
// be mapped and pthread_create reports EAGAIN.
#pragma once

#include <cstddef>

namespace tessaron_testing {

// Sanitizer runtimes reserve large address ranges up front: a cap leaves
// them no room, so tests that starve the address space skip under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The stack size a new thread gets by default (the soft RLIMIT_STACK).
std::size_t default_thread_stack_bytes();

// Caps the address space at its current size plus `headroom_bytes`, with one
// malloc arena so that new threads do not reserve arenas of their own. Only
// for a child process: the cap stays for its life. Ends the process with
// exit code 2 when the cap cannot be set.
void starve_thread_stacks(std::size_t headroom_bytes);

}  // namespace tessaron_testing
