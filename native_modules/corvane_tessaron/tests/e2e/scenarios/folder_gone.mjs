// A record whose install folder is gone, through the real module: engine 1
// pauses an update; the folder then goes, because engine 2 uninstalled the
// game (with no saves to keep, its uninstall removes the folder) or because
// the user deleted it; engine 1's Cancel or Uninstall then forgets the
// record with one error report naming the folder, and makes nothing on disk.
//
// ctx: module, fixture ({v1, v2, out}, as makeBuilds gives it), library,
// way ("engine" or "user") and command ("Cancel" or "Uninstall").
//
// To catch the update half-way every time, the store holds back one block
// that only the update needs (a "stall": the answer starts and never ends).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Engine, loadTessaron, engineConfig } from '../../../../../scripts/demo/engine.mjs';
import {
  open, close, install, blockPath, manifestChunks, sleep, applicationId, branchId, bytesOf, hashTree, assertTree,
  expectedAfterUpdate,
} from './kit.mjs';
import { treeDifferences } from '../../../../../scripts/demo/store.mjs';

// The largest block of `to` that `from` does not hold: the update can only
// fetch it, and its answer is long enough to be held back.
function blockOnlyIn(from, to) {
  const held = new Set();
  for (const chunks of manifestChunks(from.manifest_files[0]).values()) for (const c of chunks) held.add(c.hash);
  let largest;
  for (const [p, chunks] of manifestChunks(to.manifest_files[0])) {
    if (p.startsWith('config/user/')) continue;
    for (const c of chunks) {
      if (!held.has(c.hash) && (!largest || c.compressed > largest.compressed)) largest = c;
    }
  }
  if (!largest || largest.compressed < 1000) throw new Error('the update fetches no block worth holding back');
  return largest.hash;
}

// Expects the one error report since `errorsAt`: 2049 about the branch,
// saying `why` and that its record is forgotten.
function expectOneForgottenReport(engine, errorsAt, why) {
  const errors = engine.errors.slice(errorsAt);
  assert.equal(errors.length, 1, JSON.stringify(errors));
  const [report] = errors;
  assert.equal(report.code, 2049, JSON.stringify(report));
  assert.equal(report.application_id, applicationId);
  assert.equal(report.branch_id, branchId);
  assert.equal(report.context.description, `Application info save failed. inner=${why}; this branch's record is ` +
    'forgotten, and nothing in the directory is touched');
}

// Every entry below `dir` (for messages), or "nothing" when it is gone.
function listing(dir) {
  if (!fs.existsSync(dir)) return 'nothing';
  return fs.readdirSync(dir, { recursive: true }).join(', ');
}

async function newEngine(ctx) {
  const engine = new Engine(loadTessaron(ctx.module),
    engineConfig({ apiEndpoint: 'http://127.0.0.1:9', installPaths: [ctx.library] }));
  await engine.until((e) => e.state, 'the first state', 10000);
  return engine;
}

export async function folderGone(ctx) {
  const { v2 } = ctx.fixture;
  const ids = { application_id: applicationId, branch_id: branchId };
  const { k, stalled, folder } = await installWithTheUpdateHeldBack(ctx);
  const { engine, game, store } = k;

  // Engine 1 pauses an update half-way.
  await pauseHalfWay(game, store, stalled, v2.build, folder);

  if (ctx.way === 'engine') {
    // The player has no saves: engine 2's uninstall keeps nothing, and the
    // folder goes with the build.
    fs.rmSync(path.join(folder, 'content', 'config', 'user'), { recursive: true, force: true });
    const other = await newEngine(ctx);
    assert.ok(other.record(applicationId, branchId), 'engine 2 did not find the game');
    await other.must({ command: 'Uninstall', ...ids });
    await other.until((e) => {
      assert.deepEqual(e.errors, [], 'engine 2 reported errors');
      return e.state && !e.record(applicationId, branchId);
    }, 'the uninstall on engine 2', 60000);
    other.destroy();
  } else {
    fs.rmSync(folder, { recursive: true, force: true });
  }
  assert.equal(fs.existsSync(folder), false, `the folder holds ${listing(folder)}`);

  const errorsAt = engine.errors.length;
  const analyticsAt = engine.analytics.length;
  await engine.must({ command: ctx.command, ...ids });
  await engine.until((e) => {
    const record = e.record(applicationId, branchId);
    assert.notDeepEqual(record?.state, { type: 'complete' }, `${ctx.command} called the record complete over nothing`);
    return e.state && !record;
  }, `the record forgotten after ${ctx.command}`, 30000);
  // Nothing more comes after the state that no longer holds the record.
  await sleep(300);
  expectOneForgottenReport(engine, errorsAt, `the install directory "${folder}" does not exist any more`);
  assert.equal(fs.existsSync(folder), false, `${ctx.command} made ${listing(folder)}`);
  assert.deepEqual(engine.analytics.slice(analyticsAt).map((a) => a.event_name),
    [ctx.command === 'Cancel' ? 'gl_patch_cancelled' : 'gl_application_uninstalled']);
  assert.equal((await engine.command({ command: 'RunLaunchSetup', ...ids })).error?.code, 101);
  assert.equal(engine.state.current_task, null);

  // An engine made now finds no record either.
  const later = await newEngine(ctx);
  assert.equal(later.record(applicationId, branchId), undefined);
  later.destroy();
  await close(k);
  return { folder };
}

