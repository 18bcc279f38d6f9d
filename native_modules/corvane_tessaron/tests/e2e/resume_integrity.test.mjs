// A patch after another one stopped half-way, through the real module: an
// install resumed after the store republished its ids with other bytes, and
// the installed build targeted again after the host was killed in the middle
// of an update's move.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { skipReason, useFixture, passes, runScenario, realModule, describe, testbuildProgram } from './support.mjs';
import { FakeStore, testbuild } from '../../../../scripts/demo/store.mjs';

// The first release's tree with the first byte of every file flipped,
// published again as release 1 (the same build and manifest ids) into an
// output of its own.
function republish(fixture, root) {
  const tree = path.join(root, 'v1-republished');
  for (const entry of fs.readdirSync(fixture.v1.tree, { recursive: true, withFileTypes: true })) {
    const from = path.join(entry.parentPath ?? entry.path, entry.name);
    const to = path.join(tree, path.relative(fixture.v1.tree, from));
    if (entry.isDirectory()) {
      fs.mkdirSync(to, { recursive: true });
    } else if (entry.isFile()) {
      const bytes = fs.readFileSync(from);
      if (bytes.length) bytes[0] ^= 0xff;
      fs.mkdirSync(path.dirname(to), { recursive: true });
      fs.writeFileSync(to, bytes);
    }
  }
  const out = path.join(root, 'out-republished');
  testbuild(testbuildProgram, ['publish', tree, out, '--release', '1', '--chunk-size', '64KiB', '--threads', '2']);
  return { tree, out };
}

const shared = useFixture('resume', { before, after });
before(() => {
  if (!skipReason) shared.republished = republish(shared.fixture, shared.root);
});

test('an install resumed after its ids were republished with other bytes ends with those bytes', { skip: skipReason }, async (t) => {
  const result = await passes(assert, shared, 'resume_integrity.mjs', 'resumeAfterRepublish',
    { context: { republished: shared.republished } });
  t.diagnostic(`files with recorded bytes at the pause: ${result.written}`);
});

test('the host killed during an update\'s move, then the installed build targeted again, ends with its bytes', { skip: skipReason }, async (t) => {
  const { root, fixture } = shared;
  const dir = fs.mkdtempSync(path.join(root, 'rollback-'));
  const store = await FakeStore.start(fixture.out, { maxSeconds: 300 });
  try {
    const context = { module: realModule, fixture, library: path.join(dir, 'library'), storeUrl: store.url };
    const first = await runScenario('resume_integrity.mjs', 'updateKilledWhileMoving', context, { cwd: dir });
    assert.equal(first.signal, 'SIGKILL', describe(first));
    const second = await runScenario('resume_integrity.mjs', 'targetInstalledBuildAfterKill', context, { cwd: dir });
    assert.ok(second.result?.ok, describe(second));
    t.diagnostic(`files of the other build in "content" after the kill: ${second.result.mixed}`);
  } finally {
    await store.stop();
  }
});
