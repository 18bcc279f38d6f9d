# Sourced by scripts/demo.sh and scripts/bench.sh: installs the missing
# Debian packages, checks for Node.js, and builds the engine's module and the
# test-build generator. Sets `module` and `testbuild` (their paths).
# Environment: TESSARON_BUILD_DIR (default: build), TESSARON_JOBS (parallel
# build jobs; default: one per processor).
tessaron_build_engine() {
  local root=$1 name=$2
  source "$root/scripts/install_packages.sh"
  tessaron_install_packages
  if ! command -v node >/dev/null; then
    echo "$name: Node.js 20 is needed (node on PATH)" >&2
    exit 1
  fi
  local build=${TESSARON_BUILD_DIR:-$root/build}
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "${TESSARON_JOBS:-$(nproc)}" --target corvane_tessaron_node tessaron_testbuild
  module=$(find "$build/native_modules" -name corvane_tessaron.node -print -quit)
  testbuild=$build/testing/tessaron_testbuild
  if [ -z "$module" ]; then
    echo "$name: the engine module was not built" >&2
    exit 1
  fi
}
