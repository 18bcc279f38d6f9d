#!/usr/bin/env bash
# The engine measured through its Node module against this machine's limits
# measured in the same run (scripts/demo/bench.mjs says which): a fresh
# install, an update and a verification of a generated build served by nginx
# on 127.0.0.1, for a small build and a 2 GiB one by default. Writes about
# 10 GB to the work directory for the 2 GiB build; not part of CI (CI runs a
# small size through CTest).
#
# Usage: bash scripts/bench.sh [--sizes 256MiB,2GiB]
# Environment: TESSARON_BUILD_DIR (default: build), TESSARON_JOBS (build
# jobs; default: one per processor), TESSARON_BENCH_WORK (the work directory;
# default: a new temporary directory, removed at the end).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

sizes=256MiB,2GiB
while (($#)); do
  case $1 in
    --sizes) sizes=${2:?--sizes needs a value}; shift 2 ;;
    *) echo "usage: bash scripts/bench.sh [--sizes SIZE,...]" >&2; exit 2 ;;
  esac
done

source "$root/scripts/demo/build_engine.sh"
tessaron_build_engine "$root" bench

work=${TESSARON_BENCH_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/tessaron-bench-XXXXXX")}
mkdir -p "$work"
[ -n "${TESSARON_BENCH_WORK:-}" ] || trap 'rm -rf "$work"' EXIT

node "$root/scripts/demo/bench.mjs" --module "$module" --testbuild "$testbuild" \
  --work "$work" --sizes "$sizes"
