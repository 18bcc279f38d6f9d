// What follows an update whose host was killed in the middle of its move,
// through the host class. The first host installs build A, the user adds
// files of their own to "content", and an update to build B is killed
// (SIGKILL) a few renames into its move: "content" then holds some files of
// B under A's "MANIFEST". Whatever the next host does (another target, a
// pause and a cancel, a second kill, an uninstall), "complete" must mean the
// bytes of the build the record names, and the user's own files must stay.
//
// The builds (`makeBuilds`, published as releases of one application):
//   A   the installed build: unchanged files, files B changes in place (same
//       sizes, other bytes), a large file, user data, a few files B drops;
//   B   the killed update: three files added first in the move's order, the
//       changed files, and a default "zz_settings.ini" last;
//   C   another target: other bytes for the changed files, one file added;
//   X   B without "zz_settings.ini", with a file of its own whose blocks the
//       store can hold back (`stallFile`);
//   XP  X with a file ".tessaron-plan" at its root and many small files (a
//       plan long enough to be caught while it is made);
//   B2  A with a file "zz_mods", where the user keeps a folder.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  open, close, install, contentOf, hashTree, tool, transferring, sleep, applicationId, branchId, killDuringMove,
  publishTrees, logFrom, bytesOf,
} from './kit.mjs';
import { treeDifferences } from '../../../../../scripts/demo/store.mjs';
import { swapForALinkToTheUsersFolder, expectForgottenAfter } from './folder_gone.mjs';

// The user's own files in "content", written after A is installed: a
// settings file B also ships (it sorts last in B's move), a folder where B2
// ships a file, and a plain file no build knows.
export const userFiles = {
  'zz_settings.ini': '[mine]\nvolume=11\n',
  'zz_mods/mine.txt': 'a mod of my own\n',
  'notes.txt': 'my own notes\n',
};

export const stallFile = 'x_data/stall.bin';
const kManyFiles = 4000;

const number = (i, width = 2) => String(i).padStart(width, '0');

function trees() {
  const a = {};
  for (let i = 0; i < 60; i += 1) a[`a_keep/k${number(i)}.bin`] = bytesOf(`kept ${i}`, 8192);
  for (let i = 0; i < 60; i += 1) a[`a_changed/c${number(i)}.bin`] = bytesOf(`changed ${i}`, 8192);
  a['data/big.bin'] = bytesOf('big', 1 << 20);
  a['config/user/settings.cfg'] = Buffer.from('volume=7\n');
  for (let i = 0; i < 5; i += 1) a[`m_removed/r${i}.txt`] = Buffer.from(`removed ${i}\n`);

  const withChanged = (tree, label) => {
    const out = { ...tree };
    for (let i = 0; i < 60; i += 1) out[`a_changed/c${number(i)}.bin`] = bytesOf(`changed ${i} in ${label}`, 8192);
    return out;
  };
  const b = withChanged(a, 'B');
  for (let i = 0; i < 5; i += 1) delete b[`m_removed/r${i}.txt`];
  for (let i = 0; i < 3; i += 1) b[`a_added/n${i}.bin`] = bytesOf(`added ${i}`, 8192);
  b['zz_settings.ini'] = Buffer.from('[default]\nvolume=5\n');

  const c = withChanged(a, 'C');
  c['c_added/extra.bin'] = bytesOf('extra', 20000);

  const x = { ...b };
  delete x['zz_settings.ini'];
  x[stallFile] = bytesOf('stall', 256 * 1024);

  const xp = { ...x, '.tessaron-plan': Buffer.from('a file of the build, not a plan record\n') };
  for (let i = 0; i < kManyFiles; i += 1) xp[`p_many/f${number(i, 4)}.txt`] = Buffer.from(`small file ${i}\n`);

  const b2 = { ...a, 'zz_mods': Buffer.from('the build\'s own mod list\n') };
  b2['a_changed/c00.bin'] = bytesOf('changed 0 in B2', 8192);
  return { A: a, B: b, C: c, X: x, XP: xp, B2: b2 };
}

