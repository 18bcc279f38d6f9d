// What the scenarios share: an engine on a store of its own (or on the
// parent's), checks of the installed files against the builds' trees, the
// journal read with the sqlite3 tool, and the block requests the store saw.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Engine, Branch, loadTessaron, engineConfig } from '../../../../../scripts/demo/engine.mjs';
import {
  FakeStore, hashTree, treeDifferences, applicationId, branchId, toolEnvironment, uniqueChunk, flipByte, testbuild,
} from '../../../../../scripts/demo/store.mjs';
import { expectedAfterUpdate } from '../../../../../scripts/demo/report.mjs';

export { applicationId, branchId, expectedAfterUpdate, hashTree, uniqueChunk, flipByte };

// `size` bytes made from `label` alone.
export function bytesOf(label, size) {
  const out = Buffer.allocUnsafe(size);
  let block = crypto.createHash('sha512').update(label).digest();
  for (let at = 0; at < size; at += block.length) {
    block.copy(out, at, 0, Math.min(block.length, size - at));
    block = crypto.createHash('sha512').update(block).digest();
  }
  return out;
}

// Writes the trees of `trees` (name -> {relative path: bytes}) under `work`
// and publishes them into work/out with 64 KiB chunks, as releases 1, 2, ...
// in their order. Returns {out, builds: {NAME: {tree, build}}}, each build
// the publish summary plus `manifest_ids` and `manifest_files`.
export function publishTrees(program, work, trees) {
  const out = path.join(work, 'out');
  const builds = {};
  Object.entries(trees).forEach(([name, files], index) => {
    const tree = path.join(work, `tree-${name}`);
    for (const [p, bytes] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(tree, p)), { recursive: true });
      fs.writeFileSync(path.join(tree, p), bytes);
    }
    const build = testbuild(program, ['publish', tree, out, '--release', String(index + 1), '--chunk-size', '64KiB',
      '--threads', '2']);
    build.manifest_ids = build.manifests.map((m) => m.id);
    build.manifest_files = build.manifests.map((m) => path.join(out, 'content', ...m.url_path.split('/')));
    builds[name] = { tree, build };
  });
  return { out, builds };
}

// The engine's log (in this process's working directory) from byte `from`.
export function logFrom(from) {
  const log = path.join(process.cwd(), 'tessaron.log');
  if (!fs.existsSync(log)) return '';
  const fd = fs.openSync(log, 'r');
  try {
    const bytes = Buffer.alloc(Math.max(0, fs.fstatSync(fd).size - from));
    fs.readSync(fd, bytes, 0, bytes.length, from);
    return bytes.toString('utf8');
  } finally {
    fs.closeSync(fd);
  }
}

// Runs an independent tool; its standard output.
export function tool(command, args, input) {
  return execFileSync(command, args, { encoding: 'utf8', input, env: toolEnvironment() });
}

// Starts (or joins, with ctx.storeUrl) the store, makes the engine with the
// library directory ctx.library (made when missing) as its install path and
// waits for its first state.
export async function open(ctx, { faults = [], apiEndpoint, contentEndpoint, storeUrl = ctx.storeUrl } = {}) {
  const store = storeUrl ? undefined : await FakeStore.start(ctx.fixture.out, { contentEndpoint, maxSeconds: 300 });
  for (const f of faults) await store.fault(f);
  fs.mkdirSync(ctx.library, { recursive: true });
  const Tessaron = loadTessaron(ctx.module);
  const engine = new Engine(Tessaron, engineConfig({ apiEndpoint: apiEndpoint ?? storeUrl ?? store.url, installPaths: [ctx.library] }));
  await engine.until((e) => e.state, 'the first state', 10000);
  const game = new Branch(engine, { applicationId, branchId, name: 'E2E Game', installPath: ctx.library });
  return { store, engine, game };
}

export async function close({ engine, store }) {
  engine.destroy();
  if (store) await store.stop();
}

// Installs `build` from nothing (target, task, resume) and returns the record.
export async function install(game, build, ms = 60000) {
  await game.target(build);
  await game.task('Patch');
  await game.resume();
  return game.installed(build.build_id, ms);
}

export function contentOf(record) {
  return path.join(record.install_path, 'content');
}

export function assertTree(content, expected, what) {
  const differences = treeDifferences(expected, hashTree(content));
  assert.deepEqual(differences, [], `${what}: the installed files differ from the build`);
}

export function assertNoErrors(engine) {
  assert.deepEqual(engine.errors, [], 'the engine reported errors');
}

