// Transfers on a slow line stopped by Pause, Cancel and Uninstall, through
// the real module: the bytes stop with the command, and a paused install
// goes on from what it had.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { skipReason, useFixture, passes } from './support.mjs';

// One build of 1 MiB chunks, each block answer at 96 KiB/s: the install
// takes about ten seconds unstopped.
const shared = useFixture('slow-line', { before, after }, { builds: { chunkSize: '1MiB' } });
const context = { bytesPerSecond: 96 * 1024 };

test('a pause on a slow line stops the transfers, and Resume fetches nothing twice', { skip: skipReason }, async (t) => {
  const result = await passes(assert, shared, 'slow_line.mjs', 'pauseAndResume', { context });
  t.diagnostic(JSON.stringify(result));
});

for (const command of ['Cancel', 'Uninstall']) {
  test(`${command === 'Uninstall' ? 'an' : 'a'} ${command} of a first install on a slow line stops the transfers`, { skip: skipReason }, async () => {
    await passes(assert, shared, 'slow_line.mjs', 'stopFirstInstall', { context: { ...context, command } });
  });
}
