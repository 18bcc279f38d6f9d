// An uninstall whose host is killed half-way, through the host class: the
// first host installs a build of thousands of small files, keeps a save,
// and uninstalls until the parent kills it; the second host finds the record
// not complete and uninstalls again to the end.
//
// ctx: module, storeUrl, library, game ({applicationId, branchId, name,
// build}), barrier (where the parent tells the first host to uninstall).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Engine, Branch, loadTessaron, engineConfig } from '../../../../../scripts/demo/engine.mjs';
import { install, contentOf, sleep } from './kit.mjs';

export const savePath = path.join('saves', 'slot1.sav');

async function openOn(ctx) {
  fs.mkdirSync(ctx.library, { recursive: true });
  const engine = new Engine(loadTessaron(ctx.module), engineConfig({ apiEndpoint: ctx.storeUrl, installPaths: [ctx.library] }));
  await engine.until((e) => e.state, 'the first state', 10000);
  const { applicationId, branchId, name } = ctx.game;
  return { engine, game: new Branch(engine, { applicationId, branchId, name, installPath: ctx.library }) };
}

// The first host: installs, saves a game, prints "INSTALLED <install
// directory>", and uninstalls once the parent has made the file "uninstall"
// in the barrier directory; the parent kills it during the removal.
export async function uninstallUntilKilled(ctx) {
  const { engine, game } = await openOn(ctx);
  const record = await install(game, ctx.game.build, 120000);
  const save = path.join(contentOf(record), savePath);
  fs.mkdirSync(path.dirname(save), { recursive: true });
  fs.writeFileSync(save, 'progress');
  assert.deepEqual(engine.errors, [], 'the engine reported errors');
  process.stdout.write(`INSTALLED ${record.install_path}\n`);
  const signal = path.join(ctx.barrier, 'uninstall');
  const deadline = Date.now() + 30000;
  while (!fs.existsSync(signal) && Date.now() < deadline) await sleep(5);
  await engine.must({ command: 'Uninstall', ...game.ids });
  await sleep(120000);
  throw new Error('not killed');
}

// The second host: the record of the killed uninstall loads as not
// complete; Uninstall again removes the rest of the build and keeps the
// save.
export async function uninstallAgainAfterKill(ctx) {
  const { engine, game } = await openOn(ctx);
  const loaded = game.record();
  assert.ok(loaded, 'the record of the killed uninstall was not loaded');
  assert.notDeepEqual(loaded.state, { type: 'complete' }, 'a build half removed loads as complete');
  assert.equal(loaded.state.stage?.type, 'uninstalling', JSON.stringify(loaded.state));
  await engine.must({ command: 'Uninstall', ...game.ids });
  await game.removed(60000);
  assert.deepEqual(engine.errors, [], 'the engine reported errors');
  engine.destroy();
  return { loadedState: loaded.state, installPath: loaded.install_path };
}
