// An update killed in the middle of its move, whose patch journal is then
// lost, through the host class. The first host installs build A, the user
// changes a user-data file and adds a file of their own to "content", and an
// update to build B is killed (SIGKILL) a few renames into its move:
// "content" then holds some files of B under A's "MANIFEST". The journal is
// what said so; here it is lost in one of the ways a machine loses it
// (`loseJournal`). Whatever is left, a Cancel must not call "content" A, and
// a Patch to A must end with A's bytes and the user's files.
//
// The builds (`makeBuilds`, published as releases 1 and 2 of one
// application, 64 KiB chunks):
//   A  240 files that B changes in place (same sizes, other bytes), 50 kept
//      files, 8 files B drops, and the user-data file "config/user/
//      settings.cfg";
//   B  three files of its own that come first in the move's order
//      ("a_added/"), then the changed files; another "settings.cfg".
//
// The full-disk case runs its hosts inside a mount namespace whose library
// is a small tmpfs (`fullDisk`, the parent of the others there).
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  open, close, contentOf, hashTree, tool, sleep, install, moveOrder, publishTrees, logFrom, bytesOf,
} from './kit.mjs';
import { treeDifferences } from '../../../../../scripts/demo/store.mjs';

// What the user writes into "content" after A is installed: a file no build
// knows, and their own values in a user-data file both builds ship.
export const userFiles = {
  'my_notes.txt': 'my own notes\n',
  'config/user/settings.cfg': '[user]\nvolume=11\n',
};

// The file of B whose arrival in "content" kills the first host: the fourth
// in the move's order, so that B's own files and one changed file are in.
const kKillAfter = 'b_changed/c000.bin';
// Changed files past the kill's reach: still A's after the kill, when the
// kill landed inside the move.
const kLastChanged = 'b_changed/c239.bin';

const number = (i) => String(i).padStart(3, '0');

function trees() {
  const a = {};
  for (let i = 0; i < 240; i += 1) a[`b_changed/c${number(i)}.bin`] = bytesOf(`changed ${i}`, 4096);
  for (let i = 0; i < 50; i += 1) a[`k_kept/k${number(i)}.bin`] = bytesOf(`kept ${i}`, 4096);
  for (let i = 0; i < 8; i += 1) a[`m_dropped/d${i}.txt`] = Buffer.from(`dropped by B ${i}\n`);
  a['config/user/settings.cfg'] = Buffer.from('volume=7\n');

  const b = { ...a };
  for (let i = 0; i < 240; i += 1) b[`b_changed/c${number(i)}.bin`] = bytesOf(`changed ${i} in B`, 4096);
  for (let i = 0; i < 8; i += 1) delete b[`m_dropped/d${i}.txt`];
  for (let i = 0; i < 3; i += 1) b[`a_added/n${i}.bin`] = bytesOf(`added ${i}`, 4096);
  b['config/user/settings.cfg'] = Buffer.from('volume=5\nquality=high\n');
  return { A: a, B: b };
}

// Writes the trees under `work` and publishes them into work/out. Returns
// {out, builds: {A, B}}, each {tree, build} with the publish summary plus
// `manifest_ids` and `manifest_files`.
export function makeBuilds(program, work) {
  return publishTrees(program, work, trees());
}

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

export const onlyInstallDir = (library) => path.join(library, fs.readdirSync(library)[0]);

// The manifest ids "MANIFEST" of `installDir` names.
function manifestIds(installDir) {
  return JSON.parse(tool('jq', ['-c', '.ids'], tool('zstd', ['-dc', path.join(installDir, 'MANIFEST')])));
}

// Why the killed update in `library` is not what the cases start from (the
// kill landed before B's first changed file or after its move), or ''.
export function killMissed(library, builds) {
  const installDir = onlyInstallDir(library);
  const content = contentOf({ install_path: installDir });
  const bytes = (p) => fs.readFileSync(path.join(content, p));
  const treeBytes = (name, p) => fs.readFileSync(path.join(builds[name].tree, p));
  if (JSON.stringify(manifestIds(installDir)) !== JSON.stringify(builds.A.build.manifest_ids)) {
    return 'B\'s MANIFEST was written';
  }
  if (!bytes(kKillAfter).equals(treeBytes('B', kKillAfter))) return `${kKillAfter} is not B's`;
  if (!bytes(kLastChanged).equals(treeBytes('A', kLastChanged))) return `${kLastChanged} is not A's any more`;
  return '';
}

