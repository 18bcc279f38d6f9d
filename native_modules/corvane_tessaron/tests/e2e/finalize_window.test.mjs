// An update whose host stops between the patch's end (its journal cleared)
// and the save of the record that names the new build: killed there, or the
// save failing once with EIO. The stop is a fault preloaded into the host's
// process (testing/preload/rename_fault.c) at the rename that saves the
// record naming v2; the next host's Cancel must record the build "content"
// holds.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { skipReason, makeFixture, runScenario, realModule, renameFaultPreload, describe } from './support.mjs';
import { FakeStore } from '../../../../scripts/demo/store.mjs';
import { journal, tool } from './scenarios/kit.mjs';

const reason = skipReason || (!renameFaultPreload && 'no rename fault library given (TESSARON_RENAME_FAULT_PRELOAD)');
const shared = {};

before(async () => {
  if (reason) return;
  shared.root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaron-e2e-finalize-window-'));
  shared.fixture = makeFixture(shared.root);
  shared.store = await FakeStore.start(shared.fixture.out, { maxSeconds: 600 });
});
after(async () => {
  await shared.store?.stop();
  if (shared.root) fs.rmSync(shared.root, { recursive: true, force: true });
});

// The fault of the first host: `action` ("kill", or "5" for EIO) at the
// rename that saves a record naming v2 as installed.
function faultAtTheSaveOfV2(action) {
  return {
    LD_PRELOAD: renameFaultPreload,
    TESSARON_RENAME_FAULT_TARGET: 'application_info.json',
    TESSARON_RENAME_FAULT_HOLDING: `"build_id": "${shared.fixture.v2.build.build_id}"`,
    TESSARON_RENAME_FAULT_ACTION: action,
  };
}

// Runs the first host with the fault, checks that it stopped in the window
// (the record on disk names v1, "MANIFEST" names v2, the journal is empty)
// and returns what it reported; then the next host's Cancel.
async function stopThenCancel(label, action, check) {
  const dir = fs.mkdtempSync(path.join(shared.root, `${label}-`));
  const context = { module: realModule, storeUrl: shared.store.url, library: path.join(dir, 'library'), fixture: shared.fixture };
  const first = await runScenario('finalize_window.mjs', 'updateUntilTheRecordsSave', context,
    { cwd: dir, env: faultAtTheSaveOfV2(action) });
  check(first);
  const [name] = fs.readdirSync(context.library);
  const installDir = path.join(context.library, name);
  const saved = JSON.parse(fs.readFileSync(path.join(installDir, 'application_info.json'), 'utf8'));
  assert.deepEqual([saved.build_id, saved.state.type], [shared.fixture.v1.build.build_id, 'transition'],
    `the record on disk after the stop: ${JSON.stringify(saved)}`);
  const ids = JSON.parse(tool('jq', ['-c', '.ids'], tool('zstd', ['-dc', path.join(installDir, 'MANIFEST')])));
  assert.deepEqual(ids, shared.fixture.v2.build.manifest_ids, 'the stop came before "MANIFEST" named v2');
  assert.deepEqual(journal(installDir, 'SELECT (SELECT count(*) FROM checkpoints), (SELECT count(*) FROM file_intents);'),
    [['0', '0']], 'the stop came before the journal was cleared');

  const second = await runScenario('finalize_window.mjs', 'cancelAfterTheWindow', context, { cwd: dir });
  assert.ok(second.result?.ok, describe(second));
  assert.equal(second.status, 0, describe(second));
}

test('a host killed after the update\'s end, before the record named v2: Cancel in the next host records v2',
  { skip: reason }, async () => {
    await stopThenCancel('killed', 'kill', (first) => assert.equal(first.signal, 'SIGKILL', describe(first)));
  });

test('the save of the record naming v2 failing once with EIO is reported naming the file, and Cancel in the next ' +
  'host records v2', { skip: reason }, async () => {
  await stopThenCancel('eio', '5', (first) => {
    assert.ok(first.result?.ok, describe(first));
    const { reports, shown } = first.result;
    assert.equal(reports.length, 1, JSON.stringify(reports));
    const [report] = reports;
    assert.equal(report.code, 2021, JSON.stringify(report));
    assert.match(report.context.description,
      /^Disk not usable\. cause=\[tessaron::util::json_utils:\d+\] \/.*\/application_info\.json: Input\/output error \(os error 5\)$/,
      JSON.stringify(report));
    // The host is shown the build installed.
    assert.deepEqual([shown.build_id, shown.state.type], [shared.fixture.v2.build.build_id, 'complete']);
  });
});
