// A transfer stopped half-way, by a pause or by the end of the host process,
// and continued: nothing the journal records as written is fetched again,
// and the install ends byte-identical.
//
// To catch the transfer half-way every time, the store holds back one block
// (a "stall": the answer starts and never ends) until the pause or the kill;
// everything else arrives meanwhile.
import assert from 'node:assert/strict';
import {
  open, close, install, contentOf, assertTree, assertNoErrors, manifestChunks, blockPath, uniqueChunk, hashTree,
  committedPositions, committedOnlyHashes, blockRequests, transferring, sleep, untilCommitted, applicationId, branchId,
} from './kit.mjs';

// The block the store holds back: one that only the network can give.
export function stalledBlock(fixture) {
  return uniqueChunk(fixture.v1.build.manifest_files).hash;
}

// Starts installing the first build with the stalled block held back, lets
// blocks arrive until the journal has committed some, then pauses: {k (as
// `open` gives), stalled (its hash), paused (the paused record)}. The store
// still holds the block back.
export async function pauseWithABlockHeldBack(ctx) {
  const v1 = ctx.fixture.v1.build;
  const stalled = stalledBlock(ctx.fixture);
  const k = await open(ctx, { faults: [{ method: 'GET', path: blockPath(stalled), times: null, action: 'stall', after_bytes: 100 }] });
  const { engine, game, store } = k;
  await game.target(v1);
  await game.task('Patch');
  await game.resume();
  await transferring(engine, game);
  const deadline = Date.now() + 20000;
  while ((await store.count('GET', blockPath(stalled))) === 0 && Date.now() < deadline) await sleep(20);
  // What the callers check needs committed blocks: wait for them, not for
  // a time that a busy machine may not have spent on the transfer.
  await untilCommitted(game.record().install_path, v1.manifest_files[0]);
  await game.pause();
  const paused = await game.paused(20000);
  assert.equal(paused.state.paused, true,
    `${JSON.stringify(paused.state)}; the held-back block was asked for ${await store.count('GET', blockPath(stalled))} times`);
  return { k, stalled, paused };
}

export async function pauseThenResume(ctx) {
  const v1 = ctx.fixture.v1.build;
  const { k, stalled, paused } = await pauseWithABlockHeldBack(ctx);
  const { engine, game, store } = k;
  assert.equal(engine.analytics.filter((a) => a.event_name === 'gl_patch_paused').length, 1);

  const installDir = paused.install_path;
  await engine.until((e) => e.state.paused && e.state.current_task, 'the paused task', 5000);
  const positions = committedPositions(installDir);
  const committed = committedOnlyHashes(manifestChunks(v1.manifest_files[0]), positions);
  const before = await blockRequests(store);

  await store.command('CLEAR_FAULTS');
  await game.resume();
  const record = await game.installed(v1.build_id, 60000);
  assertTree(contentOf(record), hashTree(ctx.fixture.v1.tree), 'install after a pause');
  const after = (await blockRequests(store)).slice(before.length);
  const refetchedCommitted = after.filter((h) => committed.includes(h));
  assert.deepEqual(refetchedCommitted, [], 'blocks below a committed journal position were fetched again');
  assertNoErrors(engine);
  await close(k);
  // What was fetched again: blocks that had arrived before the pause but
  // were not yet committed (the transfer's data in flight), and the one
  // held back.
  const sizes = new Map([...manifestChunks(v1.manifest_files[0]).values()].flat().map((c) => [c.hash, c.compressed]));
  const refetched = [...new Set(after)].filter((h) => before.includes(h));
  const bytes = (list) => list.reduce((sum, h) => sum + sizes.get(h), 0);
  return {
    committedBlocks: committed.length,
    blocksBefore: before.length,
    blocksAfter: after.length,
    refetchedBlocks: refetched.length,
    refetchedBytes: bytes(refetched),
    uncommittedBytesBefore: bytes([...new Set(before)].filter((h) => !committed.includes(h))),
  };
}

