#!/usr/bin/env bash
# The engine through its Node module on a slow line. For each rate and chunk
# size it installs a generated build, and with --pause also pauses at 40% and
# resumes; it reports the bytes the line carried against the build's block
# bytes, and the time against the line's (scripts/demo/line_bench.mjs says
# more). Two lines:
#   --line tc (the default): a real TCP bottleneck, a private network
#     namespace whose loopback passes everything through tc's token bucket
#     filter at the rate asked for (as a home line does: flows share one
#     queue, unevenly), nginx serving the blocks and the scripted store the
#     API, both inside it. Needs root (or a user namespace) and tc; says so
#     and exits 0 when the machine cannot make the namespace.
#   --line bucket: the shared-line server (one token bucket for every
#     connection, byte ranges answered) serving the blocks on 127.0.0.1; no
#     namespace.
# Not part of CI.
#
# Usage: bash scripts/line_bench.sh [--line tc|bucket] [--rates 150KiB,40KiB]
#            [--chunks 1MiB,64KiB] [--seconds 60] [--runs 1] [--pause]
#            [--baseline] (tc: a row of curl fetching the same blocks, the
#            line's own cost without the engine)
# Environment: TESSARON_BUILD_DIR (default: build); TESSARON_MODULE and
# TESSARON_TESTBUILD_PROGRAM to measure a module built elsewhere (nothing is
# built then); TESSARON_BENCH_WORK (the work directory; default: a new
# temporary directory, removed at the end).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ -n "${TESSARON_MODULE:-}" ] && [ -n "${TESSARON_TESTBUILD_PROGRAM:-}" ]; then
  module=$TESSARON_MODULE
  testbuild=$TESSARON_TESTBUILD_PROGRAM
else
  source "$root/scripts/demo/build_engine.sh"
  tessaron_build_engine "$root" line-bench
fi

line=tc
previous=''
for arg in "$@"; do
  [ "$previous" = --line ] && line=$arg
  case $arg in --line=*) line=${arg#--line=} ;; esac
  previous=$arg
done

work=${TESSARON_BENCH_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/tessaron-line-bench-XXXXXX")}
mkdir -p "$work"
[ -n "${TESSARON_BENCH_WORK:-}" ] || trap 'rm -rf "$work"' EXIT
run=(node "$root/scripts/demo/line_bench.mjs" --module "$module" --testbuild "$testbuild" --work "$work" "$@")

if [ "$line" != tc ]; then
  "${run[@]}"
  exit
fi

why=''
if ! command -v tc >/dev/null || ! command -v ip >/dev/null; then
  why='tc and ip (Debian iproute2) are not installed'
elif ! unshare -n true 2>/dev/null && ! unshare -Urn true 2>/dev/null; then
  why='this machine does not let a process make a network namespace of its own (unshare -n)'
fi
if [ -n "$why" ]; then
  echo "line-bench: skipped: $why"
  exit 0
fi
namespace=(unshare -n)
unshare -n true 2>/dev/null || namespace=(unshare -Urn)
"${namespace[@]}" "${run[@]}"