// Starts the patch to `build` and kills this process (SIGKILL) as soon as
// `watched` is moved into "content". The event loop is held from then on:
// nothing runs but the watch, and the kill lands a few renames later at most.
async function killWhenMoved(game, build, watched) {
  await game.target(build);
  const content = contentOf(await game.engine.until(() => game.record(), 'the record of the target', 10000));
  const file = path.join(content, watched);
  const before = fs.statSync(file, { throwIfNoEntry: false })?.ino;
  await game.task('Patch');
  await game.resume();
  const deadline = Date.now() + 60000;
  for (;;) {
    if (fs.statSync(file, { throwIfNoEntry: false })?.ino !== before) process.kill(process.pid, 'SIGKILL');
    if (Date.now() > deadline) throw new Error(`${watched} was never moved into "content"`);
  }
}

// The first host: installs A, writes the user's files, and is killed during
// the move of the update to B.
// The end of a case: the patch to A completed with no report (`when` says
// after what), "content" holds A and the user's files, and nothing else went
// wrong; closes the engine. The case's result, with every report it got.
async function finish(k, problems, end, when, content, ctx, result) {
  if (!end.record || end.reports.length) {
    problems.push(`the patch to A must complete with no report${when}; the end: ${brief(end)}`);
  }
  problems.push(...contentProblems(content, ctx.builds, result));
  result.reports = k.engine.errors.map((r) => `${r.code} ${r.context?.description}`);
  assert.deepEqual(problems, [], problems.join('\n'));
  await close(k);
  return result;
}

export async function updateKilledWhileMoving(ctx) {
  const { A, B } = ctx.builds;
  const k = await open(ctx);
  const { engine, game } = k;
  const content = contentOf(await install(game, A.build));
  for (const [p, text] of Object.entries(userFiles)) {
    fs.mkdirSync(path.dirname(path.join(content, p)), { recursive: true });
    fs.writeFileSync(path.join(content, p), text);
  }
  await engine.until((e) => e.state.current_task === null, 'the install to end', 10000);
  assert.deepEqual(engine.errors, [], 'the engine reported errors');
  const order = moveOrder(A.build.manifest_files[0], B.build.manifest_files[0], content);
  assert.equal(order[3], kKillAfter, `the move's order: ${order.slice(0, 5).join(', ')}, ...`);
  await killWhenMoved(game, B.build, kKillAfter);
}

// The ways a journal is lost, done to the install directory while no engine
// runs.
const journalFile = (installDir) => path.join(installDir, 'journal.sqlite');
const removeSideFiles = (installDir) => {
  for (const side of ['-wal', '-shm']) fs.rmSync(`${journalFile(installDir)}${side}`, { force: true });
};
export const losses = {
  deleted: (installDir) => {
    fs.rmSync(journalFile(installDir));
    removeSideFiles(installDir);
  },
  empty: (installDir) => fs.truncateSync(journalFile(installDir), 0),
  overwritten: (installDir) => {
    const file = journalFile(installDir);
    fs.writeFileSync(file, bytesOf('not a journal', fs.statSync(file).size));
  },
  // As a newer engine would leave it: what this one cannot know the meaning of.
  newer: (installDir) => tool('sqlite3', [journalFile(installDir), 'UPDATE journal_version SET version=\'0004\';']),
  // The write-ahead log held what the last commits wrote; a power cut loses
  // it, and the index with it.
  'power cut': removeSideFiles,
  directory: (installDir) => {
    fs.rmSync(journalFile(installDir));
    fs.mkdirSync(journalFile(installDir));
  },
};