// Pause and Resume back to back while blocks arrive slowly (a user who
// changes their mind at once): Resume reaches the engine before the paused
// patch has ended, and the task goes on by itself to a complete install,
// without the host sending it again.
export async function pauseAndResumeAtOnce(ctx) {
  const v1 = ctx.fixture.v1.build;
  const slow = { method: 'GET', path: blockPath('*'), times: null, action: 'slow', bytes_per_second: 128 * 1024 };
  const k = await open(ctx, { faults: [slow] });
  const { engine, game, store } = k;
  await game.target(v1);
  await game.task('Patch');
  await game.resume();
  await transferring(engine, game);
  await Promise.all([game.pause(), game.resume()]);
  await store.command('CLEAR_FAULTS');
  const record = await game.installed(v1.build_id, 30000);
  assertTree(contentOf(record), hashTree(ctx.fixture.v1.tree), 'install after pause and resume at once');
  assertNoErrors(engine);
  const named = (name) => engine.analytics.filter((a) => a.event_name === name).length;
  assert.equal(named('gl_patch_paused'), 1);
  assert.equal(named('gl_patch_started'), 2, 'the interrupted patch was not started again');
  await close(k);
  return {};
}

// The first host: installs until the parent kills it (the parent's store
// holds one block back). Prints "TRANSFERRING" once the transfer runs.
export async function installUntilKilled(ctx) {
  const k = await open(ctx);
  await k.game.target(ctx.fixture.v1.build);
  await k.game.task('Patch');
  await k.game.resume();
  await transferring(k.engine, k.game);
  process.stdout.write('TRANSFERRING\n');
  await sleep(120000);
  throw new Error('not killed');
}

// The second host, after the first was killed: the record loads in a
// transition; the manager starts paused, so the host sends its task and
// Resume again.
export async function resumeAfterKill(ctx) {
  const k = await open(ctx);
  const { engine, game } = k;
  const loaded = game.record();
  assert.ok(loaded, 'the record of the killed install was not loaded');
  assert.equal(loaded.state.type, 'transition');
  assert.equal(loaded.build_id, null);
  assert.equal(engine.state.paused, true);
  await game.task('Patch');
  await game.resume();
  const record = await game.installed(ctx.fixture.v1.build.build_id, 60000);
  assertTree(contentOf(record), hashTree(ctx.fixture.v1.tree), 'install after the host was killed');
  assertNoErrors(engine);
  await close(k);
  return { loadedStage: loaded.state.stage.type };
}

// The store takes the build request (ctx.held "build") or the manifest
// request (ctx.held "manifest") and never answers it; the host pauses
// shortly after. The patch must end as paused within seconds, not as a
// failure after its retries: no error report (2058 "Max request retries
// exceeded", 2033 "Failed to get manifests"). What shows that it ended: an
// uninstall asked after the pause, which waits for the patch to end, runs.
export async function pauseWhileTheStoreHolds(ctx) {
  const v1 = ctx.fixture.v1.build;
  const held = ctx.held === 'build'
    ? `/applications/${applicationId}/branches/${branchId}/builds/${v1.build_id}`
    : `/apps/${applicationId}/builds/${v1.build_id}/manifests/*`;
  const k = await open(ctx, { faults: [{ method: 'GET', path: held, times: null, action: 'hang' }] });
  const { engine, game, store } = k;
  await game.target(v1);
  await game.task('Patch');
  await game.resume();
  const deadline = Date.now() + 20000;
  while ((await store.count('GET', held)) === 0 && Date.now() < deadline) await sleep(20);
  assert.equal(await store.count('GET', held), 1, `the store never got ${held}`);
  await sleep(300);
  await game.pause();
  await engine.until((e) => e.state?.paused, 'the paused state', 5000);

  await engine.must({ command: 'Uninstall', ...game.ids });
  await game.removed(20000);
  assertNoErrors(engine);
  const requests = await store.count('GET', held);
  await close(k);
  return { requests };
}
