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
import { killedState } from './scenarios/resume_integrity.mjs';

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
  const store = await FakeStore.start(fixture.out, { maxSeconds: 300 });
  try {
    // The kill must land before the update writes its MANIFEST: a few tries
    // at most on a machine loaded enough to let the whole update through.
    let context;
    let dir;
    for (let attempt = 1; ; attempt += 1) {
      dir = fs.mkdtempSync(path.join(root, 'rollback-'));
      const library = path.join(dir, 'library');
      context = { module: realModule, fixture, library, storeUrl: store.url };
      const first = await runScenario('resume_integrity.mjs', 'updateKilledWhileMoving', context, { cwd: dir });
      assert.equal(first.signal, 'SIGKILL', describe(first));
      const [installDir] = fs.readdirSync(library).map((d) => path.join(library, d));
      const { ids } = killedState({ fixture }, installDir);
      if (JSON.stringify(ids) === JSON.stringify(fixture.v1.build.manifest_ids)) break;
      assert.ok(attempt < 3, 'the kill never landed before the update wrote its MANIFEST');
    }
    const second = await runScenario('resume_integrity.mjs', 'targetInstalledBuildAfterKill', context, { cwd: dir });
    assert.ok(second.result?.ok, describe(second));
    t.diagnostic(`files of "content" other than the installed build's after the kill: ${second.result.mixed}; ` +
      `journal checkpoints: ${JSON.stringify(second.result.checkpoints)}`);
  } finally {
    await store.stop();
  }
});