// Runs SQL on the install directory's journal with the sqlite3 tool, read
// only (a reader must not checkpoint the engine's write-ahead log); rows as
// arrays of texts.
export function journal(installDir, sql) {
  const out = tool('sqlite3', ['-readonly', '-separator', '\t', path.join(installDir, 'journal.sqlite'), sql]);
  return out.split('\n').filter((l) => l.length).map((l) => l.split('\t'));
}

// The manifest's files as path -> chunks with their offsets.
export function manifestChunks(manifestFile) {
  const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
  const files = new Map();
  for (const [p, f] of Object.entries(manifest.files)) {
    let offset = 0;
    files.set(p, f.chunks.map((c) => {
      const chunk = { hash: c.hash.toUpperCase(), offset, size: c.size, compressed: c.compressed_size };
      offset += c.size;
      return chunk;
    }));
  }
  return files;
}

// The block hashes that the journal's committed positions cover and that
// occur nowhere else in the build (a hash also needed past a committed
// position may be fetched again with reason).
export function committedOnlyHashes(files, positions) {
  const committed = new Set();
  const elsewhere = new Set();
  for (const [p, chunks] of files) {
    const position = positions.get(p) ?? -1;
    for (const c of chunks) (c.offset + c.size <= position ? committed : elsewhere).add(c.hash);
  }
  return [...committed].filter((h) => !elsewhere.has(h));
}

// The journal's file intents as path -> position.
export function committedPositions(installDir) {
  return new Map(journal(installDir, 'SELECT relative_path, position FROM file_intents;').map(([p, n]) => [p, Number(n)]));
}

// Resolves once the journal in the install directory records a committed
// block of `manifestFile`, polling at most `ms`: true then, false at the
// limit. `installDir` is a path, or a function that gives it (undefined
// while the directory is not made yet).
export async function untilCommitted(installDir, manifestFile, ms = 30000) {
  const files = manifestChunks(manifestFile);
  for (const deadline = Date.now() + ms; Date.now() < deadline; await sleep(50)) {
    const dir = typeof installDir === 'function' ? installDir() : installDir;
    if (!dir || !fs.existsSync(path.join(dir, 'journal.sqlite'))) continue;
    try {
      if (committedOnlyHashes(files, committedPositions(dir)).length > 0) return true;
    } catch {
      // The journal is being made (no table yet) or written: look again.
    }
  }
  return false;
}

// The block hashes of the store's recorded block requests, in order.
export async function blockRequests(store) {
  return (await store.requests())
    .map((r) => /^\/apps\/[^/]+\/blocks\/([0-9A-Fa-f]+)$/.exec(r.path))
    .filter(Boolean)
    .map((m) => m[1].toUpperCase());
}

export function blockPath(hash) {
  return `/apps/${applicationId}/blocks/${hash}`;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves when the branch's record reports a transfer with some progress.
export function transferring(engine, game, ms = 30000) {
  return engine.until(() => {
    const s = game.record()?.state;
    return s?.type === 'transition' && s.stage.type === 'patching' && s.progress > 0;
  }, 'a transfer in progress', ms);
}

// The files a patch from `fromManifest` to `toManifest` moves into
// `content`, in the order it moves them: added or changed (chunks or
// read-only flag), less user data present, by path, byte for byte.
export function moveOrder(fromManifest, toManifest, content) {
  const before = fromManifest ? JSON.parse(fs.readFileSync(fromManifest, 'utf8')).files : {};
  const after = JSON.parse(fs.readFileSync(toManifest, 'utf8')).files;
  const chunk = (c) => `${c.hash.toUpperCase()}/${c.size}/${c.compressed_size ?? 0}`;
  const same = (a, b) => a.read_only === b.read_only && a.chunks.map(chunk).join() === b.chunks.map(chunk).join();
  const userData = (p) => p.startsWith('config/user/') && fs.existsSync(path.join(content, p));
  return Object.keys(after)
    .filter((p) => !(before[p] && same(before[p], after[p])) && !userData(p))
    .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
}

// Starts the patch to `build` and kills this process (SIGKILL) as soon as
// its first file is moved into "content". The event loop is held from then
// on: nothing runs but the watch, and the kill lands a few renames into the
// move at most.
export async function killDuringMove(game, fromManifest, build) {
  await game.target(build);
  const content = contentOf(await game.engine.until(() => game.record(), 'the record of the target', 10000));
  const [first] = moveOrder(fromManifest, build.manifest_files[0], content);
  const watched = path.join(content, first);
  const before = fs.statSync(watched, { throwIfNoEntry: false })?.ino;
  await game.task('Patch');
  await game.resume();
  const deadline = Date.now() + 60000;
  for (;;) {
    if (fs.statSync(watched, { throwIfNoEntry: false })?.ino !== before) process.kill(process.pid, 'SIGKILL');
    if (Date.now() > deadline) throw new Error(`${first} was never moved into "content"`);
  }
}
