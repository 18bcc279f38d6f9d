# Sourced by scripts/demo.sh and scripts/bench.sh: installs the missing
# Debian packages, checks for Node.js, and builds the engine's module and the
# test-build generator, saying before each step what it is about to do.
# Sets `module` and `testbuild` (their paths).
# Environment: TESSARON_BUILD_DIR (default: build), TESSARON_JOBS (parallel
# build jobs; default: one per processor).
tessaron_build_engine() {
  local root=$1 name=$2
  local targets=(corvane_tessaron_node tessaron_testbuild)
  echo "$name: checking the Debian packages it needs"
  source "$root/scripts/install_packages.sh"
  tessaron_install_packages
  if ! command -v node >/dev/null; then
    echo "$name: Node.js 20 is needed (node on PATH)" >&2
    exit 1
  fi
  local build=${TESSARON_BUILD_DIR:-$root/build}
  if [ ! -f "$build/build.ninja" ]; then
    echo "$name: configuring the build in $build"
  fi
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  module=$build/native_modules/corvane_tessaron/corvane_tessaron.node
  testbuild=$build/testing/tessaron_testbuild
  local jobs=${TESSARON_JOBS:-$(nproc)}
  if [ -f "$module" ] && [ -f "$testbuild" ]; then
    echo "$name: the module and the test-build tool are built; rebuilding what changed, if anything"
    # Without the lines that say there was nothing to do.
    cmake --build "$build" -j "$jobs" --target "${targets[@]}" |
      { grep -v -e '^\[0/[0-9]*\] Re-checking globbed directories' -e '^ninja: no work to do' || true; }
  else
    echo "$name: building the module and the test-build tool in $build (several minutes on two cores; once only)"
    cmake --build "$build" -j "$jobs" --target "${targets[@]}"
  fi
  if [ ! -f "$module" ]; then
    echo "$name: the engine module was not built" >&2
    exit 1
  fi
}
