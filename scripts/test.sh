#!/usr/bin/env bash
# Installs what the build needs (only what is missing), builds everything and
# runs every test. Usage: bash scripts/test.sh
# Environment: TESSARON_BUILD_DIR (default: build), TESSARON_SANITIZE_RUN=0 to
# skip the AddressSanitizer/UBSan pass.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

source "$root/scripts/install_packages.sh"
tessaron_install_packages

jobs=$(nproc)
# Many tests spend part of their time waiting (child processes, loopback
# servers, durable writes): twice as many run at once as there are cores keeps
# the cores busy.
test_jobs=$((2 * jobs))
build=${TESSARON_BUILD_DIR:-$root/build}
# ccache caches a compile that uses a precompiled header only with these.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"

# Line tables only (-g1): backtraces and sanitizer reports keep their files and
# lines, and every compile is about a quarter faster than with full -g. Unity
# builds compile the files of a folder in batches (cmake/Tessaron.cmake), which
# spares parsing the same headers once per file; the headers every test
# program includes are precompiled once per build.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_UNITY_BUILD=ON -DTESSARON_PRECOMPILED_HEADERS=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build "$build" -j "$jobs"
# Besides the test programs, this runs the clang thread-safety check of the
# production sources once (thread_safety_check, plain build only).
ctest --test-dir "$build" --output-on-failure -j "$test_jobs" --timeout 600

if [ "${TESSARON_SANITIZE_RUN:-1}" != 0 ]; then
  asan="$build-asan"
  cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_UNITY_BUILD=ON -DTESSARON_PRECOMPILED_HEADERS=ON \
        -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
        -DTESSARON_SANITIZE=address,undefined -DTESSARON_BENCHMARKS=OFF
  cmake --build "$asan" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$asan" --output-on-failure -j "$test_jobs" --timeout 900
fi
