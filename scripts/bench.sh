#!/usr/bin/env bash
# The engine measured through its Node module against this machine's limits
# measured in the same run (scripts/demo/bench.mjs says which): a fresh
# install, an update and a verification of a generated build served by nginx
# on 127.0.0.1, for a small build and a 2 GiB one by default. Writes about
# 10 GB to the work directory for the 2 GiB build; not part of CI (CI runs a
# small size through CTest).
#
# Usage: bash scripts/bench.sh [--sizes 256MiB,2GiB]
# Environment: TESSARON_BUILD_DIR (default: build), TESSARON_BENCH_WORK (the
# work directory; default: a new temporary directory, removed at the end).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

sizes=256MiB,2GiB
while (($#)); do
  case $1 in
    --sizes) sizes=${2:?--sizes needs a value}; shift 2 ;;
    *) echo "usage: bash scripts/bench.sh [--sizes SIZE,...]" >&2; exit 2 ;;
  esac
done

source "$root/scripts/install_packages.sh"
tessaron_install_packages

build=${TESSARON_BUILD_DIR:-$root/build}
jobs=$(nproc)
((jobs > 4)) && jobs=4
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target corvane_tessaron_node tessaron_testbuild

module=$(find "$build/native_modules" -name corvane_tessaron.node -print -quit)
[ -n "$module" ] || { echo "bench: the engine module was not built" >&2; exit 1; }

work=${TESSARON_BENCH_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/tessaron-bench-XXXXXX")}
mkdir -p "$work"
[ -n "${TESSARON_BENCH_WORK:-}" ] || trap 'rm -rf "$work"' EXIT

node "$root/scripts/demo/bench.mjs" --module "$module" --testbuild "$build/testing/tessaron_testbuild" \
  --work "$work" --sizes "$sizes"
