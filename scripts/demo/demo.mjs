// The main job, the way a host drives the engine: installs a game from a
// store and content server on this machine, pauses and resumes it, updates
// it, repairs a corrupted file, runs its launch setup and uninstalls it,
// checking the files after every step against the builds' own trees, and
// prints a summary. Run through scripts/demo.sh, which builds everything
// first.
//
// Usage: node demo.mjs --module corvane_tessaron.node --testbuild PROGRAM
//                      --work DIR [--size SIZE] [--seed N]
// Exits 0 when every step and check passed, 1 otherwise.
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { Engine, Branch, loadTessaron, engineConfig } from './engine.mjs';
import {
  FakeStore, makeBuilds, hashTree, treeDifferences, applicationId, branchId, uniqueChunk, flipByte,
} from './store.mjs';
import { addScripts, addScriptsToManifest, scriptNames } from './launch_scripts.mjs';
import { BlockLedger, expectedAfterUpdate, ProgressBar, formatBytes, formatTable } from './report.mjs';

const { values: opts } = parseArgs({
  options: {
    module: { type: 'string' },
    testbuild: { type: 'string' },
    work: { type: 'string' },
    size: { type: 'string', default: '256MiB' },
    seed: { type: 'string', default: '1' },
  },
});
for (const name of ['module', 'testbuild', 'work']) {
  if (!opts[name]) {
    console.error(`demo: --${name} is required`);
    process.exit(2);
  }
}

const work = path.resolve(opts.work);
const library = path.join(work, 'library');
const setupLog = path.join(work, 'setup.log');
const rows = [];
let store;
let engine;

function check(condition, message) {
  if (!condition) throw new Error(`check failed: ${message}`);
}

function checkTree(content, expected, what) {
  const differences = treeDifferences(expected, hashTree(content));
  check(differences.length === 0, `${what}: the installed files differ from the build:\n  ${differences.slice(0, 20).join('\n  ')}`);
  console.log(`  ok: ${expected.size} files match the build byte for byte`);
}

// Runs one step: `body()` does the work, and may return the name of its row
// when it knows more at the end than at the start; the row records its time,
// what the content server sent for it and, for a step that ends with
// `buildSize` bytes of a build on disk, how many of them no fetched block
// brought.
async function step(name, buildSize, body) {
  console.log(`\n== ${name}`);
  const before = await ledger.snapshot();
  const start = process.hrtime.bigint();
  const rowName = (await body()) ?? name;
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const sent = await ledger.since(before);
  const reused = buildSize === undefined ? undefined : Math.max(0, buildSize - sent.fetchedRawOnce);
  rows.push({ name: rowName, seconds, ...sent, reused });
}

let ledger;

