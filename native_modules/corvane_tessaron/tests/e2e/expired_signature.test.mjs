// Chunk bodies against what their requests allow, through the real module:
// signatures that expire while only a small chunk is left to fetch, and a
// manifest whose compressed size is a byte short of the block served.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { skipReason, passes, testbuildProgram } from './support.mjs';
import { makeBuilds } from '../../../../scripts/demo/store.mjs';

const readme = 'readme.txt';
const shared = {};

// Two small releases that differ in the readme alone (three bytes each).
function makeReadmeBuilds(dir) {
  return makeBuilds(testbuildProgram, dir, {
    size: '256KiB',
    threads: 2,
    chunkSize: '64KiB',
    prepare: (trees) => {
      fs.rmSync(trees.v2, { recursive: true, force: true });
      fs.cpSync(trees.v1, trees.v2, { recursive: true, preserveTimestamps: true });
      fs.writeFileSync(path.join(trees.v1, readme), 'v1\n');
      fs.writeFileSync(path.join(trees.v2, readme), 'v2\n');
    },
  });
}

before(() => {
  if (skipReason) return;
  shared.root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaron-e2e-expired-signature-'));
});
after(() => shared.root && fs.rmSync(shared.root, { recursive: true, force: true }));

// Each test publishes its own builds: the second one edits its manifest.
function fixture(name) {
  const dir = path.join(shared.root, `${name}-builds`);
  fs.mkdirSync(dir);
  return { root: shared.root, fixture: makeReadmeBuilds(dir) };
}

test('signatures that expire while only a three-byte readme is left are refreshed, and the update completes',
  { skip: skipReason }, async (t) => {
    const result = await passes(assert, fixture('expired'), 'expired_signature.mjs', 'expiredSignatureOfASmallChunk',
      { context: { readme }, timeoutMs: 200000 });
    t.diagnostic(`signature refreshes: ${result.refreshes}; readme requests: ${result.readmeRequests}; ` +
      `its body bound: ${result.bound} bytes`);
  });

test('a manifest whose compressed size is a byte short of the block still installs', { skip: skipReason }, async () => {
  await passes(assert, fixture('short'), 'expired_signature.mjs', 'compressedSizeOneByteShort');
});