// Sends Cancel and resolves once its cleanup has ended and the host has seen
// the outcome, with the error reports that came since: a refused cancel
// changes nothing the host sees, so its end is read in the engine's log
// ("Cancel Exit.", then "Failed to cancel." when it did not go through); a
// cancel that went through makes the record complete. With `reported`, the
// cancel is expected to fail with a report, and the wait goes on for it.
async function cancel(engine, game, { reported = false } = {}) {
  const from = fs.statSync(path.join(process.cwd(), 'tessaron.log'), { throwIfNoEntry: false })?.size ?? 0;
  const errorsAt = engine.errors.length;
  await engine.must({ command: 'Cancel', ...game.ids });
  for (const deadline = Date.now() + 15000; ;) {
    const log = logFrom(from);
    const ended = log.includes('Cancel Exit.') && (log.includes('Failed to cancel.') ||
      game.record()?.state?.type === 'complete' || engine.errors.length > errorsAt);
    if (ended && (!reported || engine.errors.length > errorsAt)) break;
    if (Date.now() > deadline) {
      if (ended) break;  // The missing report is the caller's to name.
      throw new Error(`the cancel did not end within 15 s; the log since: ${log.slice(-2000)}`);
    }
    await sleep(20);
  }
  return engine.errors.slice(errorsAt);
}

// Resumes the current task and waits for its end: {record, reports} when
// the record is complete as `buildId` with no task current, or {reports}
// once the engine has reported a failure of the branch and paused itself;
// `reports` are those since the `errorsAt`-th.
async function resumeUntilEnd(engine, game, buildId, what, errorsAt = engine.errors.length) {
  await game.resume();
  return engine.until(() => {
    const reports = engine.errors.slice(errorsAt);
    if (engine.state.paused && reports.some((r) => r.branch_id === game.branchId)) return { reports };
    const r = game.record();
    return engine.state.current_task === null && r?.build_id === buildId && r.state?.type === 'complete'
      ? { record: r, reports } : undefined;
  }, what, 60000);
}

// SetTargetManifest to A, SetCurrentTask "Patch" and Resume; its end, as
// `resumeUntilEnd` gives it, with every report since the first command.
async function patchToA(engine, game, A) {
  const errorsAt = engine.errors.length;
  await game.target(A.build);
  await game.task('Patch');
  return resumeUntilEnd(engine, game, A.build.build_id, 'the patch to A to end', errorsAt);
}

const brief = (value) => JSON.stringify(value);

// What "content" must hold after the patch to A: A's files, the user's own
// file, and the user's values in the user-data file. Files only B ships may
// stay: with the journal that knew them gone, nothing tells them from the
// user's; they are put in result.leftovers. Returns the problems as lines.
function contentProblems(content, { A, B }, result) {
  const expected = hashTree(A.tree);
  for (const [p, text] of Object.entries(userFiles)) expected.set(p, sha256(text));
  const actual = hashTree(content);
  const treeB = hashTree(B.tree);
  result.leftovers = [...actual.keys()].filter((p) => !expected.has(p) && actual.get(p) === treeB.get(p));
  for (const p of result.leftovers) actual.delete(p);
  const wrong = treeDifferences(expected, actual);
  if (!wrong.length) return [];
  return [`"content" after the patch to A differs from A and the user's files in ${wrong.length} files: ` +
    `${wrong.slice(0, 10).join(', ')}${wrong.length > 10 ? ', ...' : ''}`];
}

// The checks of a refused cancel: the record is not complete, keeps its
// transition and its build, and "content" is as it was.
function refusedCancelProblems(game, loaded, content, before) {
  const problems = [];
  const after = game.record();
  if (after?.state?.type === 'complete') {
    problems.push(`the cancel made the record complete as build ${after.build_id} although "content" holds files ` +
      `of B (it must be refused); the record: ${brief(after)}`);
  } else if (after?.state?.type !== loaded.state.type || after?.build_id !== loaded.build_id ||
             after?.target_build_id !== loaded.target_build_id) {
    problems.push(`the cancel must leave the record in its transition; before: ${brief(loaded)}; ` +
      `after: ${brief(after)}`);
  }
  const changed = treeDifferences(before, hashTree(content));
  if (changed.length) problems.push(`the cancel changed "content": ${changed.join(', ')}`);
  return problems;
}

