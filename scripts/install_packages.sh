#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, only
# those that are missing: a machine that has them all runs no apt at all.
# Non-interactive (CI has no terminal and no standard input). Sourced by
# scripts/test.sh and scripts/demo.sh, or run on its own.
tessaron_packages=(cmake ninja-build g++ pkg-config ccache
                   libgtest-dev libgmock-dev libbenchmark-dev
                   libzstd-dev libcurl4-openssl-dev libsqlite3-dev libfmt-dev libboost-stacktrace-dev
                   nlohmann-json3-dev libsodium-dev
                   libuv1-dev nginx-light
                   zstd sqlite3 jq python3 util-linux coreutils curl openssl strace
                   clang-16)  # the thread-safety check (CMakeLists.txt: thread_safety_check)

tessaron_install_packages() {
  local missing=() p
  for p in "${tessaron_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    local sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" </dev/null
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  tessaron_install_packages
fi
