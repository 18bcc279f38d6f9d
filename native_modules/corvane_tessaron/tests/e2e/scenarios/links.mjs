// Symbolic links planted in an install directory, through the real module:
// "downloading" belongs to the engine, which never follows a link there, and
// no update removes anything through a link.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  open, close, install, contentOf, assertTree, assertNoErrors, manifestChunks, hashTree, expectedAfterUpdate,
  publishTrees, bytesOf,
} from './kit.mjs';
import { treeDifferences } from '../../../../../scripts/demo/store.mjs';
import { pauseWithABlockHeldBack } from './interrupt.mjs';

// A paused install whose file in "downloading" (the one still waiting for a
// held-back block) is replaced by a link to an outside file of the same
// length: resumed, the install ends byte-identical with a real file in
// place, and the outside file keeps every byte.
export async function linkPlantedInDownloadingWhilePaused(ctx) {
  const v1 = ctx.fixture.v1.build;
  const { k, stalled, paused } = await pauseWithABlockHeldBack(ctx);
  const { engine, game, store } = k;

  const [victim] = [...manifestChunks(v1.manifest_files[0])].find(([, chunks]) => chunks.some((c) => c.hash === stalled));
  const planted = path.join(paused.install_path, 'downloading', victim);
  const length = fs.statSync(planted).size;
  const outside = path.join(path.dirname(ctx.library), 'outside.bin');
  const outsideBytes = Buffer.alloc(length, 0x5a);
  fs.writeFileSync(outside, outsideBytes);
  fs.rmSync(planted);
  fs.symlinkSync(outside, planted);

  await store.command('CLEAR_FAULTS');
  await game.resume();
  const record = await game.installed(v1.build_id, 60000);
  assertTree(contentOf(record), hashTree(ctx.fixture.v1.tree), 'install after a link was planted in "downloading"');
  assert.ok(fs.readFileSync(outside).equals(outsideBytes), 'the file the link pointed at was written');
  assert.equal(fs.lstatSync(path.join(contentOf(record), victim)).isSymbolicLink(), false);
  assertNoErrors(engine);
  await close(k);
  return { victim, length };
}

// A folder of the installed build that the update removes whole, moved by
// the user elsewhere and linked in its place: the update completes and the
// files behind the link are all still there.
export async function linkedFolderKeptByAnUpdate(ctx) {
  const { v1, v2 } = ctx.fixture;
  const v1Hashes = hashTree(v1.tree);
  const v2Hashes = hashTree(v2.tree);
  const k = await open(ctx);
  const { engine, game } = k;
  const record = await install(game, v1.build);
  const content = contentOf(record);

  // The first folder whose files the update all removes (user data stays).
  const paths = [...v1Hashes.keys()].filter((p) => !p.startsWith('config/user/'));
  const folder = paths.map((p) => path.posix.dirname(p)).find((d) => d !== '.' &&
    paths.filter((p) => p.startsWith(`${d}/`)).every((p) => !v2Hashes.has(p)) &&
    ![...v2Hashes.keys()].some((p) => p.startsWith(`${d}/`)));
  assert.ok(folder, 'the update removes no whole folder');
  const elsewhere = path.join(path.dirname(ctx.library), 'elsewhere');
  fs.mkdirSync(elsewhere);
  fs.renameSync(path.join(content, folder), path.join(elsewhere, 'moved'));
  fs.symlinkSync(path.join(elsewhere, 'moved'), path.join(content, folder));
  const behindLink = hashTree(elsewhere);
  assert.ok(behindLink.size > 0);

  await game.target(v2.build);
  await game.task('Patch');
  await game.installed(v2.build.build_id, 60000);
  assert.deepEqual(hashTree(elsewhere), behindLink, 'files behind the link were removed');
  assert.equal(fs.lstatSync(path.join(content, folder)).isSymbolicLink(), true);
  const expected = expectedAfterUpdate(v1Hashes, v2Hashes);
  expected.set(folder, 'not a regular file');  // the link itself, kept
  assertTree(content, expected, 'update with a linked folder');
  assertNoErrors(engine);
  await close(k);
  return { folder, files: behindLink.size };
}

