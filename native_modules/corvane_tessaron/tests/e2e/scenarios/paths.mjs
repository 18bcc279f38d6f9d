// Paths from the host: NULs, the directory query's probe, and the choice of
// an install directory.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  open, close, install, contentOf, assertTree, assertNoErrors, hashTree, applicationId, branchId,
} from './kit.mjs';
import { Engine, Branch, loadTessaron, engineConfig } from '../../../../../scripts/demo/engine.mjs';

// Every path below `dir` with the bytes of each file, to see that nothing
// changed.
function snapshot(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      const key = path.relative(dir, p);
      if (e.isDirectory()) {
        out[`${key}/`] = true;
        walk(p);
      } else {
        out[key] = fs.readFileSync(p, 'utf8');
      }
    }
  };
  walk(dir);
  return out;
}

function engineOn(ctx, installPaths) {
  const Tessaron = loadTessaron(ctx.module);
  return new Engine(Tessaron, engineConfig({ apiEndpoint: 'http://127.0.0.1:9', installPaths }));
}

// The user's directory, its saves and a folder named like the old probe
// survive every query; a NUL anywhere is refused before anything is touched.
export async function nulPathsRefused(ctx) {
  const k = await open(ctx, { storeUrl: 'http://127.0.0.1:9' });
  const { engine } = k;
  const victim = path.join(ctx.library, 'victim');
  fs.mkdirSync(path.join(victim, 'Games', 'saves'), { recursive: true });
  fs.writeFileSync(path.join(victim, 'Games', 'saves', 'slot1.sav'), 'progress');
  fs.mkdirSync(path.join(victim, '.tessaron-permissions-test'));
  fs.writeFileSync(path.join(victim, '.tessaron-permissions-test', 'mine.txt'), 'mine');
  const before = snapshot(victim);

  for (const p of [`${victim}\u0000`, `${victim}\u0000/Games`, `${victim}/Games\u0000`]) {
    const answer = await engine.command({ command: 'QueryDirectory', path: p });
    assert.equal(answer.error?.code, 9001, `${JSON.stringify(p)}: ${JSON.stringify(answer)}`);
    assert.equal(answer.result, null);
  }
  for (const p of [victim, path.join(victim, 'Games'), path.join(victim, 'not', 'yet')]) {
    const answer = await engine.command({ command: 'QueryDirectory', path: p });
    assert.equal(answer.error, null, JSON.stringify(answer));
    assert.equal(answer.result.has_permission, true, p);
  }
  assert.deepEqual(snapshot(victim), before, 'the queries changed the directory');

  // SetTargetManifest: answered, then reported; no record, nothing made.
  const game = new Branch(engine, { applicationId, branchId, name: 'E2E Game', installPath: `${victim}\u0000/Games` });
  const errorsAt = engine.errors.length;
  await game.target(ctx.fixture.v1.build);
  await engine.until((e) => e.errors.length > errorsAt, 'the refusal to be reported', 10000);
  const [report] = engine.errors.slice(errorsAt);
  assert.equal(report.code, 2049, JSON.stringify(report));
  assert.match(report.context.description, /install_path holds a NUL character/);
  assert.equal(game.record(), undefined);
  assert.deepEqual(snapshot(victim), before, 'the refused target changed the directory');
  await close(k);

  // A configured install path holding a NUL is not searched up to the NUL.
  const recordDir = path.join(ctx.library, 'Listed');
  fs.mkdirSync(recordDir);
  fs.writeFileSync(path.join(recordDir, 'application_info.json'), JSON.stringify({
    application_id: 'a', name: 'Listed', branch_id: 'a', target_build_id: 'b', target_manifest_ids: [],
    install_path: recordDir, state: { type: 'complete' },
  }));
  const refused = engineOn(ctx, [`${ctx.library}\u0000`, `${ctx.library}\u0000/other`]);
  await refused.until((e) => e.state, 'the first state', 10000);
  assert.deepEqual(refused.state.applications, {});
  assert.deepEqual(refused.errors, []);
  refused.destroy();
  // The same directory without the NUL holds a record that loads.
  const plain = engineOn(ctx, [ctx.library]);
  await plain.until((e) => e.state, 'the first state', 10000);
  assert.deepEqual(Object.keys(plain.state.applications), ['a']);
  plain.destroy();
  return {};
}

// "E2E Game" installed; "E2E Game!" (another application on the same branch
// id, so the same directory name) gets a directory of its own, and its
// uninstall leaves the first game whole.
export async function namesThatCleanAlike(ctx) {
  const { v1 } = ctx.fixture;
  const k = await open(ctx);
  const { engine, game } = k;
  const record = await install(game, v1.build);
  const other = new Branch(engine, {
    applicationId: '100000000000000099', branchId, name: 'E2E Game!', installPath: ctx.library,
  });
  await other.target(v1.build);
  const otherRecord = await engine.until(() => other.record(), 'the other record', 10000);
  assert.equal(otherRecord.install_path, `${record.install_path} (2)`);
  assert.notEqual(otherRecord.install_path, record.install_path);

  await engine.must({ command: 'Uninstall', ...other.ids });
  await other.removed(30000);
  assertTree(contentOf(record), hashTree(v1.tree), 'the first game after the other one\'s uninstall');
  assert.ok(fs.existsSync(path.join(record.install_path, 'MANIFEST')), 'the first game\'s MANIFEST is gone');
  assert.equal(game.record().build_id, v1.build.build_id);
  assertNoErrors(engine);
  await close(k);
  return { first: path.basename(record.install_path), second: path.basename(otherRecord.install_path) };
}

// Install, save a game, uninstall (the save stays in "content"), install
// again: the same directory, the save still there beside the build.
export async function reinstallFindsItsSaves(ctx) {
  const { v1 } = ctx.fixture;
  const k = await open(ctx);
  const { engine, game } = k;
  const first = await install(game, v1.build);
  const save = path.join(contentOf(first), 'saves', 'slot1.sav');
  fs.mkdirSync(path.dirname(save), { recursive: true });
  fs.writeFileSync(save, 'progress');

  await engine.must({ command: 'Uninstall', ...game.ids });
  await game.removed(30000);
  assert.equal(fs.existsSync(path.join(first.install_path, 'application_info.json')), false);
  assert.equal(fs.readFileSync(save, 'utf8'), 'progress');

  const again = await install(game, v1.build);
  assert.equal(again.install_path, first.install_path);
  assert.equal(fs.readFileSync(save, 'utf8'), 'progress');
  const expected = hashTree(v1.tree);
  const installed = hashTree(contentOf(again));
  for (const [p, h] of expected) assert.equal(installed.get(p), h, p);
  assertNoErrors(engine);
  await close(k);
  return { dir: path.basename(again.install_path) };
}
