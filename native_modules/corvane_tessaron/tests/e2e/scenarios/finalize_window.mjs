// The last moment of an update, through the host class: the patch has
// written "MANIFEST" and cleared its journal, and the manager has yet to
// save the record with the new build. The first host installs v1 and updates
// to v2 with a fault preloaded into its process (testing/preload/) at the
// save of the record that names v2: it is killed there, or the save fails
// once with EIO. The next host finds the record of v1 in its last transition
// over a "content" of v2, and a Cancel there must not call it complete as
// v1.
//
// ctx: module, storeUrl, library, fixture.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  open, close, install, contentOf, assertTree, hashTree, expectedAfterUpdate, logFrom,
} from './kit.mjs';

// The first host: installs v1, then updates to v2 until the preloaded fault
// at the record's save. Killed there, it never returns; when the save fails
// instead, it returns what the host was told: the error reports and the
// record it shows.
export async function updateUntilTheRecordsSave(ctx) {
  const k = await open(ctx);
  const { engine, game } = k;
  const { v1, v2 } = ctx.fixture;
  await install(game, v1.build);
  await engine.until((e) => e.state.current_task === null, 'the install to end', 10000);
  assert.deepEqual(engine.errors, [], 'the engine reported errors while installing');

  await game.target(v2.build);
  await game.task('Patch');
  await game.resume();
  // A failed save is reported; the record the host is shown is v2's.
  await engine.until((e) => e.errors.length > 0, 'the report of the failed save', 60000);
  await engine.until(() => game.record()?.state?.type === 'complete', 'the record to complete', 10000);
  const reports = engine.errors.splice(0);
  const shown = game.record();
  await close(k);
  return { reports, shown };
}

// The next host: the record loads as v1's, in a transition; "content" is
// v2's. A Cancel makes the record complete as v2, the build "MANIFEST" names,
// and nothing is reported.
export async function cancelAfterTheWindow(ctx) {
  const k = await open(ctx);
  const { engine, game } = k;
  const { v1, v2 } = ctx.fixture;
  const loaded = game.record();
  assert.ok(loaded, 'the record was not loaded');
  assert.equal(loaded.build_id, v1.build.build_id, `the loaded record: ${JSON.stringify(loaded)}`);
  assert.equal(loaded.state.type, 'transition', `the loaded record: ${JSON.stringify(loaded)}`);
  const content = contentOf(loaded);
  const expected = expectedAfterUpdate(hashTree(v1.tree), hashTree(v2.tree));
  assertTree(content, expected, 'before the cancel');

  const from = fs.statSync(path.join(process.cwd(), 'tessaron.log'), { throwIfNoEntry: false })?.size ?? 0;
  await engine.must({ command: 'Cancel', ...game.ids });
  // The cancel's end: the record completes, or the log says it did not.
  await engine.until(() => game.record()?.state?.type === 'complete' || logFrom(from).includes('Failed to cancel.'),
    'the cancel to end', 15000);
  const record = game.record();
  assert.equal(record.state.type, 'complete', `the record after the cancel: ${JSON.stringify(record)}`);
  assert.equal(record.build_id, v2.build.build_id,
    `the cancel called "content" of v2 complete as build ${record.build_id}: ${JSON.stringify(record)}`);
  assert.deepEqual(record.manifest_ids, v2.build.manifest_ids);
  const saved = JSON.parse(fs.readFileSync(path.join(loaded.install_path, 'application_info.json'), 'utf8'));
  assert.deepEqual([saved.state, saved.build_id], [{ type: 'complete' }, v2.build.build_id], 'the saved record');
  assertTree(content, expected, 'after the cancel');
  assert.deepEqual(engine.errors, [], 'the engine reported errors');

  // Nothing is left to do: a Patch to v2 ends at once with the same build.
  await game.resume();
  const patched = await game.run('Patch', 60000);
  assert.equal(patched.build_id, v2.build.build_id);
  assertTree(content, expected, 'after the patch');
  assert.deepEqual(engine.errors, [], 'the engine reported errors');
  await close(k);
  return {};
}
