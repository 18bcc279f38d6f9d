// The engine measured through the module against this machine's limits,
// measured in the same run: for each size, a build and its update served by
// nginx on 127.0.0.1 (the store's answers by the scripted store), then
//   - install:  the engine's fresh install beside max(network, disk), where
//               network = `curl --parallel --parallel-max 25` fetching every
//               block of the build and disk = the build's bytes written with
//               pwrite and fdatasync every 16 MiB (durable_write.mjs), in two
//               forms: with an fdatasync at each file's end too, and without
//               (largest files first); the goal's ratio is taken against the
//               one without, the stricter; beside them the write without
//               followed by one sync of the file system, the least any
//               install that leaves every byte on disk can take;
//   - update:   the engine's update beside max(network, disk) of the blocks
//               the update lacks and the files it rewrites;
//   - verify:   the engine's verification of the intact install beside
//               `b2sum -l 128` of the same files in 8 parallel processes;
//   - memory:   the peak resident memory of the node process running the
//               engine (bench_engine.mjs), for every size, to show it flat;
//   - writer:   for the install and the update, each writer shard's busy
//               seconds and bytes written, and the seconds the reader was
//               paused by the writer's backlog (from the engine's log).
// Goals: install and update within 1.25x of their limit, verify within 1x.
//
// Usage: node bench.mjs --module M --testbuild PROGRAM --work DIR
//                       [--sizes 256MiB,2GiB]
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { fileURLToPath } from 'node:url';
import { FakeStore, Nginx, makeBuilds, hashTree, listFiles } from './store.mjs';
import { formatBytes } from './report.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { values: opts } = parseArgs({
  options: {
    module: { type: 'string' },
    testbuild: { type: 'string' },
    work: { type: 'string' },
    sizes: { type: 'string', default: '256MiB,2GiB' },
  },
});
for (const name of ['module', 'testbuild', 'work']) {
  if (!opts[name]) {
    console.error(`bench: --${name} is required`);
    process.exit(2);
  }
}

const processors = os.availableParallelism();
const writerThreads = Math.min(16, Math.max(2, processors));

function seconds(body) {
  const start = process.hrtime.bigint();
  body();
  return Number(process.hrtime.bigint() - start) / 1e9;
}

// (a) every listed block fetched from `base`, 25 transfers at a time.
function curlLimit(work, base, applicationId, hashes) {
  const config = path.join(work, 'curl.conf');
  fs.writeFileSync(config, hashes.map((h) => `url = "${base}/apps/${applicationId}/blocks/${h}"\noutput = "/dev/null"\n`).join(''));
  return seconds(() => execFileSync('curl', ['--parallel', '--parallel-max', '25', '--silent', '--no-progress-meter', '--show-error', '--fail', '--config', config],
    { stdio: ['ignore', 'ignore', 'inherit'] }));
}

// (b) the listed files of `tree` written durably into a scratch directory.
// `mode`: 'end-sync' or 'no-end-sync' (durable_write.mjs).
function writeLimit(work, tree, files, mode) {
  const list = path.join(work, 'write.list');
  fs.writeFileSync(list, files.join('\n'));
  const out = execFileSync(process.execPath, [path.join(here, 'durable_write.mjs'), tree, path.join(work, 'write-limit'), list,
    String(writerThreads), mode], { encoding: 'utf8' });
  return Number(out.trim());
}

// (c) b2sum -l 128 of every file below `dir` in 8 processes of about equal bytes.
async function b2sumLimit(dir) {
  const files = listFiles(dir).map((f) => path.join(dir, f)).map((f) => [f, fs.statSync(f).size]).sort((a, b) => b[1] - a[1]);
  const groups = Array.from({ length: 8 }, () => ({ bytes: 0, files: [] }));
  for (const [f, size] of files) {
    const g = groups.reduce((a, b) => (b.bytes < a.bytes ? b : a));
    g.bytes += size;
    g.files.push(f);
  }
  const start = process.hrtime.bigint();
  await Promise.all(groups.filter((g) => g.files.length).map((g) => new Promise((resolve, reject) => {
    const child = spawn('b2sum', ['-l', '128', ...g.files], { stdio: ['ignore', 'ignore', 'inherit'] });
    child.once('error', reject);
    child.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`b2sum exited ${code}`))));
  })));
  return Number(process.hrtime.bigint() - start) / 1e9;
}

function blockHashes(build) {
  const hashes = new Set();
  for (const file of build.manifest_files) {
    for (const f of Object.values(JSON.parse(fs.readFileSync(file, 'utf8')).files)) for (const c of f.chunks) hashes.add(c.hash);
  }
  return hashes;
}

function runEngine(context) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(here, 'bench_engine.mjs'), JSON.stringify(context)],
      { cwd: context.cwd, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
    });
    child.once('error', reject);
    child.once('exit', () => {
      const line = out.split('\n').find((l) => l.startsWith('RESULT '));
      const result = line && JSON.parse(line.slice(7));
      if (!result || result.failed) reject(new Error(`the engine's run failed: ${result?.failed ?? out}`));
      else resolve(result);
    });
  });
}

function row(name, engineSeconds, limitSeconds, goal, detail) {
  const ratio = engineSeconds / limitSeconds;
  return `  ${name.padEnd(8)} ${engineSeconds.toFixed(2).padStart(8)} s   limit ${limitSeconds.toFixed(2).padStart(8)} s ` +
    `(${detail})   ratio ${ratio.toFixed(3)}  goal <= ${goal}  ${ratio <= goal ? 'ok' : 'MISSED'}`;
}

