// The rest of an install's life through the host class: update, repair,
// cancel, uninstall, launch setup, and the end of the engine object.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  open, close, install, contentOf, assertTree, assertNoErrors, journal, uniqueChunk, flipByte, hashTree,
  expectedAfterUpdate, transferring, blockPath, sleep, applicationId, branchId,
} from './kit.mjs';
import { stalledBlock } from './interrupt.mjs';
import { scriptNames } from '../../../../../scripts/demo/launch_scripts.mjs';
import { Engine, loadTessaron, engineConfig } from '../../../../../scripts/demo/engine.mjs';

function assertIdleInstall(record, build, what) {
  assert.equal(record.build_id, build.build_id, what);
  assert.deepEqual(record.state, { type: 'complete' }, what);
  const dir = record.install_path;
  assert.equal(fs.existsSync(path.join(dir, 'downloading')), false, `${what}: "downloading" is left`);
  assert.deepEqual(journal(dir, 'SELECT (SELECT count(*) FROM file_intents) + (SELECT count(*) FROM checkpoints);'), [['0']],
    `${what}: the journal is not empty`);
}

// Cancel after the first install and again after an update: the installed
// build stays each time; then uninstall after the update.
export async function cancelAndUninstallAfterUpdate(ctx) {
  const { v1, v2 } = ctx.fixture;
  const v1Hashes = hashTree(v1.tree);
  const updated = expectedAfterUpdate(v1Hashes, hashTree(v2.tree));
  const k = await open(ctx);
  const { engine, game } = k;
  const record = await install(game, v1.build);
  const content = contentOf(record);
  const settle = () => engine.until(() => {
    const r = game.record();
    return r?.state?.type === 'complete' && engine.state.current_task === null ? r : undefined;
  }, 'an idle complete record', 30000);

  const states = engine.stateCount;
  await engine.must({ command: 'Cancel', ...game.ids });
  await engine.until(() => engine.stateCount > states + 1, 'the cancel to be handled', 10000);
  assertIdleInstall(await settle(), v1.build, 'cancel after install');
  assertTree(content, v1Hashes, 'cancel after install');

  await game.target(v2.build);
  await game.task('Patch');
  await game.installed(v2.build.build_id);
  assertTree(content, updated, 'update');
  const patchTypes = engine.analytics.filter((a) => a.event_name === 'gl_patch_started').map((a) => a.properties.patch_type);
  assert.deepEqual(patchTypes, ['install', 'update']);

  const again = engine.stateCount;
  await engine.must({ command: 'Cancel', ...game.ids });
  await engine.until(() => engine.stateCount > again + 1, 'the cancel to be handled', 10000);
  assertIdleInstall(await settle(), v2.build, 'cancel after update');
  assertTree(content, updated, 'cancel after update');

  await engine.must({ command: 'Uninstall', ...game.ids });
  await game.removed(30000);
  assert.equal(fs.existsSync(path.join(record.install_path, 'application_info.json')), false);
  const left = fs.existsSync(content) ? [...hashTree(content).keys()] : [];
  assert.ok(left.every((p) => p.startsWith('config/user/')), `left behind: ${left}`);
  assert.ok(engine.analytics.some((a) => a.event_name === 'gl_application_uninstalled'));
  assertNoErrors(engine);
  await close(k);
  return { userDataLeft: left.length };
}

// Uninstall right after the first install; a later engine finds nothing.
export async function uninstallAfterInstall(ctx) {
  const k = await open(ctx);
  const record = await install(k.game, ctx.fixture.v1.build);
  await k.engine.must({ command: 'Uninstall', ...k.game.ids });
  await k.game.removed(30000);
  assert.equal(fs.existsSync(path.join(record.install_path, 'application_info.json')), false);
  assert.equal(fs.existsSync(path.join(record.install_path, 'MANIFEST')), false, 'MANIFEST is left');
  assertNoErrors(k.engine);
  await close(k);
  const later = await open(ctx, { storeUrl: 'http://127.0.0.1:9' });
  assert.deepEqual(later.engine.state.applications, {});
  later.engine.destroy();
  return {};
}

// A byte flipped in a chunk found nowhere else in the build: the repair
// reports the verification failure as attempt 1, fetches that block and
// puts the file right.
export async function repairFlippedByte(ctx) {
  const { v1 } = ctx.fixture;
  const hashes = hashTree(v1.tree);
  const k = await open(ctx);
  const { engine, game, store } = k;
  const record = await install(game, v1.build);
  const victim = uniqueChunk(v1.build.manifest_files);
  flipByte(path.join(contentOf(record), victim.path), victim.offset + (victim.size >> 1));
  const fetchedBefore = await store.count('GET', blockPath(victim.hash));
  const seen = engine.analytics.length;
  await game.run('Repair', 30000);
  const failed = engine.analytics.slice(seen).filter((a) => a.event_name === 'gl_verification_failed');
  assert.ok(failed.length >= 1, 'no gl_verification_failed');
  assert.equal(failed[0].properties.attempt_number, 1);
  assert.ok(failed[0].properties.corrupt_chunks >= 1);
  assertTree(contentOf(record), hashes, 'repair');
  assert.equal(await store.count('GET', blockPath(victim.hash)), fetchedBefore + 1, 'the damaged block was not fetched once');
  assertNoErrors(engine);
  await close(k);
  return { victim: victim.path, corrupt: failed[0].properties.corrupt_chunks };
}

