// The disk's limit for writing a build: copies the given files of a tree
// (read from the page cache) into a new directory with pwrite and fdatasync
// after every 16 MiB of a file, on several threads, as an engine that keeps
// its data safe must write them. The target files are allocated first, as the
// engine allocates its files before the transfer. Three forms:
//   end-sync      in list order, 4 MiB writes, and an fdatasync at each
//                 file's end too;
//   no-end-sync   the largest files first, 1 MiB writes, no fdatasync at a
//                 file's end (only the 16 MiB rule): the stricter limit,
//                 which leaves the small files' bytes in the page cache;
//   one-sync      no-end-sync, then one sync of the whole file system, timed
//                 too: every byte on disk, as an install must leave it. The
//                 file system is synced before the clock starts, so that the
//                 timed sync writes this copy's bytes alone, not the build
//                 just generated.
//
// Usage: node durable_write.mjs TREE TARGET LIST THREADS [end-sync|no-end-sync|one-sync]
//   LIST: a file with one relative path per line. Prints the seconds taken.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Worker, isMainThread, workerData } from 'node:worker_threads';

const syncEvery = 16 << 20;

function copyFiles({ tree, target, files, next, endSync }) {
  const buffer = Buffer.allocUnsafe(endSync ? 4 << 20 : 1 << 20);
  for (let i = Atomics.add(next, 0, 1); i < files.length; i = Atomics.add(next, 0, 1)) {
    const input = fs.openSync(path.join(tree, files[i]), 'r');
    const output = fs.openSync(path.join(target, files[i]), 'r+');
    const size = fs.fstatSync(input).size;
    let unsynced = 0;
    for (let offset = 0; offset < size;) {
      const n = fs.readSync(input, buffer, 0, Math.min(buffer.length, size - offset), offset);
      if (n <= 0) throw new Error(`${files[i]}: short read`);
      fs.writeSync(output, buffer, 0, n, offset);
      offset += n;
      unsynced += n;
      if (unsynced > syncEvery) {
        fs.fdatasyncSync(output);
        unsynced = 0;
      }
    }
    if (endSync) fs.fdatasyncSync(output);
    fs.closeSync(input);
    fs.closeSync(output);
  }
}

if (isMainThread) {
  const [tree, target, list, threads, mode = 'end-sync'] = process.argv.slice(2);
  if (!['end-sync', 'no-end-sync', 'one-sync'].includes(mode)) throw new Error(`unknown mode ${mode}`);
  const endSync = mode === 'end-sync';
  let files = fs.readFileSync(list, 'utf8').split('\n').filter(Boolean);
  const sizes = new Map(files.map((f) => [f, fs.statSync(path.join(tree, f)).size]));
  if (!endSync) files = [...files].sort((a, b) => sizes.get(b) - sizes.get(a));
  for (const f of files) {
    fs.mkdirSync(path.dirname(path.join(target, f)), { recursive: true });
    const fd = fs.openSync(path.join(target, f), 'w');
    fs.ftruncateSync(fd, sizes.get(f));
    fs.closeSync(fd);
  }
  const next = new Int32Array(new SharedArrayBuffer(4));
  if (mode === 'one-sync') execFileSync('sync', ['--file-system', target]);
  const start = process.hrtime.bigint();
  const workers = Array.from({ length: Number(threads) }, () => new Worker(new URL(import.meta.url), {
    workerData: { tree, target, files, next, endSync },
  }));
  await Promise.all(workers.map((w) => new Promise((resolve, reject) => {
    w.once('error', reject);
    w.once('exit', resolve);
  })));
  if (mode === 'one-sync') execFileSync('sync', ['--file-system', target]);
  console.log((Number(process.hrtime.bigint() - start) / 1e9).toFixed(3));
  fs.rmSync(target, { recursive: true, force: true });
} else {
  copyFiles(workerData);
}