// The writer's figures of one step: per shard "busy s / MiB", the reader's pauses.
function writerLine(w) {
  if (!w) return '           (no writer figures in the log)';
  const shards = w.shards.map((x) => `${x.busy.toFixed(1)}/${(x.bytes / 1048576).toFixed(0)}`).join(' ');
  const helpers = w.helpers.length ? `; flush helpers busy ${w.helpers.map((x) => x.busy.toFixed(1)).join(' ')} s` : '';
  return `           writer shards busy s/MiB: ${shards}${helpers}; reader paused ${w.paused.toFixed(2)} s (${w.pauses} times)`;
}

async function measure(size, work) {
  fs.mkdirSync(work, { recursive: true });
  console.log(`\n== ${size}: making the build and its update ...`);
  const builds = makeBuilds(opts.testbuild, work, { size });
  const v1 = builds.v1.build;
  const v2 = builds.v2.build;
  const nginx = await Nginx.start(path.join(builds.out, 'content'), path.join(work, 'nginx'));
  const store = await FakeStore.start(builds.out, { contentEndpoint: nginx.url });
  try {
    const v1Blocks = [...blockHashes(v1)];
    const old = new Set(v1Blocks);
    const newBlocks = [...blockHashes(v2)].filter((h) => !old.has(h));
    const v1Hashes = hashTree(builds.v1.tree);
    const v2Hashes = hashTree(builds.v2.tree);
    const rewritten = [...v2Hashes].filter(([p, h]) => v1Hashes.get(p) !== h && !p.startsWith('config/user/')).map(([p]) => p);

    curlLimit(work, nginx.url, v1.application_id, v1Blocks);  // warms nginx and the page cache
    const limits = {
      installNetwork: curlLimit(work, nginx.url, v1.application_id, v1Blocks),
      installDisk: writeLimit(work, builds.v1.tree, [...v1Hashes.keys()], 'end-sync'),
      installDiskNoEndSync: writeLimit(work, builds.v1.tree, [...v1Hashes.keys()], 'no-end-sync'),
      installDiskOneSync: writeLimit(work, builds.v1.tree, [...v1Hashes.keys()], 'one-sync'),
      updateNetwork: curlLimit(work, nginx.url, v1.application_id, newBlocks),
      updateDisk: writeLimit(work, builds.v2.tree, rewritten, 'end-sync'),
      updateDiskNoEndSync: writeLimit(work, builds.v2.tree, rewritten, 'no-end-sync'),
    };
    const library = path.join(work, 'library');
    fs.mkdirSync(library, { recursive: true });
    const engine = await runEngine({ module: path.resolve(opts.module), api: store.url, library, cwd: work, v1, v2 });
    if (engine.errors.length) throw new Error(`the engine reported errors: ${JSON.stringify(engine.errors)}`);
    if (engine.verificationFailures) throw new Error('the verification found corrupt chunks in a fresh install');
    limits.verify = await b2sumLimit(engine.content);
    const installLimit = Math.max(limits.installNetwork, limits.installDiskNoEndSync);
    const updateLimit = Math.max(limits.updateNetwork, limits.updateDiskNoEndSync);
    console.log(`build ${formatBytes(v1.size)} in ${v1.files} files (${v1Blocks.length} blocks); update: ${newBlocks.length} new blocks, ` +
      `${rewritten.length} files rewritten; ${processors} processors`);
    const disk = (withEnd, without) => `durable write ${without.toFixed(2)} s, with end sync ${withEnd.toFixed(2)} s`;
    console.log(row('install', engine.install, installLimit, 1.25,
      `curl ${limits.installNetwork.toFixed(2)} s, ${disk(limits.installDisk, limits.installDiskNoEndSync)}`));
    console.log(`           beside every byte on disk (durable write, then one sync of the file system: ` +
      `${limits.installDiskOneSync.toFixed(2)} s): ratio ${(engine.install / limits.installDiskOneSync).toFixed(3)}`);
    console.log(writerLine(engine.writer.install));
    console.log(row('update', engine.update, updateLimit, 1.25,
      `curl ${limits.updateNetwork.toFixed(2)} s, ${disk(limits.updateDisk, limits.updateDiskNoEndSync)}`));
    console.log(writerLine(engine.writer.update));
    console.log(row('verify', engine.verify, limits.verify, 1, 'b2sum -l 128 x 8'));
    console.log(`RESULT ${JSON.stringify({ size, engine, limits })}`);
    console.log(`  peak RSS of the node process ${(engine.peakRssKiB / 1024).toFixed(0)} MiB ` +
      `(${(engine.rssBeforeKiB / 1024).toFixed(0)} MiB before the first install)`);
    return engine.peakRssKiB;
  } finally {
    await store.stop();
    await nginx.stop();
    // The engine's log stays beside the sizes' directories (with the work
    // directory when TESSARON_BENCH_WORK keeps it).
    fs.cpSync(path.join(work, 'tessaron.log'), path.join(path.dirname(work), `tessaron-${size}.log`), { force: true });
    fs.rmSync(work, { recursive: true, force: true });
  }
}

const peaks = [];
const sizes = opts.sizes.split(',');
for (const size of sizes) peaks.push(await measure(size, path.join(path.resolve(opts.work), size)));
if (peaks.length > 1) {
  console.log(`\npeak RSS ${sizes.map((s, i) => `${s}: ${(peaks[i] / 1024).toFixed(0)} MiB`).join(', ')}; ` +
    `ratio largest/smallest ${(peaks[peaks.length - 1] / peaks[0]).toFixed(2)}`);
}
process.exit(0);
