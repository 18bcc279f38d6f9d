// The store's signatures that expire during a patch, and a manifest whose
// compressed size is a byte short, through the real module.
//
// Expired signatures: the update changes one file only, a readme of three
// bytes, so its block is the one request of the transfer. The store holds
// that block back (503) until the patch has its signatures, then moves its
// clock past their lifetime and lets the block through: every answer is now
// the store's 403, whose text is longer than any frame of the readme. The
// engine must see the 403, fetch new signatures (at most once a minute, so
// the patch takes a minute) and finish the update.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  open, close, install, contentOf, assertTree, assertNoErrors, blockPath, blockRequests, hashTree, manifestChunks,
  applicationId, sleep,
} from './kit.mjs';

// How long the store's signatures last, in seconds of its clock.
const lifetime = 600;
const signaturesPath = `/applications/${applicationId}/download-signatures*`;

// The longest zstd frame of `size` plain bytes (zstd's documented bound).
export function frameBound(size) {
  return size + (size >> 8) + (size < 131072 ? (131072 - size) >> 11 : 0);
}

// The readme's one chunk in `manifestFile`.
export function readmeChunk(manifestFile, readme) {
  const [chunk] = manifestChunks(manifestFile).get(readme);
  return chunk;
}

export async function expiredSignatureOfASmallChunk(ctx) {
  const { v1, v2 } = ctx.fixture;
  const readme = readmeChunk(v2.build.manifest_files[0], ctx.readme);
  // The store answers an expired signature "fake store: the signature expired
  // at E, it is N now", 69 bytes with ten-digit times: longer than any body
  // the readme's request allows.
  const bound = Math.max(readme.compressed, frameBound(readme.size));
  assert.ok(bound < 69, `the readme's bound ${bound} is not below the store's 403 text`);

  const k = await open(ctx);
  const { engine, game, store } = k;
  await store.command(`SERVE ${JSON.stringify({ root: ctx.fixture.out, signature_lifetime: lifetime })}`);
  await install(game, v1.build);
  const blocksBefore = (await blockRequests(store)).length;
  const signaturesBefore = await store.count('POST', signaturesPath);

  await store.fault({ method: 'GET', path: blockPath(readme.hash), times: null, action: 'status', status: 503 });
  await game.target(v2.build);
  await game.task('Patch');
  await game.resume();
  const deadline = Date.now() + 30000;
  while ((await store.count('GET', blockPath(readme.hash))) === 0 && Date.now() < deadline) await sleep(20);
  assert.ok((await store.count('GET', blockPath(readme.hash))) > 0, 'the update never asked for the readme');
  const signaturesAtStart = await store.count('POST', signaturesPath);
  assert.ok(signaturesAtStart > signaturesBefore, 'the update fetched no signatures');
  await store.command(`ADVANCE_CLOCK ${2 * lifetime}`);
  await store.command('CLEAR_FAULTS');

  const record = await game.installed(v2.build.build_id, 150000).catch(async (e) => {
    const refreshes = (await store.count('POST', signaturesPath)) - signaturesAtStart;
    const asked = await store.count('GET', blockPath(readme.hash));
    throw new Error(`${e.message}\nthe readme was asked for ${asked} times; signature refreshes: ${refreshes}`);
  });
  assertTree(contentOf(record), hashTree(v2.tree), 'update after the signatures expired');
  assertNoErrors(engine);
  const refreshes = (await store.count('POST', signaturesPath)) - signaturesAtStart;
  assert.ok(refreshes >= 1, 'the signatures were never refreshed');
  // The readme was the only block the update fetched: nothing else could
  // have asked for the refresh.
  const fetched = new Set((await blockRequests(store)).slice(blocksBefore));
  assert.deepEqual([...fetched], [readme.hash]);
  const asked = await store.count('GET', blockPath(readme.hash));
  await close(k);
  return { refreshes, readmeRequests: asked, bound };
}

// The manifest of the first build with one chunk's compressed size a byte
// short of the block the store serves: the install completes all the same.
export async function compressedSizeOneByteShort(ctx) {
  const { v1 } = ctx.fixture;
  const manifestFile = v1.build.manifest_files[0];
  const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
  const [file, entry] = Object.entries(manifest.files).sort(([, a], [, b]) => b.size - a.size)[0];
  const chunk = entry.chunks[0];
  const blockFile = path.join(ctx.fixture.out, 'content', 'apps', applicationId, 'blocks', chunk.hash.toUpperCase());
  assert.equal(chunk.compressed_size, fs.statSync(blockFile).size, `the block of ${file} is not its compressed size`);
  chunk.compressed_size -= 1;
  fs.writeFileSync(manifestFile, JSON.stringify(manifest));

  const k = await open(ctx);
  const record = await install(k.game, v1.build, 60000);
  assertTree(contentOf(record), hashTree(v1.tree), 'install with a compressed size a byte short');
  assertNoErrors(k.engine);
  assert.equal(await k.store.count('GET', blockPath(chunk.hash.toUpperCase())), 1);
  await close(k);
  return { file, compressedSize: chunk.compressed_size };
}
