// Symbolic links planted in an install directory, through the real module:
// "downloading" belongs to the engine, which never follows a link there, and
// no update removes anything through a link.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  open, close, install, contentOf, assertTree, assertNoErrors, manifestChunks, hashTree, expectedAfterUpdate,
} from './kit.mjs';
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
