// After an update killed in the middle of its move (scenarios/
// interrupted_update.mjs): a cancel, another target, a second kill, a
// user's folder in the way of the next build, an uninstall. The killed
// update is made once; every test starts from a copy of its library.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { skipReason, runScenario, realModule, testbuildProgram, describe } from './support.mjs';
import { FakeStore, applicationId } from '../../../../scripts/demo/store.mjs';
import { makeBuilds, manifestIds, stallFile, userFiles } from './scenarios/interrupted_update.mjs';
import { journal } from './scenarios/kit.mjs';

const shared = {};

// Runs scenario `name` in `dir` on the shared store; what runScenario gives.
function run(name, { dir, library }, context = {}) {
  return runScenario('interrupted_update.mjs', name,
    { module: realModule, storeUrl: shared.store.url, library, builds: shared.builds, ...context }, { cwd: dir });
}

async function passes(name, where, context) {
  const result = await run(name, where, context);
  assert.ok(result.result?.ok, describe(result));
  return result;
}

// A copy of the library `template` in a directory of its own; the records'
// install paths name the copy.
function libraryFrom(template, label) {
  const dir = fs.mkdtempSync(path.join(shared.root, `${label}-`));
  const library = path.join(dir, 'library');
  fs.cpSync(template, library, { recursive: true, verbatimSymlinks: true });
  for (const name of fs.readdirSync(library)) {
    const info = path.join(library, name, 'application_info.json');
    if (!fs.existsSync(info)) continue;
    const record = JSON.parse(fs.readFileSync(info, 'utf8'));
    record.install_path = path.join(library, name);
    fs.writeFileSync(info, JSON.stringify(record));
  }
  return { dir, library };
}

const onlyInstallDir = (library) => path.join(library, fs.readdirSync(library)[0]);

before(async () => {
  if (skipReason) return;
  shared.root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaron-e2e-interrupted-update-'));
  Object.assign(shared, makeBuilds(testbuildProgram, shared.root));
  shared.store = await FakeStore.start(shared.out, { maxSeconds: 600 });
  const { A } = shared.builds;
  // The kill must land after B's first file was moved and before its MANIFEST
  // and its last file (the default "zz_settings.ini" over the user's own): a
  // few tries at most on a machine loaded enough to let the update through.
  for (let attempt = 1; ; attempt += 1) {
    const dir = fs.mkdtempSync(path.join(shared.root, 'killed-update-'));
    const where = { dir, library: path.join(dir, 'library') };
    const plainLibrary = path.join(dir, 'plain');
    const first = await run('updateKilledWhileMoving', where, { plainLibrary });
    assert.equal(first.signal, 'SIGKILL', describe(first));
    const installDir = onlyInstallDir(where.library);
    const content = path.join(installDir, 'content');
    const settings = fs.readFileSync(path.join(content, 'zz_settings.ini'), 'utf8');
    if (JSON.stringify(manifestIds(installDir)) === JSON.stringify(A.build.manifest_ids) &&
        settings === userFiles['zz_settings.ini'] && fs.existsSync(path.join(content, 'a_added/n0.bin'))) {
      shared.killed = where.library;
      shared.plain = plainLibrary;
      break;
    }
    assert.ok(attempt < 3, 'the kill never landed inside the move of B');
  }
});

after(async () => {
  await shared.store?.stop();
  if (shared.root) fs.rmSync(shared.root, { recursive: true, force: true });
});

// Holds back one block of X's own file (X and XP share it), so that a
// transfer to either never ends by itself, for the duration of `body`.
async function withTransferHeldBack(body) {
  const manifest = JSON.parse(fs.readFileSync(shared.builds.X.build.manifest_files[0], 'utf8'));
  const hash = manifest.files[stallFile].chunks[1].hash.toUpperCase();
  await shared.store.fault({ method: 'GET', path: `/apps/${applicationId}/blocks/${hash}`, times: null, action: 'stall', after_bytes: 100 });
  try {
    return await body();
  } finally {
    await shared.store.command('CLEAR_FAULTS');
  }
}