// Writes the trees under `work` and publishes them into work/out with 64 KiB
// chunks, releases 1 to 6. Returns {out, builds: {NAME: {tree, build}}}, each
// build the publish summary plus `manifest_ids` and `manifest_files`.
export function makeBuilds(program, work) {
  return publishTrees(program, work, trees());
}

const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');

// What "content" must hold: the files of `tree` (a tree's hashes; user data
// the build ships is the installed one's, which no patch overwrites) and the
// user's own files.
export function expectedTree(tree) {
  return new Map([...tree, ...Object.entries(userFiles).map(([p, text]) => [p, sha256(text)])]);
}

// The differences between "content" and `expected`, as lines (empty when
// they match).
function differences(content, expected) {
  return treeDifferences(expected, fs.existsSync(content) ? hashTree(content) : new Map());
}

// The manifest ids "MANIFEST" of `installDir` names.
export function manifestIds(installDir) {
  return JSON.parse(tool('jq', ['-c', '.ids'], tool('zstd', ['-dc', path.join(installDir, 'MANIFEST')])));
}

// The first host: installs A, writes the user's files, copies the library as
// it is then to ctx.plainLibrary (an install of A with the user's files, for
// the tests that need no killed update), and is killed during the move of
// the update to B.
export async function updateKilledWhileMoving(ctx) {
  const { A, B } = ctx.builds;
  const k = await open(ctx);
  const { engine, game } = k;
  const record = await install(game, A.build);
  const content = contentOf(record);
  for (const [p, text] of Object.entries(userFiles)) {
    fs.mkdirSync(path.dirname(path.join(content, p)), { recursive: true });
    fs.writeFileSync(path.join(content, p), text);
  }
  await engine.until((e) => e.state.current_task === null, 'the install to end', 10000);
  fs.cpSync(ctx.library, ctx.plainLibrary, { recursive: true, verbatimSymlinks: true });
  assert.deepEqual(engine.errors, [], 'the engine reported errors');
  await killDuringMove(game, A.build.manifest_files[0], B.build);
}

// A first install of A killed during its move.
export async function installKilledWhileMoving(ctx) {
  const { A } = ctx.builds;
  const { game } = await open(ctx);
  await killDuringMove(game, undefined, A.build);
}

// The record this host loaded, which must be the killed update's (A
// installed) or, with `buildId` null, a first install's.
function loadedRecord(game, buildId) {
  const loaded = game.record();
  assert.ok(loaded, 'the record was not loaded');
  assert.equal(loaded.build_id, buildId, `the loaded record: ${JSON.stringify(loaded)}`);
  return loaded;
}

// Sends Cancel and resolves once its cleanup has ended and the host has
// seen the outcome: a refused cancel changes nothing the host sees, so the
// end is read in the engine's log ("Cancel Exit.", then "Failed to cancel."
// when it was refused); a cancel that went through makes the record
// complete.
async function cancel(engine, game) {
  const from = fs.statSync(path.join(process.cwd(), 'tessaron.log'), { throwIfNoEntry: false })?.size ?? 0;
  await engine.must({ command: 'Cancel', ...game.ids });
  for (const deadline = Date.now() + 15000; ;) {
    const log = logFrom(from);
    if (log.includes('Cancel Exit.') &&
        (log.includes('Failed to cancel.') || game.record()?.state?.type === 'complete')) return;
    assert.ok(Date.now() < deadline, 'the cancel did not end within 15 s');
    await sleep(20);
  }
}

// Targets `build`, runs a Patch task to its end and returns what differs
// from the build's tree plus the user's files.
async function patchTo(game, build, tree, content) {
  await game.target(build.build);
  await game.resume();
  const record = await game.run('Patch', 60000);
  assert.equal(record.build_id, build.build.build_id, `the record after the patch: ${JSON.stringify(record)}`);
  return differences(content, expectedTree(hashTree(tree)));
}

