// After an update killed in the middle of its move, its patch journal lost
// (scenarios/lost_journal.mjs): deleted, emptied, overwritten, left by a newer
// engine, cut by a power cut, a directory in its place, or unreadable on a
// full disk. "content" is then a mix of two builds under the installed
// build's MANIFEST: a Cancel must not call it the installed build, and a
// Patch to the installed build must restore its bytes. The killed update is
// made once; every case starts from a copy of its library.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { skipReason, runScenario, realModule, testbuildProgram, describe } from './support.mjs';
import { FakeStore } from '../../../../scripts/demo/store.mjs';
import { makeBuilds, killMissed, losses, onlyInstallDir } from './scenarios/lost_journal.mjs';

const shared = {};

// The tmpfs of the full-disk case: big enough for A, B's rebuilt files and
// the engine's own, small enough to fill at once.
const kTmpfsSize = '16m';

// How a child gets a tmpfs of its own: a new mount namespace, made by an
// unprivileged user namespace where the kernel allows one, else by root.
// The command prefix, or the reason why neither works here.
function mountNamespace() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaron-e2e-mount-probe-'));
  const mountThenRun = (flags) => ['unshare', flags, 'sh', '-c',
    `mount -t tmpfs -o size=${kTmpfsSize} tmpfs "$0" && exec "$@"`];
  const failures = [];
  try {
    for (const flags of ['-Urm', '-m']) {
      const prefix = mountThenRun(flags);
      const probe = spawnSync(prefix[0], [...prefix.slice(1), dir, 'true'], { encoding: 'utf8', timeout: 10000 });
      if (probe.status === 0) return { prefix };
      failures.push(`unshare ${flags}: ${(probe.error?.message ?? probe.stderr).trim() || `status ${probe.status}`}`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return { reason: `no tmpfs can be mounted for the full disk here (${failures.join('; ')})` };
}
const namespace = skipReason ? { reason: skipReason } : mountNamespace();

// Runs scenario `name` in `dir` on the shared store; what runScenario gives.
function run(name, { dir, library }, context = {}, options = {}) {
  return runScenario('lost_journal.mjs', name,
    { module: realModule, storeUrl: shared.store.url, library, builds: shared.builds, ...context },
    { cwd: dir, ...options });
}

// A copy of the library `template` in a directory of its own; the records'
// install paths name the copy.
function libraryFrom(template, label) {
  const dir = fs.mkdtempSync(path.join(shared.root, `${label.replace(/\W/g, '-')}-`));
  const library = path.join(dir, 'library');
  fs.cpSync(template, library, { recursive: true, verbatimSymlinks: true });
  const info = path.join(onlyInstallDir(library), 'application_info.json');
  const record = JSON.parse(fs.readFileSync(info, 'utf8'));
  record.install_path = onlyInstallDir(library);
  fs.writeFileSync(info, JSON.stringify(record));
  return { dir, library };
}

before(async () => {
  if (skipReason) return;
  shared.root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaron-e2e-lost-journal-'));
  Object.assign(shared, makeBuilds(testbuildProgram, shared.root));
  shared.store = await FakeStore.start(shared.out, { maxSeconds: 600 });
  // The kill must land after B's first changed file was moved and before
  // its last: a few tries at most on a machine loaded enough to let the
  // update through.
  for (let attempt = 1; ; attempt += 1) {
    const dir = fs.mkdtempSync(path.join(shared.root, 'killed-update-'));
    const where = { dir, library: path.join(dir, 'library') };
    const killed = await run('updateKilledWhileMoving', where);
    assert.equal(killed.signal, 'SIGKILL', describe(killed));
    const missed = killMissed(where.library, shared.builds);
    if (!missed) {
      shared.killed = where.library;
      break;
    }
    assert.ok(attempt < 3, `the kill never landed inside the move of B: ${missed}`);
  }
});

after(async () => {
  await shared.store?.stop();
  if (shared.root) fs.rmSync(shared.root, { recursive: true, force: true });
});

// What a case saw: the files only B ships that stayed in "content", and the
// engine's reports.
function noteOutcome(t, result) {
  const left = result?.leftovers ?? [];
  t.diagnostic(`files only B ships left in "content": ${left.length ? left.join(', ') : 'none'}`);
  for (const report of result?.reports ?? []) t.diagnostic(`reported: ${report}`);
}

const lossNames = {
  deleted: 'journal deleted with its side files',
  empty: 'journal cut to 0 bytes',
  overwritten: 'journal overwritten with other bytes',
  newer: 'journal marked with a later schema version',
  'power cut': 'journal\'s write-ahead log and index lost, as in a power cut',
  directory: 'directory in the journal\'s place',
};
assert.deepEqual(Object.keys(lossNames), Object.keys(losses));

for (const [loss, what] of Object.entries(lossNames)) {
  const refused = loss === 'directory'
    ? 'Cancel and a first Patch fail with a report naming it and change nothing, and once it is gone'
    : 'Cancel does not make the record complete and changes nothing, and';
  test(`after a killed move, a ${what}: ${refused} a Patch to the installed build restores its bytes and keeps ` +
    'the user\'s files', { skip: skipReason }, async (t) => {
    const where = libraryFrom(shared.killed, loss);
    const result = await run('lostJournal', where, { loss });
    assert.ok(result.result?.ok, describe(result));
    assert.equal(result.status, 0, describe(result));
    noteOutcome(t, result.result);
  });
}

test('after a killed move on a full disk, Cancel and Patch fail with 2080 and keep the journal, and the Patch ' +
  'completes once space is free', { skip: namespace.reason }, async (t) => {
  const work = fs.mkdtempSync(path.join(shared.root, 'full-disk-'));
  const mount = path.join(work, 'tmpfs');
  fs.mkdirSync(mount);
  const result = await run('fullDisk', { dir: work, library: path.join(mount, 'library') }, { mount, work },
    { prefix: [...namespace.prefix, mount], timeoutMs: 240000 });
  assert.ok(result.result?.ok, describe(result));
  assert.equal(result.status, 0, describe(result));
  noteOutcome(t, result.result);
});
