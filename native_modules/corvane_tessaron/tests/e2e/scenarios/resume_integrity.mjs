// A patch that runs after another one stopped half-way, through the host
// class: "complete" must mean that "content" holds the bytes of the build the
// record names, whatever the stopped run left behind.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  open, close, install, contentOf, assertTree, assertNoErrors, hashTree, committedPositions, journal, sleep, tool,
  killDuringMove,
} from './kit.mjs';
import { pauseWithABlockHeldBack } from './interrupt.mjs';

// The journal's positions, once the paused patch has let go of the journal
// (the state says paused a moment before the operation has closed it).
async function readablePositions(installDir) {
  for (let attempt = 0; ; attempt += 1) {
    try {
      return committedPositions(installDir);
    } catch (e) {
      if (attempt === 50 || !String(e.message).includes('database is locked')) throw e;
      await sleep(100);
    }
  }
}

// An install paused half-way; then the store serves another release under
// the same build and manifest ids (ctx.republished: {tree, out}, published
// from other bytes), and the install resumes. The journal recorded bytes of
// the old chunks: the install must end with the republished bytes, which is
// what its MANIFEST says.
export async function resumeAfterRepublish(ctx) {
  const v1 = ctx.fixture.v1.build;
  const { k, paused } = await pauseWithABlockHeldBack(ctx);
  const { engine, game, store } = k;
  await engine.until((e) => e.state.paused && e.state.current_task, 'the paused task', 5000);
  const written = [...(await readablePositions(paused.install_path)).values()].filter((p) => p > 0).length;
  assert.ok(written > 0, 'the pause came before any file had bytes recorded');

  await store.command(`SERVE ${JSON.stringify({ root: ctx.republished.out })}`);
  await store.command('CLEAR_FAULTS');
  await game.resume();
  const record = await game.installed(v1.build_id, 60000);
  assertTree(contentOf(record), hashTree(ctx.republished.tree), 'the install resumed after its ids were republished');
  assertNoErrors(engine);
  await close(k);
  return { written };
}

// What the first host left: the manifest ids "MANIFEST" names, and how many
// files of "content" differ from the first build's tree.
export function killedState(ctx, installDir) {
  const ids = JSON.parse(tool('jq', ['-c', '.ids'], tool('zstd', ['-dc', path.join(installDir, 'MANIFEST')])));
  const now = hashTree(path.join(installDir, 'content'));
  const mixed = [...hashTree(ctx.fixture.v1.tree)].filter(([p, h]) => now.get(p) !== h).length +
    [...now.keys()].filter((p) => !fs.existsSync(path.join(ctx.fixture.v1.tree, p))).length;
  return { ids, mixed };
}

// The first host: installs the first build, then updates to the second and
// kills itself (SIGKILL) as soon as the update's first file has been moved
// into "content": a host that dies in the middle of the move (a loaded
// machine may let the update get further before the kill lands, up to its
// removals; the parent tries again when it got as far as "MANIFEST").
export async function updateKilledWhileMoving(ctx) {
  const { v1, v2 } = ctx.fixture;
  const k = await open(ctx);
  const { game } = k;
  await install(game, v1.build);
  await killDuringMove(game, v1.build.manifest_files[0], v2.build);
}

// The second host, after the first was killed in the move: the host targets
// the installed build again (a rollback). The record's build is the first
// one, "MANIFEST" says so too, but "content" holds files of the second: the
// patch must bring the first build's bytes back before it reports complete.
export async function targetInstalledBuildAfterKill(ctx) {
  const { v1 } = ctx.fixture;
  const k = await open(ctx);
  const { engine, game } = k;
  const loaded = game.record();
  assert.ok(loaded, 'the record of the killed update was not loaded');
  assert.equal(loaded.build_id, v1.build.build_id);
  const checkpoints = journal(loaded.install_path, 'SELECT type FROM checkpoints;').map(([type]) => type);
  const { ids, mixed } = killedState(ctx, loaded.install_path);
  assert.deepEqual(ids, v1.build.manifest_ids, 'the first host was killed after the update had written its MANIFEST');
  assert.ok(mixed > 0, 'nothing in "content" differs from the installed build');
  const content = contentOf(loaded);

  await game.target(v1.build);
  await game.resume();
  const record = await game.run('Patch', 60000);
  assert.equal(record.build_id, v1.build.build_id);
  assertTree(content, hashTree(v1.tree), 'the installed build targeted again after a killed update');
  assertNoErrors(engine);
  await close(k);
  return { checkpoints, mixed };
}