// Launch setup runs the build's two shell scripts in order, reports each,
// then answers "{}"; for a branch the engine does not know it answers an
// error report with code 101.
export async function launchSetup(ctx) {
  const { v2, setupLog } = ctx.fixture;
  const k = await open(ctx);
  const { engine, game } = k;
  await install(game, v2.build);
  fs.rmSync(setupLog, { force: true });
  const answer = await engine.command({ command: 'RunLaunchSetup', ...game.ids });
  assert.equal(answer.error, null, JSON.stringify(answer.error));
  assert.deepEqual(answer.result, {});
  assert.deepEqual(answer.progress, scriptNames.map((name, i) => ({ name, progress: String(i + 1), total: String(scriptNames.length) })));
  assert.deepEqual(fs.readFileSync(setupLog, 'utf8').trim().split('\n'), scriptNames.map((n) => `${n} ${setupLog} with space`));

  const unknown = await engine.command({ command: 'RunLaunchSetup', application_id: applicationId, branch_id: 'no-such-branch' });
  assert.equal(unknown.error?.code, 101);
  assert.equal(unknown.result, null);
  assertNoErrors(engine);
  await close(k);
  return {};
}

// Counts every callback of the engine object, before and after destroy().
function callbackCounter(engine) {
  const count = () => engine.stateCount + engine.errors.length + engine.analytics.length;
  return count;
}

export async function destroyWhileIdle(ctx) {
  const k = await open(ctx, { storeUrl: 'http://127.0.0.1:9' });
  const count = callbackCounter(k.engine);
  let answered = false;
  k.engine.destroy();
  const at = count();
  k.engine.tessaron.command(JSON.stringify({ command: 'Resume' }), () => {
    answered = true;
  });
  k.engine.destroy();
  await sleep(500);
  assert.equal(count(), at, 'a callback ran after destroy() returned');
  assert.equal(answered, false, 'a command after destroy() was answered');
  return {};
}

export async function destroyWhilePatching(ctx) {
  const stalled = stalledBlock(ctx.fixture);
  const k = await open(ctx, { faults: [{ method: 'GET', path: blockPath(stalled), times: null, action: 'stall', after_bytes: 100 }] });
  const { engine, game } = k;
  await game.target(ctx.fixture.v1.build);
  await game.task('Patch');
  await game.resume();
  await transferring(engine, game);
  const count = callbackCounter(engine);
  engine.destroy();
  const at = count();
  await sleep(1000);
  assert.equal(count(), at, 'a callback ran after destroy() returned');
  await k.store.stop();
  return {};
}

// destroy() called from inside a state callback while the engine has more
// to report: a burst of commands leaves states, analytics and errors queued
// for the loop when the callback runs. None of them may run after destroy()
// has returned. Whether one is queued at that moment varies, so it runs for
// many rounds.
export async function destroyFromStateCallback(ctx) {
  const Tessaron = loadTessaron(ctx.module);
  const rounds = 30;
  const late = [];
  for (let round = 0; round < rounds; round += 1) {
    const library = path.join(ctx.library, `round-${round}`);
    fs.mkdirSync(library, { recursive: true });
    let armed = false;
    let at;
    let engine;
    const count = () => engine.stateCount + engine.errors.length + engine.analytics.length;
    engine = new Engine(Tessaron, engineConfig({ apiEndpoint: 'http://127.0.0.1:9', installPaths: [library] }), {
      onState: () => {
        if (!armed || at !== undefined) return;
        engine.destroy();
        at = count();
      },
    });
    await engine.until((e) => e.state, 'the first state', 10000);
    const command = (c) => engine.tessaron.command(JSON.stringify(c), () => {});
    for (let i = 0; i < 20; i += 1) {
      const ids = { application_id: `${round}${i}`, branch_id: '1' };
      command({ command: 'SetTargetManifest', ...ids, application_name: `Game ${i}`, build_id: 'b', manifest_ids: ['m'], install_path: library });
      command({ command: 'SetCurrentTask', ...ids, action: 'Patch', user_id: 'u', user_token: 't' });
    }
    command({ command: 'Resume' });
    armed = true;
    await engine.until(() => at !== undefined, 'destroy() inside a state callback', 10000);
    await sleep(100);
    if (count() !== at) late.push({ round, callbacks: count() - at });
  }
  assert.deepEqual(late, [], 'callbacks ran after destroy() returned');
  return { rounds };
}
