// Engines on one library, through the host class, with two games whose names
// clean alike ("Space Game", "Space Game!"):
//   - targeted by two engines before either starts, installed at the same
//     time;
//   - the folder one engine's uninstall of the first game leaves, with that
//     game's saves, while other engines still hold its record.
//
// ctx: module, storeUrl, library, games ([{applicationId, branchId, name,
// build}]), and for a child that is one of two processes: game (its index
// in games) and barrier (a directory where the parent and the children meet).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Engine, Branch, loadTessaron, engineConfig } from '../../../../../scripts/demo/engine.mjs';
import { hashTree } from '../../../../../scripts/demo/store.mjs';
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

// Every file below `dir` with the hash of its bytes.
function filesOf(dir) {
  return Object.fromEntries(hashTree(dir));
}

// Three engines on one library (windows of one host, or three hosts). A
// installs X ("Space Game"), which then holds a saved game; B and C load X
// at start. B uninstalls X: X's saves stay in X's folder, noted as X's.
//   1. B targets "Space Game!": it does not get X's folder.
//   2. The same once more, but with the note gone, as an engine that wrote
//      none left X's folder: "Space Game!" takes it and installs there.
//      A's RunLaunchSetup of X is refused (2049). A uninstalls X and C
//      cancels X: each gets one error report naming the folder and what it
//      holds, forgets X, and nothing in the folder changes; A can then make
//      X again, in a folder of its own.
export async function leftoverFolder(ctx) {
  const [x, spaceGame] = ctx.games;
  const xIds = { application_id: x.applicationId, branch_id: x.branchId };
  const a = await newEngine(ctx);
  const xOnA = branchOf(a, x, ctx.library);
  await xOnA.target(x.build);
  await xOnA.task('Patch');
  await xOnA.resume();
  const folder = (await xOnA.installed(x.build.build_id, 120000)).install_path;
  fs.mkdirSync(path.join(folder, 'content', 'saves'));
  fs.writeFileSync(path.join(folder, 'content', 'saves', 'slot1.sav'), 'the progress made in X');
  const [b, c] = await Promise.all([newEngine(ctx), newEngine(ctx)]);
  for (const engine of [b, c]) assert.ok(engine.record(x.applicationId, x.branchId), 'X was not loaded');

  await b.must({ command: 'Uninstall', ...xIds });
  await b.until((e) => !e.record(x.applicationId, x.branchId), 'X uninstalled', 60000);
  // What stays: the saves and the build's user data in "content", and the
  // note of whose they are.
  const left = Object.keys(filesOf(folder));
  assert.ok(left.includes('content/saves/slot1.sav'), `X's saves are gone: ${left}`);
  assert.deepEqual(left.filter((f) => !f.startsWith('content/')), ['saves_owner.json']);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(folder, 'saves_owner.json'), 'utf8')),
    { application_id: x.applicationId });

  // 1.
  const spaceGameOnB = branchOf(b, spaceGame, ctx.library);
  await spaceGameOnB.target(spaceGame.build);
  const beside = (await b.until(() => spaceGameOnB.record(), 'Space Game! targeted', 10000)).install_path;
  assert.equal(beside, `${folder} (2)`, 'Space Game! was put beside X\'s saves');
  await b.must({ command: 'Uninstall', application_id: spaceGame.applicationId, branch_id: spaceGame.branchId });
  await spaceGameOnB.removed(60000);

  // 2.
  fs.rmSync(path.join(folder, 'saves_owner.json'));
  await spaceGameOnB.target(spaceGame.build);
  await spaceGameOnB.task('Patch');
  await spaceGameOnB.resume();
  assert.equal((await spaceGameOnB.installed(spaceGame.build.build_id, 120000)).install_path, folder);
  const before = filesOf(folder);
  assert.ok(before['content/saves/slot1.sav'], 'X\'s saves are gone');
  // X's install scripts are not run from another game's folder.
  assert.equal((await a.command({ command: 'RunLaunchSetup', ...xIds })).error?.code, 2049);
  for (const [engine, command] of [[a, 'Uninstall'], [c, 'Cancel']]) {
    const errorsAt = engine.errors.length;
    await engine.must({ command, ...xIds });
    // The report comes before the state that no longer holds X.
    await engine.until((e) => e.state && !e.record(x.applicationId, x.branchId), `X forgotten after ${command}`, 60000);
    const errors = engine.errors.slice(errorsAt);
    assert.equal(errors.length, 1, `${command}: ${JSON.stringify(errors)}`);
    const [report] = errors;
    assert.equal(report.code, 2049, JSON.stringify(report));
    assert.equal(report.application_id, x.applicationId);
    assert.equal(report.branch_id, x.branchId);
    assert.equal(report.context.description,
      `Application info save failed. inner=the install directory "${folder}" holds the record of another ` +
      `application branch: application_id="${spaceGame.applicationId}" branch_id="${spaceGame.branchId}"; this ` +
      'branch\'s record is forgotten, and nothing in the directory is touched');
    assert.deepEqual(filesOf(folder), before, `${command} changed the folder Space Game! installed into`);
  }
  // X is gone from A: its launch setup now meets no record.
  assert.equal((await a.command({ command: 'RunLaunchSetup', ...xIds })).error?.code, 101);
  assert.equal(spaceGameOnB.record().state.type, 'complete');
  await xOnA.target(x.build);
  const again = (await a.until(() => xOnA.record(), 'X targeted again', 10000)).install_path;
  assert.equal(again, `${folder} (2)`);
  for (const engine of [a, b, c]) engine.destroy();
  return { folder };
}