for (const [x, damage, what] of [
  ['X', 'delete downloading', '"downloading" deleted'],
  ['X', 'truncate the plan record', 'the plan record cut short'],
  ['XP', 'none', 'a target holding ".tessaron-plan"'],
]) {
  test(`after a killed move, a paused patch to another build with ${what} is not cancelled into a false complete, ` +
    'and a patch back to the installed build restores its bytes', { skip: skipReason }, async () => {
    await withTransferHeldBack(() => passes('cancelWhilePausedThenPatchToA', libraryFrom(shared.killed, 'cancel'),
      { x, damage }));
  });
}

test('after a killed move, a host killed while planning a target holding ".tessaron-plan" leaves the next patch ' +
  'back to the installed build what it needs to restore its bytes', { skip: skipReason }, async (t) => {
  const where = libraryFrom(shared.killed, 'planning');
  const killed = await run('killedWhilePlanning', where);
  assert.equal(killed.signal, 'SIGKILL', describe(killed));
  // Where the kill landed: before the new plan's file intents (what the
  // test is after), or after them.
  try {
    const installDir = onlyInstallDir(where.library);
    t.diagnostic(`the journal after the kill: ${journal(installDir, 'SELECT count(*) FROM file_intents;')} file ` +
      `intents, checkpoints ${JSON.stringify(journal(installDir, 'SELECT type FROM checkpoints;').flat())}`);
  } catch (e) {
    t.diagnostic(`the journal after the kill cannot be read: ${e.message}`);
  }
  await passes('patchAfterKill', where, { to: 'A' });
});

for (const to of ['A', 'C']) {
  test(`after a move killed before the build's "zz_settings.ini", a patch to ${to} keeps the user's own file of ` +
    'that name', { skip: skipReason }, async () => {
    await passes('patchAfterKill', libraryFrom(shared.killed, `to-${to}`), { to });
  });
}

for (const [afterKill, what] of [[false, 'an install'], [true, 'a killed move']]) {
  test(`after ${what}, a target shipping a file where the user keeps a folder is refused with 2084 before ` +
    'anything changes, and another target then completes', { skip: skipReason }, async () => {
    await passes('folderWhereAFileGoes', libraryFrom(afterKill ? shared.killed : shared.plain, 'folder'), { afterKill });
  });
}

test('after a killed move, Uninstall removes the files the move had placed and keeps the user\'s',
  { skip: skipReason }, async () => {
    await passes('uninstallAfterKill', libraryFrom(shared.killed, 'uninstall'));
  });

for (const command of ['Patch', 'Repair']) {
  test(`after a killed move, a ${command} task in a new host, once the user has put a link to a folder of their ` +
    'own in place of the install folder, forgets the record and touches nothing', { skip: skipReason }, async () => {
    await passes('folderSwappedAfterKill', libraryFrom(shared.killed, `swapped-${command}`), { command });
  });
}

test('a first install killed during its move, then cancelled, leaves only the user\'s files', { skip: skipReason },
  async () => {
    // The kill must land before the install writes its MANIFEST: a few tries
    // at most on a machine loaded enough to let the whole install through.
    let where;
    for (let attempt = 1; ; attempt += 1) {
      const dir = fs.mkdtempSync(path.join(shared.root, 'first-install-'));
      where = { dir, library: path.join(dir, 'library') };
      const killed = await run('installKilledWhileMoving', where);
      assert.equal(killed.signal, 'SIGKILL', describe(killed));
      if (!fs.existsSync(path.join(onlyInstallDir(where.library), 'MANIFEST'))) break;
      assert.ok(attempt < 3, 'the kill never landed before the install wrote its MANIFEST');
    }
    const content = path.join(onlyInstallDir(where.library), 'content');
    assert.ok(fs.readdirSync(content).length > 0, 'the kill came before the move placed anything');
    const userFile = { path: 'my_notes.txt', text: 'written while the game was half installed\n' };
    fs.writeFileSync(path.join(content, userFile.path), userFile.text);
    await passes('cancelFirstInstallAfterKill', where, { userFile });
  });