// Moves the install folder `folder` away to `away` and puts in its place a
// link to a folder of the user's, `mine`: a photo, and the user's own bytes
// at the first 50 paths the build uses (below "content", where the build's
// files would go). Returns a check that neither folder, nor the link, has
// changed since.
export function swapForALinkToTheUsersFolder(folder, away, mine, build) {
  const paths = [...manifestChunks(build.manifest_files[0]).keys()].sort().slice(0, 50);
  fs.mkdirSync(mine, { recursive: true });
  fs.writeFileSync(path.join(mine, 'photo.jpg'), bytesOf('a photo of the user\'s', 300000));
  for (const p of paths) {
    fs.mkdirSync(path.dirname(path.join(mine, 'content', p)), { recursive: true });
    fs.writeFileSync(path.join(mine, 'content', p), `the user's own ${p}\n`);
  }
  fs.renameSync(folder, away);
  fs.symlinkSync(mine, folder);
  const before = { mine: hashTree(mine), away: hashTree(away) };
  return () => {
    assert.ok(fs.lstatSync(folder).isSymbolicLink(), 'the link the user made was replaced');
    assert.equal(fs.readlinkSync(folder), mine);
    assert.deepEqual(treeDifferences(before.mine, hashTree(mine)), [], 'the user\'s folder was changed');
    assert.deepEqual(treeDifferences(before.away, hashTree(away)), [], 'the folder moved away was changed');
  };
}

// Sends `start` (the commands that start a patch of the branch) and expects
// the record to be forgotten, with nothing changed (`unchanged` checks), one
// error report 2049 naming the folder and the link there, a failed patch and
// nothing more; the engine goes on.
export async function expectForgottenAfter(engine, folder, mine, start, unchanged) {
  const ids = { application_id: applicationId, branch_id: branchId };
  const errorsAt = engine.errors.length;
  const analyticsAt = engine.analytics.length;
  const completed = () => engine.analytics.slice(analyticsAt).some((a) => a.event_name === 'gl_patch_complete');
  await start();
  await engine.until((e) => completed() || (e.state && !e.record(applicationId, branchId)), 'the record forgotten',
    60000);
  unchanged();
  assert.ok(!completed(), 'the patch called the record complete');
  expectOneForgottenReport(engine, errorsAt, `the install directory "${folder}" no longer holds this branch's ` +
    `record ("application_info.json") (a symbolic link to "${mine}" stands at its path)`);
  const events = engine.analytics.slice(analyticsAt).map((a) => a.event_name);
  assert.ok(events.includes('gl_patch_failed'), JSON.stringify(events));
  assert.equal(engine.state.current_task, null);
  assert.equal((await engine.command({ command: 'RunLaunchSetup', ...ids })).error?.code, 101);
}

