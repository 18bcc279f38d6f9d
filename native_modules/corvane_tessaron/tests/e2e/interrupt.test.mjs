// A transfer stopped half-way and continued, through the real module: by a
// pause, and by killing the host process with SIGKILL and starting it again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { skipReason, useFixture, passes, runScenario, realModule, describe } from './support.mjs';
import { FakeStore } from '../../../../scripts/demo/store.mjs';
import { stalledBlock } from './scenarios/interrupt.mjs';
import {
  blockPath, blockRequests, committedPositions, committedOnlyHashes, manifestChunks, sleep, untilCommitted,
} from './scenarios/kit.mjs';

const shared = useFixture('interrupt', { before, after });

test('pause mid-transfer, then resume: nothing committed is fetched again', { skip: skipReason }, async (t) => {
  const result = await passes(assert, shared, 'interrupt.mjs', 'pauseThenResume');
  assert.ok(result.committedBlocks > 0, 'the pause came before anything was committed');
  assert.ok(result.refetchedBytes <= result.uncommittedBytesBefore, JSON.stringify(result));
  t.diagnostic(`fetched again after the pause: ${result.refetchedBlocks} blocks, ${result.refetchedBytes} bytes; ` +
    `fetched before it and not committed: ${result.uncommittedBytesBefore} bytes`);
});

test('pause and resume at once mid-transfer: the task goes on to a complete install', { skip: skipReason }, async () => {
  await passes(assert, shared, 'interrupt.mjs', 'pauseAndResumeAtOnce');
});

test('the host killed mid-transfer and started again ends byte-identical', { skip: skipReason }, async () => {
  const { root, fixture } = shared;
  const dir = fs.mkdtempSync(path.join(root, 'killed-'));
  const library = path.join(dir, 'library');
  const stalled = stalledBlock(fixture);
  const store = await FakeStore.start(fixture.out, { maxSeconds: 300 });
  try {
    await store.fault({ method: 'GET', path: blockPath(stalled), times: null, action: 'stall', after_bytes: 100 });
    const context = { module: realModule, fixture, library, storeUrl: store.url };
    let killing;
    const first = await runScenario('interrupt.mjs', 'installUntilKilled', context, {
      cwd: dir,
      onLine: (line, child) => {
        if (line !== 'TRANSFERRING' || killing) return;
        killing = (async () => {
          const deadline = Date.now() + 20000;
          while ((await store.count('GET', blockPath(stalled))) === 0 && Date.now() < deadline) await sleep(20);
          // The check below needs committed blocks: kill once there are.
          await untilCommitted(() => fs.readdirSync(library).map((d) => path.join(library, d))[0],
            fixture.v1.build.manifest_files[0]);
          child.kill('SIGKILL');
        })();
      },
    });
    await killing;
    assert.equal(first.signal, 'SIGKILL', describe(first));

    const [installDir] = fs.readdirSync(library).map((d) => path.join(library, d));
    const committed = committedOnlyHashes(manifestChunks(fixture.v1.build.manifest_files[0]), committedPositions(installDir));
    assert.ok(committed.length > 0, 'the kill came before anything was committed');
    const before = (await blockRequests(store)).length;
    await store.command('CLEAR_FAULTS');

    const second = await runScenario('interrupt.mjs', 'resumeAfterKill', context, { cwd: dir });
    assert.ok(second.result?.ok, describe(second));
    const after = (await blockRequests(store)).slice(before);
    assert.deepEqual(after.filter((h) => committed.includes(h)), [], 'blocks below a committed journal position were fetched again');
  } finally {
    await store.stop();
  }
});

for (const held of ['build', 'manifest']) {
  test(`a pause while the store holds the ${held} request ends the patch as paused`, { skip: skipReason }, async () => {
    const result = await passes(assert, shared, 'interrupt.mjs', 'pauseWhileTheStoreHolds', { context: { held } });
    // Asked once: the pause ended the call, no retry went out.
    assert.equal(result.requests, 1, JSON.stringify(result));
  });
}
