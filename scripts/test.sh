#!/usr/bin/env bash
# Installs what the build needs (only what is missing), builds everything and
# runs every test. Usage: bash scripts/test.sh
# Environment: TESSARON_BUILD_DIR (default: build), TESSARON_SANITIZE_RUN=0 to
# skip the AddressSanitizer/UBSan pass.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(cmake ninja-build g++ pkg-config ccache
          libgtest-dev libgmock-dev libbenchmark-dev
          libzstd-dev libcurl4-openssl-dev libsqlite3-dev libfmt-dev libboost-stacktrace-dev
          nlohmann-json3-dev libsodium-dev
          libuv1-dev nginx-light
          zstd sqlite3 jq python3 util-linux coreutils curl openssl strace)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" </dev/null
fi

jobs=$(nproc)
build=${TESSARON_BUILD_DIR:-$root/build}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

if [ "${TESSARON_SANITIZE_RUN:-1}" != 0 ]; then
  asan="$build-asan"
  cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DTESSARON_SANITIZE=address,undefined -DTESSARON_BENCHMARKS=OFF
  cmake --build "$asan" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$asan" --output-on-failure -j "$jobs" --timeout 900
fi
