// Two engines on one library, through the host class: two games whose names
// clean alike ("Space Game", "Space Game!"), targeted by both engines before
// either starts, installed at the same time.
//
// ctx: module, storeUrl, library, games ([{applicationId, branchId, name,
// build}]), and for a child that is one of two processes: game (its index
// in games) and barrier (a directory where the parent and the children meet).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Engine, Branch, loadTessaron, engineConfig } from '../../../../../scripts/demo/engine.mjs';
import { sleep } from './kit.mjs';

async function newEngine(ctx) {
  fs.mkdirSync(ctx.library, { recursive: true });
  const engine = new Engine(loadTessaron(ctx.module),
    engineConfig({ apiEndpoint: ctx.storeUrl, installPaths: [ctx.library] }));
  await engine.until((e) => e.state, 'the first state', 10000);
  return engine;
}

function branchOf(engine, game, library) {
  return new Branch(engine, { applicationId: game.applicationId, branchId: game.branchId, name: game.name, installPath: library });
}

// Waits until `file` exists; the parent makes it.
async function waitFor(file, ms = 60000) {
  const deadline = Date.now() + ms;
  while (!fs.existsSync(file)) {
    if (Date.now() > deadline) throw new Error(`${file} did not appear within ${ms} ms`);
    await sleep(10);
  }
}

function summary(branch) {
  const record = branch.record();
  return { applicationId: branch.applicationId, installPath: record.install_path, buildId: record.build_id };
}

// One of two host processes: targets its game when the parent says
// "target", starts it when the parent says "go" (once both have targeted),
// and waits for the install.
export async function oneOfTwoHosts(ctx) {
  const game = ctx.games[ctx.game];
  const engine = await newEngine(ctx);
  const branch = branchOf(engine, game, ctx.library);
  fs.writeFileSync(path.join(ctx.barrier, `ready-${ctx.game}`), '');
  await waitFor(path.join(ctx.barrier, 'target'));
  await branch.target(game.build);
  await engine.until(() => branch.record(), 'the targeted record', 10000);
  fs.writeFileSync(path.join(ctx.barrier, `targeted-${ctx.game}`), '');
  await waitFor(path.join(ctx.barrier, 'go'));
  await branch.task('Patch');
  await branch.resume();
  await branch.installed(game.build.build_id, 120000);
  assert.deepEqual(engine.errors, [], 'the engine reported errors');
  const result = summary(branch);
  engine.destroy();
  return result;
}

// Two engine objects in one host process, on one library: both games
// targeted, one on each engine, then both started.
export async function twoEnginesInOneHost(ctx) {
  const engines = await Promise.all(ctx.games.map(() => newEngine(ctx)));
  const branches = ctx.games.map((game, i) => branchOf(engines[i], game, ctx.library));
  await Promise.all(branches.map((b, i) => b.target(ctx.games[i].build)));
  await Promise.all(branches.map((b) => b.engine.until(() => b.record(), 'the targeted record', 10000)));
  await Promise.all(branches.map((b) => b.task('Patch')));
  await Promise.all(branches.map((b) => b.resume()));
  await Promise.all(branches.map((b, i) => b.installed(ctx.games[i].build.build_id, 120000)));
  for (const engine of engines) assert.deepEqual(engine.errors, [], 'an engine reported errors');
  const results = branches.map(summary);
  for (const engine of engines) engine.destroy();
  return { games: results };
}
