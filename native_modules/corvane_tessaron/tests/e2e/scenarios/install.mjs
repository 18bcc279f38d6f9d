// First install, checked from outside with independent tools, and the faults
// of the store that an install must survive or report.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  open, close, install, contentOf, assertTree, assertNoErrors, journal, blockPath, uniqueChunk,
  hashTree, applicationId, branchId, tool,
} from './kit.mjs';


export async function firstStateThenInstall(ctx) {
  const k = await open(ctx);
  const { engine, game } = k;
  assert.deepEqual(engine.state, { applications: {}, current_task: null, next_task: null, paused: true });

  const v1 = ctx.fixture.v1.build;
  const record = await install(game, v1);
  const dir = record.install_path;
  assert.equal(path.dirname(dir), ctx.library);

  // Every file compared with cmp against the tree it was published from.
  const tree = ctx.fixture.v1.tree;
  const files = [...hashTree(tree).keys()];
  for (const f of files) tool('cmp', [path.join(tree, f), path.join(dir, 'content', f)]);
  assert.equal(fs.existsSync(path.join(dir, 'downloading')), false, '"downloading" is left behind');

  // The installed MANIFEST: one zstd frame of the build's manifest.
  const manifest = tool('jq', ['-c', '{ids, files: (.files | length), size}'], tool('zstd', ['-dc', path.join(dir, 'MANIFEST')]));
  assert.deepEqual(JSON.parse(manifest), { ids: v1.manifest_ids, files: files.length, size: v1.size });

  // The record on disk.
  const info = JSON.parse(tool('jq', ['-c', '{application_id, branch_id, build_id, target_build_id, manifest_ids, install_path, installed_size, state}',
    path.join(dir, 'application_info.json')]));
  assert.deepEqual(info, {
    application_id: applicationId,
    branch_id: branchId,
    build_id: v1.build_id,
    target_build_id: v1.build_id,
    manifest_ids: v1.manifest_ids,
    install_path: dir,
    installed_size: Math.floor(v1.size / 1024),
    state: { type: 'complete' },
  });

  // The journal is left empty, at the latest schema.
  assert.deepEqual(journal(dir, `SELECT (SELECT group_concat(version) FROM journal_version),
    (SELECT count(*) FROM file_intents), (SELECT count(*) FROM checkpoints), (SELECT count(*) FROM patch_intent);`),
  [['0003', '0', '0', '0']]);

  const events = engine.analytics.map((a) => [a.event_name, a.properties.patch_type]);
  assert.deepEqual(events.filter(([e]) => e === 'gl_patch_started'), [['gl_patch_started', 'install']]);
  // A finished first install is reported as an update, as every patch.
  assert.deepEqual(events.filter(([e]) => e === 'gl_patch_complete'), [['gl_patch_complete', 'update']]);
  assert.deepEqual(engine.state.current_task, null);
  assertNoErrors(engine);
  await close(k);
  return { files: files.length };
}

// A block served corrupt three times is fetched again until it is good.
export async function corruptBlockRetried(ctx) {
  const v1 = ctx.fixture.v1.build;
  const { hash } = uniqueChunk(v1.manifest_files);
  const k = await open(ctx, { faults: [{ method: 'GET', path: blockPath(hash), times: 3, action: 'corrupt' }] });
  const record = await install(k.game, v1);
  assertTree(contentOf(record), hashTree(ctx.fixture.v1.tree), 'install');
  const fetched = await k.store.count('GET', blockPath(hash));
  assert.ok(fetched >= 4, `the corrupt block was fetched ${fetched} times`);
  assertNoErrors(k.engine);
  await close(k);
  return { fetched };
}

// A manifest the store cannot serve fails the patch: an error report with a
// code, "gl_patch_failed" carrying that code, and the manager paused with the
// task kept for a retry.
export async function manifestUnavailable(ctx) {
  const v1 = ctx.fixture.v1.build;
  const manifestPath = v1.manifests[0].url_path;
  const k = await open(ctx, { faults: [{ method: 'GET', path: manifestPath, times: null, action: 'status', status: 500 }] });
  const { engine, game } = k;
  await game.target(v1);
  await game.task('Patch');
  await game.resume();
  await engine.until((e) => e.errors.length > 0 && e.state.paused, 'the failure to be reported', 40000);
  await engine.until((e) => e.analytics.some((a) => a.event_name === 'gl_patch_failed'), 'gl_patch_failed', 5000);
  const [error] = engine.errors;
  assert.equal(typeof error.code, 'number');
  assert.equal(error.application_id, applicationId);
  const failed = engine.analytics.find((a) => a.event_name === 'gl_patch_failed');
  assert.equal(failed.properties.error_code, error.code);
  assert.equal(engine.state.current_task?.branch_id, branchId);
  assert.ok(await k.store.count('GET', manifestPath) >= 1);
  assert.equal(game.record().build_id, null);
  await close(k);
  return { code: error.code, description: error.context?.description };
}