// X installed, and (ctx.state "paused") its update to the second build
// paused half-way; the user moves the install folder away and links a
// folder of their own in its place. ctx.command "Resume" (the paused
// update goes on) or "Repair" then finds that the folder no longer holds
// X's record: X is forgotten with one report, and nothing of the user's, in
// either folder, is touched. An engine made later finds no record.
export async function folderSwappedForALink(ctx) {
  const { v1, v2 } = ctx.fixture;
  const { k, stalled, folder } = await installWithTheUpdateHeldBack(ctx);
  const { engine, game, store } = k;
  if (ctx.state === 'paused') await pauseHalfWay(game, store, stalled, v2.build, folder);

  const work = path.dirname(ctx.library);
  const mine = path.join(work, 'photos');
  const target = ctx.state === 'paused' ? v2.build : v1.build;
  const unchanged = swapForALinkToTheUsersFolder(folder, path.join(work, 'moved-away'), mine, target);
  // Nothing held back any more: a patch that went on would run to its end.
  await store.command('CLEAR_FAULTS');
  await expectForgottenAfter(engine, folder, mine, async () => {
    if (ctx.command === 'Repair') await game.task('Repair');
    await game.resume();
  }, unchanged);

  const later = await newEngine(ctx);
  assert.equal(later.record(applicationId, branchId), undefined);
  later.destroy();
  await close(k);
  return { folder };
}

// X's update paused half-way; the user moves the install folder to another
// drive and links it back: the update resumes through the link and
// completes there, the link stays, and nothing of the patch is left
// beside "MANIFEST" (its plan record, its content witness).
export async function folderMovedAndLinkedBack(ctx) {
  const { v1, v2 } = ctx.fixture;
  const { k, stalled, folder } = await installWithTheUpdateHeldBack(ctx);
  const { engine, game, store } = k;
  await pauseHalfWay(game, store, stalled, v2.build, folder);

  const elsewhere = path.join(path.dirname(ctx.library), 'other-drive', path.basename(folder));
  fs.mkdirSync(path.dirname(elsewhere), { recursive: true });
  fs.renameSync(folder, elsewhere);
  fs.symlinkSync(elsewhere, folder);
  await store.command('CLEAR_FAULTS');
  await game.resume();
  const record = await game.installed(v2.build.build_id, 60000);
  assert.equal(record.install_path, folder);
  assert.ok(fs.lstatSync(folder).isSymbolicLink(), 'the link to the folder on the other drive was replaced');
  assert.equal(fs.readlinkSync(folder), elsewhere);
  assertTree(path.join(elsewhere, 'content'), expectedAfterUpdate(hashTree(v1.tree), hashTree(v2.tree)),
    'update through the link back');
  // "MANIFEST" describes "content" again: nothing says otherwise.
  assert.deepEqual(fs.readdirSync(elsewhere).sort(),
    ['MANIFEST', 'application_info.json', 'content', 'journal.sqlite']);
  assert.deepEqual(engine.errors, [], 'the engine reported errors');
  await close(k);
  return { folder };
}

// Opens the engine on a store that holds back a block only the update
// needs, and installs the first build: {k (as `open` gives), stalled (the
// block's hash), folder (the install directory)}.
async function installWithTheUpdateHeldBack(ctx) {
  const { v1, v2 } = ctx.fixture;
  const stalled = blockOnlyIn(v1.build, v2.build);
  const k = await open(ctx,
    { faults: [{ method: 'GET', path: blockPath(stalled), times: null, action: 'stall', after_bytes: 100 }] });
  const folder = (await install(k.game, v1.build)).install_path;
  return { k, stalled, folder };
}

// Starts the update to `build` and pauses it once the store has been asked
// for the block it holds back; resolves when the paused patch has let go of
// the folder's lock (right after its last transition).
async function pauseHalfWay(game, store, stalled, build, folder) {
  await game.target(build);
  await game.task('Patch');
  await game.resume();
  const deadline = Date.now() + 30000;
  while ((await store.count('GET', blockPath(stalled))) === 0 && Date.now() < deadline) await sleep(20);
  await game.pause();
  assert.equal((await game.paused(20000)).state.type, 'transition', 'the update was not caught half-way');
  const lock = path.join(folder, '.lock');
  const unlocked = Date.now() + 20000;
  while (fs.existsSync(lock) && Date.now() < unlocked) await sleep(10);
  assert.equal(fs.existsSync(lock), false, 'the paused patch still holds the lock');
}
