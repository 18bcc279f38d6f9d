// A record whose install folder is gone (another engine's uninstall removed
// it, or the user deleted it) or no longer the branch's (the user put a link
// to a folder of their own in its place), through the real module: a
// Cancel, an Uninstall, a Resume or a Repair forgets it with one report
// naming the folder, and makes or writes nothing. A folder moved to another
// drive and linked back stays the branch's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { skipReason, runScenario, realModule, testbuildProgram, describe } from './support.mjs';
import { makeBuilds } from '../../../../scripts/demo/store.mjs';

const shared = {};

// Two small releases: the update between them fetches blocks of its own.
before(() => {
  if (skipReason) return;
  shared.root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaron-e2e-folder-gone-'));
  shared.fixture = makeBuilds(testbuildProgram, shared.root, { size: '2MiB', threads: 2, chunkSize: '64KiB' });
});
after(() => shared.root && fs.rmSync(shared.root, { recursive: true, force: true }));

// Runs scenario `name` of folder_gone.mjs in a fresh directory; what it reports.
async function passes(name, label, context = {}) {
  const dir = fs.mkdtempSync(path.join(shared.root, `${label}-`));
  const run = await runScenario('folder_gone.mjs', name,
    { module: realModule, fixture: shared.fixture, library: path.join(dir, 'library'), ...context },
    { cwd: dir, timeoutMs: 120000 });
  assert.ok(run.result?.ok, describe(run));
  assert.equal(run.status, 0, describe(run));
  return run.result;
}

for (const [way, how] of [['engine', 'another engine\'s uninstall removed the folder'],
  ['user', 'the user deleted the folder']]) {
  for (const command of ['Cancel', 'Uninstall']) {
    test(`${command} of a paused update after ${how} forgets the record and says so once`, { skip: skipReason },
      async () => {
        await passes('folderGone', `${way}-${command}`, { way, command });
      });
  }
}

for (const [state, command, what] of [
  ['paused', 'Resume', 'Resume of a paused update'],
  ['paused', 'Repair', 'Repair while an update is paused'],
  ['installed', 'Repair', 'Repair of an installed build'],
]) {
  test(`${what}, after the user put a link to a folder of their own in place of the install folder, forgets the ` +
    'record and touches nothing', { skip: skipReason }, async () => {
    await passes('folderSwappedForALink', `swapped-${state}-${command}`, { state, command });
  });
}

test('a paused update whose install folder was moved to another drive and linked back completes there, and the ' +
  'link stays', { skip: skipReason }, async () => {
  await passes('folderMovedAndLinkedBack', 'linked-back');
});
