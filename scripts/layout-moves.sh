#!/usr/bin/env bash
# The mechanical part of splitting tessaron/ into one folder per library:
# moves files (git mv, history kept) and rewrites include lines, qualified
# names and target names. Re-runnable: a second run finds nothing to do, and
# a run on a tree with more files in the old folders moves those too (a file
# goes by the folder it is in). The CMakeLists.txt files and the README are
# edited by hand, apart from this.
#
#   tessaron/.../util/                       -> tessaron_util/
#   tessaron/.../manifest/, registry*        -> tessaron_manifest/
#   tessaron/.../api_client/, credentials/   -> tessaron_api/
#   tessaron/.../config/                     -> tessaron_publish/ (headers stay tessaron/config/...)
#   the rest of tessaron/{include,src,tests,bench}/ -> tessaron_engine/
#   tessaron_parcel's byte buffer            -> tessaron_base/ (namespace tessaron_base::byte_buffer)
#
# Test support that the tests of more than one library use goes to the
# lowest of them, in its testing/include/ (include lines unchanged).
#
# Usage: bash <path>/layout-moves.sh, run inside the work tree to change.
set -euo pipefail
root=$(git rev-parse --show-toplevel)
cd "$root"
self=scripts/layout-moves.sh

# Moves one tracked file; nothing if it is gone already.
move_file() {
  local from=$1 to=$2
  [ -n "$(git ls-files -- "$from")" ] || return 0
  mkdir -p "$(dirname "$to")"
  git mv -k "$from" "$to"
}

# Moves every tracked file under folder $1 to folder $2, keeping the path
# below the folder.
move_tree() {
  local from=$1 to=$2 f
  git ls-files -z -- "$from" | while IFS= read -r -d '' f; do
    move_file "$f" "$to/${f#"$from"/}"
  done
}

# The byte buffer and its pool: the bottom library both the download client
# and the parcels use.
move_file tessaron_parcel/include/tessaron_parcel/byte_buffer.hpp tessaron_base/include/tessaron_base/byte_buffer.hpp
move_file tessaron_parcel/src/model/byte_buffer.cpp tessaron_base/src/byte_buffer.cpp
move_file tessaron_parcel/tests/model/byte_buffer_test.cpp tessaron_base/tests/byte_buffer_test.cpp

# Shared test support, with the lowest library whose tests use it.
move_file tessaron/tests/support/failure_display.hpp tessaron_util/testing/include/support/failure_display.hpp
move_file tessaron/tests/support/rle_frame.hpp tessaron_util/testing/include/support/rle_frame.hpp
move_file tessaron/tests/support/json_outcome.hpp tessaron_manifest/testing/include/support/json_outcome.hpp
move_file tessaron/tests/support/manifest_records.hpp tessaron_manifest/testing/include/support/manifest_records.hpp
move_file tessaron/tests/api_client/fake_timing.hpp tessaron_api/testing/include/api_client/fake_timing.hpp
move_file tessaron/tests/api_client/patch_calls_support.hpp tessaron_api/testing/include/api_client/patch_calls_support.hpp

# The libraries of tessaron/, each to its folder.
for part in include/tessaron src tests bench; do
  move_tree "tessaron/$part/util" "tessaron_util/$part/util"
  move_tree "tessaron/$part/manifest" "tessaron_manifest/$part/manifest"
  move_tree "tessaron/$part/api_client" "tessaron_api/$part/api_client"
  move_tree "tessaron/$part/credentials" "tessaron_api/$part/credentials"
  move_tree "tessaron/$part/config" "tessaron_publish/$part/config"
done
move_file tessaron/include/tessaron/registry.hpp tessaron_manifest/include/tessaron/registry.hpp
move_file tessaron/src/registry.cpp tessaron_manifest/src/registry.cpp
move_file tessaron/tests/registry_test.cpp tessaron_manifest/tests/registry_test.cpp
for part in include src tests bench; do
  move_tree "tessaron/$part" "tessaron_engine/$part"
done
# tessaron/CMakeLists.txt is replaced by the new folders' own, by hand.

# Text rewrites: perl expression $2 over the tracked files (this script
# excepted) that match $1 and the pathspecs after it.
rewrite() {
  local pattern=$1 expr=$2; shift 2
  { git grep -lzP -e "$pattern" -- "$@" ":!$self" || true; } | xargs -0 -r perl -pi -e "$expr"
}

# The byte buffer's include line and namespace; unqualified uses inside
# tessaron_parcel are qualified, so that no alias is needed.
rewrite 'tessaron_parcel/byte_buffer\.hpp|(?<![\w:])byte_buffer::|tessaron_parcel::byte_buffer\b' '
  s{"tessaron_parcel/byte_buffer\.hpp"}{"tessaron_base/byte_buffer.hpp"}g;
  s{(?<![\w:])(?:tessaron_parcel::)?byte_buffer::}{tessaron_base::byte_buffer::}g;
  s{\btessaron_parcel::byte_buffer\b}{tessaron_base::byte_buffer}g;' \
  '*.cpp' '*.hpp' '*.h' '*.c'

# Target names: tessaron_core -> tessaron_engine, tessaron_config ->
# tessaron_publish (with their _tests and _bench programs), in build files,
# scripts, documents and the texts that name a test program.
rewrite '\btessaron_(core|config)(_tests|_bench)?\b|build/tessaron/' '
  s{\btessaron_core(?=(?:_tests|_bench)?\b)}{tessaron_engine}g;
  s{\btessaron_config(?=(?:_tests|_bench)?\b)}{tessaron_publish}g;
  s{\bbuild/tessaron/tessaron_engine_bench\b}{build/tessaron_engine/tessaron_engine_bench}g;'

# Where the login's built-in values are set.
rewrite 'see tessaron/CMakeLists\.txt' 's{\(see tessaron/CMakeLists\.txt\)}{(see tessaron_api/CMakeLists.txt)}g;' \
  tessaron_api/src/credentials/login.cpp

# The folders the moves emptied.
find tessaron tessaron_parcel -depth -type d -empty -delete 2>/dev/null || true
