// Transfers on a slow line, stopped by the host: every block answer comes at
// a fixed rate per request, and the host pauses, cancels or uninstalls
// while they flow. What crossed the line is the store's count of body bytes
// written (FakeStore.sent), against the build's block bytes.
//
// A stop must stop the transfers: a second after the state that shows it,
// no body byte moves and no answer is open. After a pause, what had arrived
// is not fetched again: the whole install carries about its block bytes.
import assert from 'node:assert/strict';
import {
  open, close, contentOf, assertTree, assertNoErrors, hashTree, applicationId, manifestChunks, sleep,
} from './kit.mjs';

const blocks = `/apps/${applicationId}/blocks/*`;

// The bytes of every block the build's manifest names, each once.
export function blockBytes(build) {
  const sizes = new Map();
  for (const file of build.manifest_files) {
    for (const chunks of manifestChunks(file).values()) for (const c of chunks) sizes.set(c.hash, c.compressed);
  }
  return [...sizes.values()].reduce((a, b) => a + b, 0);
}

// Starts the install with every block slow and resolves once `share` of
// the build's block bytes have crossed the line.
async function installUntil(ctx, share) {
  const v1 = ctx.fixture.v1.build;
  const k = await open(ctx, {
    faults: [{ method: 'GET', path: blocks, times: null, action: 'slow', bytes_per_second: ctx.bytesPerSecond }],
  });
  await k.game.target(v1);
  await k.game.task('Patch');
  await k.game.resume();
  const total = blockBytes(v1);
  const deadline = Date.now() + 60000;
  while ((await k.store.sent(blocks)).bytes < share * total) {
    assert.ok(Date.now() < deadline, `less than ${share} of ${total} block bytes crossed the line in 60 s`);
    assert.deepEqual(k.engine.errors, []);
    await sleep(50);
  }
  return { k, total };
}

// What the line does after a stop's state: the count a second later and
// again a second and a half after that, which must be the same, with no
// answer open.
async function lineAfterStop(store) {
  await sleep(1000);
  const later = await store.sent(blocks);
  await sleep(1500);
  const last = await store.sent(blocks);
  assert.deepEqual(last, { bytes: later.bytes, open: 0 },
    `body bytes still crossed the line after the stop: ${later.bytes} a second after it, then ${JSON.stringify(last)}`);
  return later.bytes;
}

// The block paths the store was asked for more than once, each with the
// Range header of every request ("-" for none), in order.
async function askedMoreThanOnce(store) {
  const ranges = new Map();
  for (const r of await store.requests()) {
    if (!r.path.startsWith(blocks.slice(0, -1))) continue;
    const range = r.headers.find((h) => /^range:/i.test(h))?.replace(/^range: */i, '') ?? '-';
    ranges.set(r.path, [...(ranges.get(r.path) ?? []), range]);
  }
  return Object.fromEntries([...ranges].filter(([, list]) => list.length > 1));
}

// Pause at 40% of the block bytes, then Resume: the transfers end with the
// pause, and the whole install carries at most 1.05x the block bytes.
export async function pauseAndResume(ctx) {
  const { k, total } = await installUntil(ctx, 0.4);
  const { engine, game, store } = k;
  await game.pause();
  await game.paused(20000);
  const atPause = (await store.sent(blocks)).bytes;
  const stopped = await lineAfterStop(store);

  await game.resume();
  const record = await game.installed(ctx.fixture.v1.build.build_id, 60000);
  assertTree(contentOf(record), hashTree(ctx.fixture.v1.tree), 'install after a pause on a slow line');
  assertNoErrors(engine);
  const carried = (await store.sent(blocks)).bytes;
  const asked = await askedMoreThanOnce(store);
  await close(k);
  assert.ok(carried <= 1.05 * total,
    `the install carried ${carried} block bytes for ${total} (${(carried / total).toFixed(3)}x, at most 1.05x); ` +
    `blocks asked more than once, with the Range of each request: ${JSON.stringify(asked)}`);
  return { total, atPause, stopped, carried, ratio: carried / total };
}

// Cancel or Uninstall (ctx.command) of a first install at 40%: the record
// goes, and the transfers with it.
export async function stopFirstInstall(ctx) {
  const { k, total } = await installUntil(ctx, 0.4);
  const { engine, game, store } = k;
  await engine.must({ command: ctx.command, ...game.ids });
  await game.removed(20000);
  const stopped = await lineAfterStop(store);
  assertNoErrors(engine);
  await close(k);
  return { total, stopped };
}