// After the killed update: a Patch to ctx.to ("A" or "C") ends complete
// with that build's bytes and every file of the user's with its own bytes.
export async function patchAfterKill(ctx) {
  const k = await open(ctx);
  const { engine, game } = k;
  const loaded = loadedRecord(game, ctx.builds.A.build.build_id);
  const target = ctx.builds[ctx.to];
  const wrong = await patchTo(game, target, target.tree, contentOf(loaded));
  assert.deepEqual(wrong, [], `"content" after the patch to ${ctx.to}: it must hold ${ctx.to} and the user's files`);
  assert.deepEqual(engine.errors, [], 'the engine reported errors');
  await close(k);
  return {};
}

// The plan record, wherever this version keeps it.
function planRecord(installDir) {
  return [path.join(installDir, '.tessaron-plan'), path.join(installDir, 'downloading', '.tessaron-plan')]
    .find((p) => fs.existsSync(p));
}

// After the killed update: a patch to ctx.x (the store holds one of its
// blocks back, so that its transfer never ends), paused while it transfers;
// then ctx.damage ("delete downloading", "truncate the plan record" or
// nothing), then Cancel. The cancel must not make the record complete as A
// over files of B (it is refused: the record stays unfinished and nothing in
// "content" changes); then a Patch to A ends with A's bytes.
export async function cancelWhilePausedThenPatchToA(ctx) {
  const { A } = ctx.builds;
  const k = await open(ctx);
  const { engine, game } = k;
  const loaded = loadedRecord(game, A.build.build_id);
  const installDir = loaded.install_path;
  const content = contentOf(loaded);
  await game.target(ctx.builds[ctx.x].build);
  await game.task('Patch');
  await game.resume();
  await transferring(engine, game);
  await game.pause();
  const paused = await game.paused(20000);
  assert.equal(paused.state.type, 'transition', `the paused record: ${JSON.stringify(paused)}`);

  if (ctx.damage === 'delete downloading') {
    fs.rmSync(path.join(installDir, 'downloading'), { recursive: true, force: true });
  } else if (ctx.damage === 'truncate the plan record') {
    const record = planRecord(installDir);
    assert.ok(record, 'the paused patch kept no plan record');
    fs.truncateSync(record, Math.floor(fs.statSync(record).size / 2));
  }
  const before = hashTree(content);
  await cancel(engine, game);
  const problems = [];
  const after = game.record();
  if (after?.state?.type === 'complete') {
    problems.push(`the cancel made the record complete as build ${after.build_id} although "content" holds files of ` +
      'other builds (it must be refused, the record left unfinished)');
  }
  const changed = treeDifferences(before, hashTree(content));
  if (changed.length) problems.push(`the cancel changed "content": ${changed.join(', ')}`);

  const wrong = await patchTo(game, A, A.tree, content).catch((e) => [`the patch to A failed: ${e.message}`]);
  if (wrong.length) problems.push(`"content" after the patch to A differs from A and the user's files: ${wrong.join(', ')}`);
  assert.deepEqual(problems, [], problems.join('\n'));
  assert.deepEqual(engine.errors, [], 'the engine reported errors');
  await close(k);
  return {};
}

// After the killed update: a patch to XP, whose host kills itself as soon
// as the state shows the plan being made.
export async function killedWhilePlanning(ctx) {
  const k = await open(ctx);
  const { engine, game } = k;
  loadedRecord(game, ctx.builds.A.build.build_id);
  engine.onState = (state) => {
    const s = state.applications?.[applicationId]?.[branchId]?.state;
    if (s?.type === 'transition' && s.stage?.type === 'planning' && s.total === 2) process.kill(process.pid, 'SIGKILL');
  };
  await game.target(ctx.builds.XP.build);
  await game.task('Patch');
  await game.resume();
  await engine.until(() => false, 'the plan to be made', 60000);
}

