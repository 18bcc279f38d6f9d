// A record whose install folder is gone (another engine's uninstall removed
// it, or the user deleted it), through the real module: a Cancel or an
// Uninstall forgets it with one report naming the folder, and makes nothing.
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

for (const [way, how] of [['engine', 'another engine\'s uninstall removed the folder'],
  ['user', 'the user deleted the folder']]) {
  for (const command of ['Cancel', 'Uninstall']) {
    test(`${command} of a paused update after ${how} forgets the record and says so once`, { skip: skipReason },
      async () => {
        const dir = fs.mkdtempSync(path.join(shared.root, `${way}-${command}-`));
        const run = await runScenario('folder_gone.mjs', 'folderGone',
          { module: realModule, fixture: shared.fixture, library: path.join(dir, 'library'), way, command },
          { cwd: dir, timeoutMs: 120000 });
        assert.ok(run.result?.ok, describe(run));
        assert.equal(run.status, 0, describe(run));
      });
  }
}
