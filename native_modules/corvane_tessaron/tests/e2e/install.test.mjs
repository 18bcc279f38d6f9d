// A first install through the real module, checked with independent tools,
// and the store's faults that an install survives or reports.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { skipReason, useFixture, passes } from './support.mjs';

const shared = useFixture('install', { before, after });

test('the first state, then an install checked with cmp, zstd, jq and sqlite3', { skip: skipReason }, async () => {
  await passes(assert, shared, 'install.mjs', 'firstStateThenInstall');
});

test('a block served corrupt three times is fetched until it is good', { skip: skipReason }, async () => {
  await passes(assert, shared, 'install.mjs', 'corruptBlockRetried');
});

test('a manifest the store cannot serve fails the patch and pauses the manager', { skip: skipReason }, async () => {
  await passes(assert, shared, 'install.mjs', 'manifestUnavailable');
});