// A user's folder "zz_mods" where B2 ships a file: the target is refused
// with 2084 naming it before anything in "content" changes. Then Cancel
// makes the record complete as A again (on the plain install; after the
// killed update a cancel is refused by design), and a patch to C ends with
// C's bytes and the user's folder kept.
export async function folderWhereAFileGoes(ctx) {
  const { A, B2, C } = ctx.builds;
  const k = await open(ctx);
  const { engine, game } = k;
  const loaded = loadedRecord(game, A.build.build_id);
  const content = contentOf(loaded);
  const before = hashTree(content);
  const problems = [];

  await game.target(B2.build);
  await game.task('Patch');
  await game.resume();
  await engine.until((e) => {
    const r = game.record();
    return e.errors.length > 0 || (r?.build_id === B2.build.build_id && r.state?.type === 'complete');
  }, 'the patch to B2 to be refused', 60000);
  const reports = engine.errors.splice(0);
  const [report] = reports;
  if (reports.length !== 1 || report.code !== 2084 || !/^Manifest read failed\. path=zz_mods /.test(report.context?.description)) {
    problems.push(`the patch to B2 must be refused with one report, 2084 naming "zz_mods"; reported: ${JSON.stringify(reports)}`);
  }
  const changed = treeDifferences(before, hashTree(content));
  if (changed.length) problems.push(`the refused patch changed "content": ${changed.join(', ')}`);

  await engine.until((e) => e.state.paused || e.state.current_task === null, 'the engine to stop', 10000);
  await cancel(engine, game);
  const cancelled = game.record();
  if (!ctx.afterKill && !(cancelled?.build_id === A.build.build_id && cancelled.state?.type === 'complete')) {
    problems.push(`the cancel must make the record complete as A; the record: ${JSON.stringify(cancelled)}`);
  }

  const wrong = await patchTo(game, C, C.tree, content).catch((e) => [`the patch to C failed: ${e.message}`]);
  if (wrong.length) problems.push(`"content" after the patch to C differs from C and the user's files: ${wrong.join(', ')}`);
  assert.deepEqual(problems, [], problems.join('\n'));
  assert.deepEqual(engine.errors, [], 'the engine reported errors');
  await close(k);
  return {};
}

// After the killed update: Uninstall removes every file of the builds,
// also those B's move had placed that A's "MANIFEST" does not list, and
// keeps user data and the user's own files.
export async function uninstallAfterKill(ctx) {
  const { A } = ctx.builds;
  const k = await open(ctx);
  const { engine, game } = k;
  const content = contentOf(loadedRecord(game, A.build.build_id));
  await engine.must({ command: 'Uninstall', ...game.ids });
  await game.removed(30000);
  const userData = [...hashTree(A.tree)].filter(([p]) => p.startsWith('config/user/'));
  const wrong = differences(content, expectedTree(new Map(userData)));
  assert.deepEqual(wrong, [], `"content" after the uninstall must hold only user data and the user's files: ${wrong.join(', ')}`);
  assert.deepEqual(engine.errors, [], 'the engine reported errors');
  await close(k);
  return {};
}

// After a first install killed during its move and a file the user made in
// "content" (ctx.userFile): Cancel removes the record and the game files
// the move had placed, and keeps the user's file.
export async function cancelFirstInstallAfterKill(ctx) {
  const k = await open(ctx);
  const { engine, game } = k;
  const content = contentOf(loadedRecord(game, null));
  await engine.must({ command: 'Cancel', ...game.ids });
  await game.removed(30000);
  const wrong = differences(content, new Map([[ctx.userFile.path, sha256(ctx.userFile.text)]]));
  assert.deepEqual(wrong, [], `"content" after the cancel must hold only the user's file: ${wrong.join(', ')}`);
  assert.deepEqual(engine.errors, [], 'the engine reported errors');
  await close(k);
  return {};
}

// After the killed update, in a new host: the user moves the install folder
// away and puts a link to a folder of their own in its place. A task
// (ctx.command "Patch" or "Repair") forgets the record with one report, and
// nothing of the user's, in either folder, is touched.
export async function folderSwappedAfterKill(ctx) {
  const k = await open(ctx);
  const { engine, game } = k;
  const folder = loadedRecord(game, ctx.builds.A.build.build_id).install_path;
  const work = path.dirname(ctx.library);
  const mine = path.join(work, 'photos');
  const unchanged = swapForALinkToTheUsersFolder(folder, path.join(work, 'moved-away'), mine, ctx.builds.B.build);
  await expectForgottenAfter(engine, folder, mine, async () => {
    await game.task(ctx.command);
    await game.resume();
  }, unchanged);
  await close(k);
  return {};
}
