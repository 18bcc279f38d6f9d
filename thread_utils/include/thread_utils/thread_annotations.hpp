// Thread-safety annotations: the compiler-checked form of "guarded by".
//
// Under clang with -Wthread-safety these attributes let the compiler prove
// that every access to a GUARDED_BY member happens with its mutex held, and
// that functions marked REQUIRES / EXCLUDES are called in the right state.
// Under g++ (the product build) they expand to nothing. The test command runs
// the clang check once over the annotated libraries (scripts/test.sh).
//
// Only a type marked CAPABILITY can be named in these annotations: use
// `thread_utils::Mutex` and `thread_utils::MutexLock` (thread_utils/mutex.hpp);
// a plain std::mutex is invisible to the analysis.
//
// Header-only and dependency-free, so that every component (native/ too) may
// use it.
#pragma once

#if defined(__clang__)
#define TESSARON_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESSARON_THREAD_ANNOTATION(x)
#endif

#ifndef GUARDED_BY
#define GUARDED_BY(x) TESSARON_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) TESSARON_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) TESSARON_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) TESSARON_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef CAPABILITY
#define CAPABILITY(x) TESSARON_THREAD_ANNOTATION(capability(x))
#endif
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY TESSARON_THREAD_ANNOTATION(scoped_lockable)
#endif
#ifndef REQUIRES
#define REQUIRES(...) TESSARON_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) TESSARON_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRE
#define ACQUIRE(...) TESSARON_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) TESSARON_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) TESSARON_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#endif
#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) TESSARON_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#endif
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) TESSARON_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(...) TESSARON_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) TESSARON_THREAD_ANNOTATION(assert_capability(x))
#endif
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) TESSARON_THREAD_ANNOTATION(lock_returned(x))
#endif
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS TESSARON_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
