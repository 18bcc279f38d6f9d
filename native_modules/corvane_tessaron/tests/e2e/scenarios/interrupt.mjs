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
  committedPositions, committedOnlyHashes, blockRequests, transferring, sleep,
} from './kit.mjs';

// The block the store holds back: one that only the network can give.
export function stalledBlock(fixture) {
  return uniqueChunk(fixture.v1.build.manifest_files).hash;
}

// Starts installing the first build with the stalled block held back, lets
// every other block arrive, then pauses: {k (as `open` gives), stalled (its
// hash), paused (the paused record)}. The store still holds the block back.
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
  await sleep(500);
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