// The record this host loaded: the killed update's, A installed and a
// transition under way.
function loadedRecord(game, A) {
  const loaded = game.record();
  assert.ok(loaded, 'the record was not loaded');
  assert.equal(loaded.build_id, A.build.build_id, `the loaded record: ${brief(loaded)}`);
  assert.equal(loaded.state?.type, 'transition', `the loaded record: ${brief(loaded)}`);
  return loaded;
}

// After the killed update, the journal lost as ctx.loss says (a key of
// `losses`): Cancel is refused and changes nothing; a Patch to A then ends
// complete with A's bytes and the user's files. A directory in the
// journal's place is no journal to lose: the cancel and the patch fail with
// a report naming it and change nothing, and once it is gone the patch
// completes. Collects every problem before failing; returns the files only
// B ships that stayed and the engine's reports.
export async function lostJournal(ctx) {
  const { A } = ctx.builds;
  const installDir = onlyInstallDir(ctx.library);
  const journal = journalFile(installDir);
  losses[ctx.loss](installDir);
  const blocked = ctx.loss === 'directory';

  const k = await open(ctx);
  const { engine, game } = k;
  const loaded = loadedRecord(game, A);
  const content = contentOf(loaded);
  const before = hashTree(content);
  const problems = [];
  const result = {};
  const namesJournal = (r) => r.context?.description?.includes(journal);

  const cancelReports = await cancel(engine, game, { reported: blocked });
  problems.push(...refusedCancelProblems(game, loaded, content, before));
  if (blocked && !(cancelReports.length === 1 && namesJournal(cancelReports[0]))) {
    problems.push(`the cancel must fail with one report naming ${journal}; reported: ${brief(cancelReports)}`);
  } else if (!blocked && cancelReports.length) {
    problems.push(`a refused cancel reports nothing; reported: ${brief(cancelReports)}`);
  }

  let end = await patchToA(engine, game, A);
  if (blocked) {
    const { reports } = end;
    if (end.record || !(reports.length === 1 && reports[0].code === 2054 && namesJournal(reports[0]) &&
                        reports[0].context.description.startsWith('Disk preparation failed.'))) {
      problems.push(`the patch to A must fail with one report 2054 "Disk preparation failed." naming ${journal}; ` +
        `the end: ${brief(end)}`);
    }
    const changed = treeDifferences(before, hashTree(content));
    if (changed.length) problems.push(`the failed patch changed "content": ${changed.join(', ')}`);
    if (!fs.statSync(journal, { throwIfNoEntry: false })?.isDirectory()) {
      problems.push(`the failed patch removed the directory ${journal}`);
    }
    fs.rmSync(journal, { recursive: true, force: true });
    if (!end.record) {
      end = await resumeUntilEnd(engine, game, A.build.build_id, 'the patch to A to end once the directory is gone');
    }
  }
  return finish(k, problems, end, '', content, ctx, result);
}

// The full disk. These run inside the mount namespace, the library on its
// small tmpfs.

// After the killed update: a Cancel is refused; the host then ends cleanly.
export async function cancelRefusedThenDestroy(ctx) {
  const k = await open(ctx);
  const { engine, game } = k;
  const loaded = loadedRecord(game, ctx.builds.A);
  const content = contentOf(loaded);
  const before = hashTree(content);
  const reports = await cancel(engine, game);
  const problems = refusedCancelProblems(game, loaded, content, before);
  if (reports.length) problems.push(`a refused cancel reports nothing; reported: ${brief(reports)}`);
  assert.deepEqual(problems, [], problems.join('\n'));
  await close(k);
  return {};
}

// Fills the file system of `dir` with the file `filler` until it is full.
function fill(filler) {
  const block = Buffer.alloc(1 << 16, 0x5a);
  const fd = fs.openSync(filler, 'w');
  try {
    for (let size = block.length; size >= 1; size >>= 1) {
      for (;;) {
        try {
          fs.writeSync(fd, block, 0, size);
        } catch (e) {
          if (e.code !== 'ENOSPC') throw e;
          break;
        }
      }
    }
  } finally {
    fs.closeSync(fd);
  }
}

