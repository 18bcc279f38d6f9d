// Content servers that redirect, keep refusing a chunk, or go away, through
// the real module. The refusals take the engine's bound of 30 s each: the
// cases run side by side.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { skipReason, passes, testbuildProgram } from './support.mjs';
import { makeBuilds } from '../../../../scripts/demo/store.mjs';

const shared = {};
before(() => {
  if (skipReason) return;
  shared.root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaron-e2e-content-faults-'));
  // A small build of a few dozen 64 KiB blocks.
  shared.fixture = makeBuilds(testbuildProgram, path.join(shared.root, 'builds'), {
    size: '2MiB',
    threads: 2,
    chunkSize: '64KiB',
  });
});
after(() => shared.root && fs.rmSync(shared.root, { recursive: true, force: true }));

describe('content server faults', { concurrency: true }, () => {
  test('every request answered 302 to the real content server: the install completes byte-identical',
    { skip: skipReason }, async (t) => {
      const result = await passes(assert, shared, 'content_faults.mjs', 'everyRequestRedirected');
      t.diagnostic(`blocks fetched through the redirect: ${result.blocks}; manifests: ${result.manifests}`);
    });

  for (const status of [404, 500]) {
    test(`a block answered ${status} every time: 2058 naming ${status} and its URL, then "Resume" completes`,
      { skip: skipReason }, async (t) => {
        const result = await passes(assert, shared, 'content_faults.mjs', 'refusedChunkThenResume',
          { context: { status }, timeoutMs: 180000 });
        t.diagnostic(`the report came ${result.seconds.toFixed(1)} s after the first ${status}; ` +
          `the block was asked for ${result.asked} times`);
      });
  }

  test('the content server gone during the transfer: 2058 naming the failure and a block\'s URL',
    { skip: skipReason }, async (t) => {
      const result = await passes(assert, shared, 'content_faults.mjs', 'contentServerGone', { timeoutMs: 180000 });
      t.diagnostic(`the report came ${result.seconds.toFixed(1)} s after the first failure`);
    });
});
