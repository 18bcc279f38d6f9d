#!/usr/bin/env bash
# Times the test-build generator on a real run, as benchmarks use it: writes
# the first and second versions of a tree, publishes both into one output, and
# prints each step's time beside the one-minute budget a step may take, with
# the disk's own write time for the same number of bytes measured in the same
# run. Not part of CI (a 2 GiB run writes about 8 GB).
#
# Usage: testing/tools/time_test_build.sh PROGRAM [SIZE] [THREADS]
#   PROGRAM  the built tessaron_testbuild (build/testing/tessaron_testbuild)
#   SIZE     tree size (default 2GiB); THREADS 0 = one per processor (default)
set -euo pipefail
program=$1
size=${2:-2GiB}
threads=${3:-0}
limit=60
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaron-testbuild-time-XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
report() {  # name seconds
  awk -v n="$1" -v s="$2" -v l="$limit" 'BEGIN { printf "%-12s %7.2f s   limit %d s   ratio %.3f\n", n, s, l, s / l }'
}
step() {  # name command...
  local name=$1 start end
  shift
  start=$(now)
  "$@" >"$work/$name.json"
  end=$(now)
  report "$name" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
}

echo "tree $size, threads $threads (0: one per processor), zstd level 1, 1 MiB chunks"
step generate "$program" generate --seed 1 --size "$size" --out "$work/v1" --threads "$threads"
step update "$program" update --seed 1 --size "$size" --out "$work/v2" --threads "$threads"
step publish-v1 "$program" publish "$work/v1" "$work/out" --threads "$threads"
step publish-v2 "$program" publish "$work/v2" "$work/out" --release 2 --threads "$threads"

bytes=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["size"])' "$work/generate.json")
start=$(now)
head -c "$bytes" /dev/zero >"$work/disk-reference"
sync "$work/disk-reference"
end=$(now)
report "disk write" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
rm -f "$work/disk-reference"

/usr/bin/python3 - "$work" <<'PY'
import glob, json, os, sys
work = sys.argv[1]
def summary(name):
    with open(os.path.join(work, name + '.json')) as f:
        return json.load(f)
def chunks(build):
    path = glob.glob(os.path.join(work, 'out', 'content', 'apps', '*', 'builds', build, 'manifests', '*',
                                  'metadata', 'MANIFEST'))[0]
    with open(path) as f:
        manifest = json.load(f)
    return [c for f in manifest['files'].values() for c in f['chunks']]
v1, v2 = summary('publish-v1'), summary('publish-v2')
old = {c['hash'] for c in chunks(v1['build_id'])}
new_bytes = sum(c['size'] for c in chunks(v2['build_id']) if c['hash'] not in old)
print('first version: %d files, %d bytes, compressed/raw %.3f, %d chunks (%d distinct)'
      % (v1['files'], v1['size'], v1['compressed_size'] / v1['size'], v1['chunks'], v1['unique_chunks']))
print('second version: %d files, %d bytes, %.1f%% of them in chunks the first lacks, %d new blocks'
      % (v2['files'], v2['size'], 100.0 * new_bytes / v2['size'], v2['blocks_written']))
PY