// With the disk full (ctx.filler fills it): Cancel and a Patch to A each
// fail with 2080, keep the journal as it was and change nothing; once the
// filler is gone, the patch completes with A's bytes and the user's files.
export async function fullDiskThenFreed(ctx) {
  const { A } = ctx.builds;
  const installDir = onlyInstallDir(ctx.library);
  const journal = journalFile(installDir);
  const journalHash = sha256(fs.readFileSync(journal));
  const journalKept = (when) => {
    if (!fs.existsSync(journal)) return [`${when}, ${journal} is gone`];
    return sha256(fs.readFileSync(journal)) === journalHash ? [] : [`${when}, ${journal} holds other bytes`];
  };
  fill(ctx.filler);

  const k = await open(ctx);
  const { engine, game } = k;
  const loaded = loadedRecord(game, A);
  const content = contentOf(loaded);
  const before = hashTree(content);
  const problems = [];
  const result = {};

  const reports = await cancel(engine, game, { reported: true });
  problems.push(...refusedCancelProblems(game, loaded, content, before));
  if (!(reports.length === 1 && reports[0].code === 2080)) {
    problems.push(`the cancel on a full disk must fail with one report 2080; reported: ${brief(reports)}`);
  }
  problems.push(...journalKept('after the cancel'));

  // SetTargetManifest may fail to save the record too (2080 with no branch).
  let end = await patchToA(engine, game, A);
  if (end.record || !end.reports.every((r) => r.code === 2080)) {
    problems.push(`the patch to A on a full disk must fail with 2080; the end: ${brief(end)}`);
  }
  const changed = treeDifferences(before, hashTree(content));
  if (changed.length) problems.push(`the failed patch changed "content": ${changed.join(', ')}`);
  problems.push(...journalKept('after the failed patch'));

  fs.rmSync(ctx.filler);
  if (!end.record) {
    end = await resumeUntilEnd(engine, game, A.build.build_id, 'the patch to A to end once space is free');
  }
  return finish(k, problems, end, ' once space is free', content, ctx, result);
}

// The host of the full-disk case, run inside the mount namespace with the
// tmpfs at ctx.mount: runs the hosts above one after the other (each its own
// process, as the parent runs them elsewhere) and fills the tmpfs between
// them. Loads no module itself.
export async function fullDisk(ctx) {
  const { runScenario, describe } = await import('../support.mjs');
  const library = path.join(ctx.mount, 'library');
  const step = (name, extra = {}) => {
    const dir = fs.mkdtempSync(path.join(ctx.work, `${name}-`));
    return runScenario('lost_journal.mjs', name, { ...ctx, library, ...extra }, { cwd: dir, timeoutMs: 90000 });
  };
  for (let attempt = 1; ; attempt += 1) {
    fs.rmSync(library, { recursive: true, force: true });
    const killed = await step('updateKilledWhileMoving');
    assert.equal(killed.signal, 'SIGKILL', describe(killed));
    const missed = killMissed(library, ctx.builds);
    if (!missed) break;
    assert.ok(attempt < 3, `the kill never landed inside the move of B: ${missed}`);
  }
  // A host that failed: its own message whole, not the end of its output.
  const passed = (run) => {
    if (run.result && !run.result.ok) throw new Error(run.result.error);
    assert.ok(run.result?.ok && run.status === 0, describe(run));
  };
  passed(await step('cancelRefusedThenDestroy'));
  const installDir = onlyInstallDir(library);
  const sideFiles = ['-wal', '-shm'].filter((side) => fs.existsSync(`${journalFile(installDir)}${side}`));
  assert.deepEqual(sideFiles, [], 'the engine ended with destroy(), yet the journal\'s side files stayed');
  const full = await step('fullDiskThenFreed', { filler: path.join(ctx.mount, 'filler') });
  passed(full);
  return full.result;
}
