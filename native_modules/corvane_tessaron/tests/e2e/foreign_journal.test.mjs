// Another game's journal put into an install directory
// (scenarios/foreign_journal.mjs): games X and Y share a library, Y's update
// is killed in its move, and Y's journal is copied into X or linked there. A
// Patch of X must keep the user's own file at a path Y's build adds, end
// with X's next build, and leave Y's journal as it was. The killed update is
// made once; every case starts from a copy of its library.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { skipReason, runScenario, realModule, testbuildProgram, describe } from './support.mjs';
import { FakeStore } from '../../../../scripts/demo/store.mjs';
import { makeBuilds, killMissed, installDirOf, plantNames } from './scenarios/foreign_journal.mjs';

const shared = {};

function run(name, { dir, library }, context = {}) {
  return runScenario('foreign_journal.mjs', name,
    { module: realModule, storeUrl: shared.store.url, library, builds: shared.builds, ...context }, { cwd: dir });
}

// A copy of the library `template` in a directory of its own; the records'
// install paths name the copy.
function libraryFrom(template, label) {
  const dir = fs.mkdtempSync(path.join(shared.root, `${label}-`));
  const library = path.join(dir, 'library');
  fs.cpSync(template, library, { recursive: true, verbatimSymlinks: true });
  for (const key of ['x', 'y']) {
    const info = path.join(installDirOf(library, key), 'application_info.json');
    const record = JSON.parse(fs.readFileSync(info, 'utf8'));
    record.install_path = path.dirname(info);
    fs.writeFileSync(info, JSON.stringify(record));
  }
  return { dir, library };
}

before(async () => {
  if (skipReason) return;
  shared.root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaron-e2e-foreign-journal-'));
  Object.assign(shared, makeBuilds(testbuildProgram, shared.root));
  shared.store = await FakeStore.start(shared.out, { maxSeconds: 600 });
  // The kill must land once the move has marked the user's path: a few
  // tries at most on a machine loaded enough to let the update through.
  for (let attempt = 1; ; attempt += 1) {
    const dir = fs.mkdtempSync(path.join(shared.root, 'killed-update-'));
    const where = { dir, library: path.join(dir, 'library') };
    const killed = await run('yKilledInItsMove', where);
    assert.equal(killed.signal, 'SIGKILL', describe(killed));
    const missed = killMissed(where.library);
    if (!missed) {
      shared.killed = where.library;
      break;
    }
    assert.ok(attempt < 3, `the kill never landed inside the move of Y: ${missed}`);
  }
});

after(async () => {
  await shared.store?.stop();
  if (shared.root) fs.rmSync(shared.root, { recursive: true, force: true });
});

const plantWhat = {
  copy: 'Y\'s journal and its log copied into X: a Patch of X removes nothing of the user\'s on its account',
  link: 'X\'s journal a link to Y\'s: a Patch of X is refused naming the link, and completes once it is gone',
};
assert.deepEqual(Object.keys(plantWhat), plantNames);

for (const [plant, what] of Object.entries(plantWhat)) {
  test(`after another game's update was killed in its move, ${what}; Y's journal is untouched`,
    { skip: skipReason }, async (t) => {
      const result = await run('patchXOverYsJournal', libraryFrom(shared.killed, plant), { plant });
      assert.ok(result.result?.ok, describe(result));
      assert.equal(result.status, 0, describe(result));
      for (const report of result.result.reports) t.diagnostic(`reported: ${report}`);
    });
}
