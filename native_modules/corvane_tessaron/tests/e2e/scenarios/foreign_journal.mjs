// Another game's journal in an install directory, through the host class.
// Games X and Y share a library. The first host installs both, the user
// keeps a file of their own at "dlc/00001.bin" in X's "content", and Y's
// update (which adds 30 files under "dlc/") is killed (SIGKILL) a few
// renames into its move: Y's journal then holds a finished transfer whose
// move marked "dlc/00001.bin" among others. That journal is then put into X
// (`plant`): copied with its log, or linked. Whatever is there, a Patch of X
// to its next build must end with that build's bytes and the user's file,
// and Y's journal must stay as it was.
//
// The builds (`makeBuilds`, 64 KiB chunks): X1 ten files, X2 five of them
// changed; Y1 ten files of its own application, Y2 the same and "dlc/00000.bin"
// to "dlc/00029.bin", which come first in the move's order.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Engine, Branch, loadTessaron, engineConfig } from '../../../../../scripts/demo/engine.mjs';
import { treeDifferences, testbuild } from '../../../../../scripts/demo/store.mjs';
import { install, contentOf, hashTree, applicationId, branchId, bytesOf, tool } from './kit.mjs';

export const gameY = '100000000000000002';
const names = { x: 'Game X', y: 'Game Y' };
export const usersFile = 'dlc/00001.bin';
const usersBytes = 'the user\'s own file\n';
// The file of Y2 whose arrival in Y's "content" kills the first host: by
// then the move has marked the user's path in Y's journal.
const kKillAfter = 'dlc/00002.bin';

const number = (i, width) => String(i).padStart(width, '0');

function trees() {
  const x1 = {};
  for (let i = 0; i < 10; i += 1) x1[`x/a${number(i, 2)}.bin`] = bytesOf(`x ${i}`, 4096);
  const x2 = { ...x1 };
  for (let i = 0; i < 5; i += 1) x2[`x/a${number(i, 2)}.bin`] = bytesOf(`x ${i} in X2`, 4096);
  const y1 = {};
  for (let i = 0; i < 10; i += 1) y1[`y/b${number(i, 2)}.bin`] = bytesOf(`y ${i}`, 4096);
  const y2 = { ...y1 };
  for (let i = 0; i < 30; i += 1) y2[`dlc/${number(i, 5)}.bin`] = bytesOf(`dlc ${i}`, 4096);
  return { x1, x2, y1, y2 };
}

// Writes the trees under `work` and publishes them into work/out: X's as
// releases 1 and 2 of the default application, Y's as releases 1 and 2 of
// `gameY`. Returns {out, builds: {x1, x2, y1, y2}}, each {tree, build}.
export function makeBuilds(program, work) {
  const out = path.join(work, 'out');
  const builds = {};
  for (const [name, files] of Object.entries(trees())) {
    const tree = path.join(work, `tree-${name}`);
    for (const [p, bytes] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(tree, p)), { recursive: true });
      fs.writeFileSync(path.join(tree, p), bytes);
    }
    const app = name.startsWith('y') ? ['--app', gameY] : [];
    const build = testbuild(program, ['publish', tree, out, '--release', name.slice(1), ...app, '--chunk-size', '64KiB',
      '--threads', '2']);
    build.manifest_ids = build.manifests.map((m) => m.id);
    builds[name] = { tree, build };
  }
  return { out, builds };
}

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// The install directory of game `key` ('x' or 'y') in `library`: the record
// in it names the game.
export function installDirOf(library, key) {
  const id = key === 'y' ? gameY : applicationId;
  for (const name of fs.readdirSync(library)) {
    const info = path.join(library, name, 'application_info.json');
    if (fs.existsSync(info) && JSON.parse(fs.readFileSync(info, 'utf8')).application_id === id) {
      return path.join(library, name);
    }
  }
  throw new Error(`no install directory of game ${key} in ${library}`);
}

const journalFile = (installDir) => path.join(installDir, 'journal.sqlite');

// Why the killed update of Y in `library` is not what the cases start from
// (its journal shows no finished transfer whose move marked the user's
// path), or ''.
export function killMissed(library) {
  const rows = tool('sqlite3', ['-readonly', journalFile(installDirOf(library, 'y')),
    'SELECT count(*) FROM checkpoints WHERE type = \'downloaded\'; ' +
    `SELECT count(*) FROM file_intents WHERE committed = 1 AND relative_path = '${usersFile}';`]);
  return rows === '1\n1\n' ? '' : `Y's journal does not show ${usersFile} marked by a finished transfer: ${rows}`;
}

async function openOn(ctx) {
  fs.mkdirSync(ctx.library, { recursive: true });
  const engine = new Engine(loadTessaron(ctx.module),
    engineConfig({ apiEndpoint: ctx.storeUrl, installPaths: [ctx.library] }));
  await engine.until((e) => e.state, 'the first state', 10000);
  const game = (key) => new Branch(engine, {
    applicationId: key === 'y' ? gameY : applicationId, branchId, name: names[key], installPath: ctx.library,
  });
  return { engine, x: game('x'), y: game('y') };
}

