// Symbolic links planted in an install directory, through the real module.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { skipReason, useFixture, passes } from './support.mjs';

const shared = useFixture('links', { before, after });

test('a link planted in "downloading" during a pause is removed, never written through', { skip: skipReason }, async (t) => {
  const result = await passes(assert, shared, 'links.mjs', 'linkPlantedInDownloadingWhilePaused');
  t.diagnostic(`linked ${result.victim} (${result.length} bytes)`);
});

test('an update removes nothing behind a link the user made in "content"', { skip: skipReason }, async (t) => {
  const result = await passes(assert, shared, 'links.mjs', 'linkedFolderKeptByAnUpdate');
  t.diagnostic(`kept ${result.files} files behind the linked ${result.folder}`);
});
