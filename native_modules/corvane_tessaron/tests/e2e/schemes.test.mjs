// Content servers of other schemes than http and https, through the real
// module.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { skipReason, useFixture, passes } from './support.mjs';

const shared = useFixture('schemes', { before, after });

for (const scheme of ['gopher', 'file', 'dict']) {
  test(`a ${scheme}:// content endpoint ends the patch with an error report naming it`, { skip: skipReason }, async () => {
    await passes(assert, shared, 'schemes.mjs', 'refusedContentScheme', { context: { scheme } });
  });
}
