#!/usr/bin/env bash
# The main job in one command: installs the missing Debian packages, builds
# the engine's Node module and the test-build generator, and runs the demo
# (scripts/demo/demo.mjs): a game build and its update served on 127.0.0.1,
# installed, paused and resumed, updated, repaired, set up and uninstalled
# through the module's class "Tessaron", every step checked against the
# builds' files. Needs Node.js 20 (its Node-API headers come with it). It
# says what it is doing before each long step: the first build takes several
# minutes.
#
# Usage: bash scripts/demo.sh [--size SIZE] [--seed N] [--keep]
#   --size SIZE  the build's size (default 256MiB; units B, KiB, MiB, GiB)
#   --keep       keep the work directory (the builds, the install, the
#                engine's log "tessaron.log") instead of removing it
# Environment: TESSARON_BUILD_DIR (default: build), TESSARON_JOBS (build
# jobs; default: one per processor), TESSARON_DEMO_WORK (the work directory;
# default: a new temporary directory).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

size=256MiB
seed=1
keep=0
while (($#)); do
  case $1 in
    --size) size=${2:?--size needs a value}; shift 2 ;;
    --seed) seed=${2:?--seed needs a value}; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: bash scripts/demo.sh [--size SIZE] [--seed N] [--keep]" >&2; exit 2 ;;
  esac
done

echo "demo: a game installed, paused, updated, repaired, set up and uninstalled through the engine's Node module"
source "$root/scripts/demo/build_engine.sh"
tessaron_build_engine "$root" demo

work=${TESSARON_DEMO_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/tessaron-demo-XXXXXX")}
mkdir -p "$work"
if ((keep)); then
  echo "demo: the work directory stays: $work"
else
  trap 'echo "demo: removing the work directory $work"; rm -rf "$work"' EXIT
fi

node "$root/scripts/demo/demo.mjs" --module "$module" --testbuild "$testbuild" \
  --work "$work" --size "$size" --seed "$seed"