// Two releases for links into the engine's own places: A holds a folder
// "dl"; B keeps it and adds a folder "up" of files named as the engine's own
// files beside "content" are.
export function publishEnginePlaceBuilds(program, work) {
  const a = {
    'game.bin': bytesOf('game A', 300000),
    'dl/a.bin': bytesOf('dl a', 100000),
    'dl/b.bin': bytesOf('dl b', 100000),
  };
  const b = { ...a, 'game.bin': bytesOf('game B', 300000) };
  for (const name of ['.tessaron-content-changed', 'MANIFEST', 'application_info.json', 'journal.sqlite']) {
    b[`up/${name}`] = Buffer.from(`the build's own file up/${name}\n`);
  }
  return publishTrees(program, work, { A: a, B: b });
}

// `text` quoted as the engine's debug texts quote it (a quote of either kind
// escaped).
const quoted = (text) => JSON.stringify(text).replace(/'/g, "\\'");

// A link of the user's in "content" into the engine's own places (ctx.way):
// "downloading", the folder "dl" moved into "downloading" and linked back;
// "install dir", "content/up" a link to "..". A task to B (ctx.command
// "Patch" or "Repair") is refused with 2084 naming the link and where it
// leads, before anything in the install directory changes; once the user
// takes the link away, Resume completes B.
export async function linkIntoTheEnginesPlaces(ctx) {
  const { A, B } = ctx.fixture.builds;
  const k = await open(ctx);
  const { engine, game } = k;
  const record = await install(game, A.build);
  const installDir = record.install_path;
  const content = contentOf(record);
  const real = fs.realpathSync(installDir);
  let undo;
  let expected;
  if (ctx.way === 'downloading') {
    fs.mkdirSync(path.join(installDir, 'downloading'));
    fs.renameSync(path.join(content, 'dl'), path.join(installDir, 'downloading', 'dl'));
    fs.symlinkSync('../downloading/dl', path.join(content, 'dl'));
    undo = () => {
      fs.unlinkSync(path.join(content, 'dl'));
      fs.renameSync(path.join(installDir, 'downloading', 'dl'), path.join(content, 'dl'));
    };
    expected = ['dl/a.bin', `the target build's file "dl/a.bin" goes through the symbolic link "dl" in "content", ` +
      `which leads to "${real}/downloading/dl", inside the install directory, outside "content"; it is kept`];
  } else {
    fs.symlinkSync('..', path.join(content, 'up'));
    undo = () => fs.unlinkSync(path.join(content, 'up'));
    expected = ['up/.tessaron-content-changed', 'the target build\'s file "up/.tessaron-content-changed" goes ' +
      `through the symbolic link "up" in "content", which leads to "${real}", the install directory itself; ` +
      'it is kept'];
  }
  const before = hashTree(installDir);

  await game.target(B.build);
  await game.task(ctx.command);
  await game.resume();
  await engine.until((e) => (e.errors.length > 0 && e.state.paused) ||
    (game.record()?.build_id === B.build.build_id && game.record().state.type === 'complete'), 'the refusal', 60000);
  const reports = engine.errors.splice(0);
  assert.equal(reports.length, 1, `reported: ${JSON.stringify(reports)}; the install directory then differs: ` +
    `${treeDifferences(before, hashTree(installDir)).join(', ')}; B's own files in "content": ` +
    `${treeDifferences(hashTree(B.tree), hashTree(content)).join(', ')}`);
  assert.equal(reports[0].code, 2084, JSON.stringify(reports[0]));
  assert.equal(reports[0].context.description,
    `Manifest read failed. path=${expected[0]} cause=Custom { kind: InvalidData, error: ${quoted(expected[1])} }`);
  // Only the record's own file changes (it keeps the task's state).
  const after = hashTree(installDir);
  for (const tree of [before, after]) tree.delete('application_info.json');
  assert.deepEqual(treeDifferences(before, after), [], 'the refused task changed the install directory');
  const saved = JSON.parse(fs.readFileSync(path.join(installDir, 'application_info.json'), 'utf8'));
  assert.equal(saved.build_id, A.build.build_id);
  assert.equal(game.record().build_id, A.build.build_id);

  undo();
  await game.resume();
  const done = await game.installed(B.build.build_id, 60000);
  assertTree(contentOf(done), hashTree(ctx.fixture.builds.B.tree), `${ctx.command} to B once the link is gone`);
  assertNoErrors(engine);
  await close(k);
  return {};
}
