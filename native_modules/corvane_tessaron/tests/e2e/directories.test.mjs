// Engines on one library (two host processes, or several engines in one
// host) and two games whose names clean alike: installed at the same time,
// each game ends in a directory of its own, holding its own record and files;
// the folder an uninstall leaves with a game's saves is not another game's to
// take, and a record whose folder another game took can still be removed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { skipReason, runScenario, realModule, testbuildProgram, describe } from './support.mjs';
import { FakeStore, hashTree, testbuild, treeDifferences } from '../../../../scripts/demo/store.mjs';

const branchId = '200000000000000007';
const shared = {};

// Two small trees published as two applications on the same branch id, so
// that "Space Game" and "Space Game!" get the same directory name.
before(() => {
  if (skipReason) return;
  shared.root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaron-e2e-directories-'));
  const out = path.join(shared.root, 'out');
  shared.out = out;
  shared.games = [['100000000000000071', 'Space Game', 1], ['100000000000000072', 'Space Game!', 2]].map(
    ([applicationId, name, release]) => {
      const tree = path.join(shared.root, `tree-${release}`);
      testbuild(testbuildProgram, ['generate', '--seed', String(release), '--size', '2MiB', '--out', tree, '--threads', '2']);
      const build = testbuild(testbuildProgram, ['publish', tree, out, '--release', String(release), '--app', applicationId,
        '--branch', branchId, '--chunk-size', '256KiB', '--threads', '2']);
      build.manifest_ids = build.manifests.map((m) => m.id);
      return { applicationId, branchId, name, tree, build };
    });
});
after(() => shared.root && fs.rmSync(shared.root, { recursive: true, force: true }));

// Each game in a directory of its own, named after it, whose record is its
// own and whose files are its build's.
function assertApart(games, installed) {
  const dirs = installed.map((g) => g.installPath);
  assert.notEqual(dirs[0], dirs[1], 'both games were installed into one directory');
  assert.deepEqual(dirs.map((d) => path.basename(d)).sort(),
    [`Space Game - ${branchId}`, `Space Game - ${branchId} (2)`]);
  for (const [i, game] of games.entries()) {
    const { installPath } = installed[i];
    const record = JSON.parse(fs.readFileSync(path.join(installPath, 'application_info.json'), 'utf8'));
    assert.equal(record.application_id, game.applicationId, `${installPath} holds another game's record`);
    assert.equal(record.build_id, game.build.build_id);
    assert.deepEqual(record.state, { type: 'complete' });
    assert.deepEqual(treeDifferences(hashTree(game.tree), hashTree(path.join(installPath, 'content'))), [],
      `${game.name}: the installed files differ from its build`);
  }
}

async function withStore(fn) {
  const store = await FakeStore.start(shared.out, { maxSeconds: 300 });
  try {
    return await fn(store);
  } finally {
    await store.stop();
  }
}

test('two host processes on one library install "Space Game" and "Space Game!" into two directories',
  { skip: skipReason }, async () => {
    const dir = fs.mkdtempSync(path.join(shared.root, 'processes-'));
    const barrier = path.join(dir, 'barrier');
    fs.mkdirSync(barrier);
    const library = path.join(dir, 'library');
    await withStore(async (store) => {
      const context = (game) => ({ module: realModule, storeUrl: store.url, library, games: shared.games, game, barrier });
      const runs = Promise.all([0, 1].map((game) => runScenario('directories.mjs', 'oneOfTwoHosts', context(game),
        { cwd: dir, timeoutMs: 180000 })));
      // Both target only once both engines are up, and start only once both
      // have targeted: neither has saved anything when the other chooses.
      const waitFor = async (names) => {
        const deadline = Date.now() + 60000;
        while (!names.every((n) => fs.existsSync(path.join(barrier, n))) && Date.now() < deadline) {
          await new Promise((r) => setTimeout(r, 10));
        }
      };
      await waitFor(['ready-0', 'ready-1']);
      fs.writeFileSync(path.join(barrier, 'target'), '');
      await waitFor(['targeted-0', 'targeted-1']);
      fs.writeFileSync(path.join(barrier, 'go'), '');
      const [first, second] = await runs;
      for (const run of [first, second]) {
        assert.ok(run.result?.ok, describe(run));
        assert.equal(run.status, 0, describe(run));
      }
      assertApart(shared.games, [first.result, second.result]);
    });
  });

// Runs scenario `name` in one host process with a store of its own, in a
// fresh directory; asserts that it passed and ended cleanly, and returns
// what it reported.
async function inOneHost(name) {
  const dir = fs.mkdtempSync(path.join(shared.root, `${name}-`));
  return withStore(async (store) => {
    const run = await runScenario('directories.mjs', name,
      { module: realModule, storeUrl: store.url, library: path.join(dir, 'library'), games: shared.games },
      { cwd: dir, timeoutMs: 180000 });
    assert.ok(run.result?.ok, describe(run));
    assert.equal(run.status, 0, describe(run));
    return run.result;
  });
}

test('two engines in one host on one library install "Space Game" and "Space Game!" into two directories',
  { skip: skipReason }, async () => {
    assertApart(shared.games, (await inOneHost('twoEnginesInOneHost')).games);
  });

test('a folder left with one game\'s saves is not taken by another, and a record whose folder was taken can be removed',
  { skip: skipReason }, async () => {
    await inOneHost('leftoverFolder');
  });