async function main() {
  fs.mkdirSync(library, { recursive: true });
  process.chdir(work);  // the engine writes its log file "tessaron.log" here

  console.log(`making a ${opts.size} build and its update under ${work} ...`);
  const builds = makeBuilds(opts.testbuild, work, {
    seed: Number(opts.seed),
    size: opts.size,
    prepare: (trees) => {
      addScripts(trees.v2);
    },
  });
  addScriptsToManifest(builds.v2.build.manifest_files[0], setupLog);
  const v1 = builds.v1.build;
  const v2 = builds.v2.build;
  console.log(`first build ${v1.build_id}: ${v1.files} files, ${formatBytes(v1.size)}; ` +
    `second build ${v2.build_id}: ${v2.files} files, ${formatBytes(v2.size)}`);
  const v1Hashes = hashTree(builds.v1.tree);
  const v2Hashes = hashTree(builds.v2.tree);

  store = await FakeStore.start(builds.out);
  console.log(`store and content server on ${store.url}`);
  ledger = new BlockLedger(store, [v1, v2]);

  const Tessaron = loadTessaron(path.resolve(opts.module));
  const bar = new ProgressBar(applicationId, branchId);
  engine = new Engine(Tessaron, engineConfig({ apiEndpoint: store.url, installPaths: [library] }), {
    onState: (s) => bar.update(s),
  });
  await engine.until((e) => e.state, 'the first state');
  const game = new Branch(engine, { applicationId, branchId, name: 'Demo Game', installPath: library });
  let content;

  await step('install, with a pause asked at 40%', v1.size, async () => {
    let row = 'install (installed before the pause)';
    await game.target(v1);
    await game.task('Patch');
    await game.resume();
    const reached = await engine.until(() => {
      const r = game.record();
      const s = r?.state;
      const due = s?.type === 'transition' && s.stage.type === 'patching' && s.total > 0 && s.progress >= s.total * 0.4;
      return due || (s?.type === 'complete' && r.build_id === v1.build_id) ? r : undefined;
    }, 'the install to reach 40%', 600000);
    if (reached.state.type === 'complete') {
      bar.finish('installed before it could be paused (try a bigger --size)');
    } else {
      await game.pause();
      const paused = await game.paused();
      // A pause that lands between stages carries no counters: name the last
      // point the transfer was seen at instead.
      const at = paused.state?.total > 0 ? paused.state : reached.state;
      const where = `pause asked at 40%, took effect at ${Math.floor((100 * at.progress) / at.total)}%`;
      bar.finish(where);
      row = `install (${where})`;
      await new Promise((r) => setTimeout(r, 1000));
      await game.resume();
    }
    const record = await game.installed(v1.build_id, 600000);
    bar.finish('installed');
    content = path.join(record.install_path, 'content');
    checkTree(content, v1Hashes, 'install');
    return row;
  });

  await step('update to the second build', v2.size, async () => {
    await game.target(v2);
    await game.task('Patch');
    await game.installed(v2.build_id, 600000);
    bar.finish('updated');
    checkTree(content, expectedAfterUpdate(v1Hashes, v2Hashes), 'update');
  });

  await step('corrupt a file, then repair', v2.size, async () => {
    // A chunk found nowhere else in the build, so that the repair must fetch it.
    const victim = uniqueChunk(v2.manifest_files);
    const at = victim.offset + (victim.size >> 1);
    flipByte(path.join(content, victim.path), at);
    console.log(`  flipped the byte at ${at} of ${victim.path}`);
    const seen = engine.analytics.length;
    await game.run('Repair', 600000);
    const failed = engine.analytics.slice(seen).filter((a) => a.event_name === 'gl_verification_failed');
    check(failed.length > 0 && failed[0].properties.attempt_number === 1,
      `the repair's verification failure was reported as ${JSON.stringify(failed)}`);
    bar.finish(`repaired (${failed[0].properties.corrupt_chunks} corrupt chunk(s) found)`);
    checkTree(content, expectedAfterUpdate(v1Hashes, v2Hashes), 'repair');
  });

  await step('launch setup', undefined, async () => {
    const answer = await engine.command({ command: 'RunLaunchSetup', ...game.ids });
    check(!answer.error, `launch setup failed: ${JSON.stringify(answer.error)}`);
    for (const p of answer.progress) console.log(`  running ${p.name} (${p.progress} of ${p.total})`);
    const ran = fs.readFileSync(setupLog, 'utf8').trim().split('\n');
    check(JSON.stringify(ran) === JSON.stringify(scriptNames.map((n) => `${n} ${setupLog} with space`)),
      `the install scripts' own log reads ${JSON.stringify(ran)}`);
    console.log(`  ok: ${ran.length} install scripts ran in order`);
  });

  await step('uninstall', undefined, async () => {
    const installDir = game.record().install_path;
    await engine.must({ command: 'Uninstall', ...game.ids });
    await game.removed(120000);
    bar.finish('uninstalled');
    const left = fs.existsSync(installDir) ? fs.readdirSync(installDir) : [];
    check(!fs.existsSync(path.join(installDir, 'application_info.json')), 'application_info.json is still there');
    const leftFiles = fs.existsSync(content) ? [...hashTree(content).keys()] : [];
    check(leftFiles.every((p) => p.startsWith('config/user/')), `files left behind: ${leftFiles.join(', ')}`);
    console.log(`  ok: removed (left in place: ${leftFiles.length} user-data files${left.length ? '' : ', nothing else'})`);
  });

  check(engine.errors.length === 0, `the engine reported errors: ${JSON.stringify(engine.errors, null, 2)}`);
  console.log(`\n${formatTable(rows)}`);
  console.log(`\nall checks passed; analytics events: ${engine.analytics.map((a) => a.event_name).join(', ')}`);
}

main().then(
  async () => {
    engine?.destroy();
    await store?.stop();
    process.exit(0);
  },
  async (e) => {
    console.error(`\ndemo FAILED: ${e.stack ?? e}`);
    if (engine?.errors.length) console.error(`engine errors: ${JSON.stringify(engine.errors, null, 2)}`);
    engine?.destroy();
    await store?.stop();
    process.exit(1);
  },
);