// The first host: installs X1 and Y1, writes the user's file into X's
// "content", and is killed during the move of Y's update to Y2 (the event
// loop is held from the moment the watched file arrives).
export async function yKilledInItsMove(ctx) {
  const { x1, y1, y2 } = ctx.builds;
  const { engine, x, y } = await openOn(ctx);
  const content = contentOf(await install(x, x1.build));
  fs.mkdirSync(path.dirname(path.join(content, usersFile)), { recursive: true });
  fs.writeFileSync(path.join(content, usersFile), usersBytes);
  const yContent = contentOf(await install(y, y1.build));
  assert.deepEqual(engine.errors, [], 'the engine reported errors');
  await y.target(y2.build);
  await y.task('Patch');
  await y.resume();
  const watched = path.join(yContent, kKillAfter);
  for (const deadline = Date.now() + 60000; ;) {
    if (fs.existsSync(watched)) process.kill(process.pid, 'SIGKILL');
    if (Date.now() > deadline) throw new Error(`${kKillAfter} was never moved into Y's "content"`);
  }
}

// What `ctx.plant` puts in X's journal's place: Y's journal with its log
// copied in, or a symbolic link to Y's journal.
const plants = {
  copy: (xDir, yDir) => {
    for (const side of ['', '-wal']) {
      const from = `${journalFile(yDir)}${side}`;
      if (fs.existsSync(from)) fs.copyFileSync(from, `${journalFile(xDir)}${side}`);
    }
  },
  link: (xDir, yDir) => fs.symlinkSync(journalFile(yDir), journalFile(xDir)),
};
export const plantNames = Object.keys(plants);

// The bytes of Y's journal and its log, by name.
function journalBytes(yDir) {
  const out = {};
  for (const side of ['', '-wal']) {
    const file = `${journalFile(yDir)}${side}`;
    out[side || 'db'] = fs.existsSync(file) ? sha256(fs.readFileSync(file)) : 'missing';
  }
  return out;
}

// Patches X to X2 and waits for the end: {record} once complete, or
// {reports} once the engine has reported a failure of X and paused.
async function patchX(engine, x, build, what) {
  const errorsAt = engine.errors.length;
  await x.target(build);
  await x.task('Patch');
  return resumeX(engine, x, build, what, errorsAt);
}

async function resumeX(engine, x, build, what, errorsAt = engine.errors.length) {
  await x.resume();
  return engine.until(() => {
    const reports = engine.errors.slice(errorsAt);
    if (engine.state.paused && reports.some((r) => r.application_id === applicationId)) return { reports };
    const r = x.record();
    return engine.state.current_task === null && r?.build_id === build.build_id && r.state?.type === 'complete'
      ? { record: r, reports } : undefined;
  }, what, 60000);
}

// After Y's killed update, Y's journal planted in X as ctx.plant says: a
// Patch of X to X2 ends with X2's bytes and the user's file, and Y's journal
// keeps its bytes. A link is refused before anything changes, with one
// report 2054 naming it; once it is gone, the patch completes. Collects
// every problem before failing; returns the engine's reports.
export async function patchXOverYsJournal(ctx) {
  const { x1, x2 } = ctx.builds;
  const xDir = installDirOf(ctx.library, 'x');
  const yDir = installDirOf(ctx.library, 'y');
  for (const side of ['', '-wal', '-shm']) fs.rmSync(`${journalFile(xDir)}${side}`, { force: true });
  plants[ctx.plant](xDir, yDir);
  const yJournal = journalBytes(yDir);
  const linked = ctx.plant === 'link';

  const { engine, x } = await openOn(ctx);
  const content = contentOf(x.record());
  const before = hashTree(content);
  const problems = [];
  let end = await patchX(engine, x, x2.build, 'the patch of X to X2 to end');
  if (linked) {
    const [report] = end.reports;
    const says = report?.context?.description ?? '';
    if (end.record || end.reports.length !== 1 || report.code !== 2054 ||
        !says.startsWith('Disk preparation failed.') || !says.includes(journalFile(xDir)) ||
        !says.includes(journalFile(yDir))) {
      problems.push(`the patch must fail with one report 2054 naming the link ${journalFile(xDir)} and where it ` +
        `points; the end: ${JSON.stringify(end)}`);
    }
    const changed = treeDifferences(before, hashTree(content));
    if (changed.length) problems.push(`the refused patch changed X's "content": ${changed.join(', ')}`);
    if (!fs.lstatSync(journalFile(xDir)).isSymbolicLink()) problems.push('the link was removed');
    fs.rmSync(journalFile(xDir));
    if (!end.record) end = await resumeX(engine, x, x2.build, 'the patch of X to end once the link is gone');
  }
  if (!end.record || (end.reports.length && !linked)) {
    problems.push(`the patch of X to X2 must complete${linked ? ' once the link is gone' : ' with no report'}; ` +
      `the end: ${JSON.stringify(end)}`);
  }
  const expected = hashTree(x2.tree);
  expected.set(usersFile, sha256(usersBytes));
  const wrong = treeDifferences(expected, hashTree(content));
  if (wrong.length) problems.push(`X's "content" differs from X2 and the user's file in: ${wrong.join(', ')}`);
  const yAfter = journalBytes(yDir);
  if (JSON.stringify(yAfter) !== JSON.stringify(yJournal)) {
    problems.push(`Y's journal changed: ${JSON.stringify(yJournal)} -> ${JSON.stringify(yAfter)}`);
  }
  const reports = engine.errors.map((r) => `${r.code} ${r.context?.description}`);
  assert.deepEqual(problems, [], problems.join('\n'));
  assert.equal(x1.build.application_id, applicationId);
  engine.destroy();
  return { reports };
}
