// The engine on a real TCP bottleneck, run by scripts/line_bench.sh inside a
// network namespace of its own: the loopback's MTU is set to 1500 (a token
// bucket passes no packet larger than its burst) and every byte on it goes
// through `tc qdisc ... tbf` at the row's rate. Per rate and chunk size:
//   install  a fresh install of a generated build of about `--seconds` of
//            the line's time;
//   pause    the same, paused once tc has sent 40% of the block bytes,
//            resumed 3 s after the record shows it paused.
// Each row gives
//   sent/blocks  what tc sent (every packet both ways: bodies, headers,
//                acknowledgements) / the build's block bytes;
//   time/line    the install's time (less the paused time) / (block bytes /
//                rate);
//   after pause  what tc sent from a second after the paused state to 2.5 s
//                after it (0 when the transfers ended with the pause, but
//                for a few closing packets);
// and whether the install completed byte-exact. Goals: completes, sent/blocks
// <= 1.15, time/line <= 1.2.
//
// Usage (inside the namespace): node line_bench.mjs --module M --testbuild P
//   --work DIR [--rates 150KiB,40KiB] [--chunks 1MiB,64KiB] [--seconds 60]
//   [--runs 1] [--pause] [--limit-seconds 900]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { FakeStore, Nginx, makeBuilds, hashTree, treeDifferences, applicationId, branchId } from './store.mjs';
import { Engine, Branch, loadTessaron, engineConfig } from './engine.mjs';

const { values: opts } = parseArgs({
  options: {
    module: { type: 'string' },
    testbuild: { type: 'string' },
    work: { type: 'string' },
    rates: { type: 'string', default: '150KiB,40KiB' },
    chunks: { type: 'string', default: '1MiB,64KiB' },
    seconds: { type: 'string', default: '60' },
    runs: { type: 'string', default: '1' },
    pause: { type: 'boolean', default: false },
    'limit-seconds': { type: 'string', default: '900' },
  },
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function bytesOf(text) {
  const m = /^(\d+(?:\.\d+)?)(KiB|MiB|GiB)?$/.exec(text);
  if (!m) throw new Error(`not a size: ${text}`);
  return Math.round(Number(m[1]) * { undefined: 1, KiB: 1024, MiB: 1048576, GiB: 1073741824 }[m[2]]);
}

function sh(command, args) {
  return execFileSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// The bytes tc has sent on the loopback since its qdisc was made.
function tcSent() {
  const m = /Sent (\d+) bytes/.exec(sh('tc', ['-s', 'qdisc', 'show', 'dev', 'lo']));
  return Number(m[1]);
}

function shape(rate) {
  sh('ip', ['link', 'set', 'lo', 'mtu', '1500', 'up']);
  try {
    sh('tc', ['qdisc', 'del', 'dev', 'lo', 'root']);
  } catch {
    // none yet
  }
  const kbit = Math.round((rate * 8) / 1000);
  sh('tc', ['qdisc', 'add', 'dev', 'lo', 'root', 'tbf', 'rate', `${kbit}kbit`, 'burst', '32kbit', 'latency', '400ms']);
  return kbit;
}

function blockBytes(build) {
  const sizes = new Map();
  for (const file of build.manifest_files) {
    for (const f of Object.values(JSON.parse(fs.readFileSync(file, 'utf8')).files)) {
      for (const c of f.chunks) sizes.set(c.hash, c.compressed_size);
    }
  }
  return { blocks: sizes.size, bytes: [...sizes.values()].reduce((a, b) => a + b, 0) };
}

async function installOnce({ builds, rate, pause, library }) {
  const v1 = builds.v1.build;
  const nginx = await Nginx.start(path.join(builds.out, 'content'), path.join(library, '..', 'nginx'));
  const store = await FakeStore.start(builds.out, { contentEndpoint: nginx.url });
  const engine = new Engine(loadTessaron(path.resolve(opts.module)),
    engineConfig({ apiEndpoint: store.url, installPaths: [library] }));
  const result = { completed: false };
  try {
    await engine.until((e) => e.state, 'the first state', 10000);
    const game = new Branch(engine, { applicationId, branchId, name: 'Line Game', installPath: library });
    const { bytes } = blockBytes(v1);
    const limit = Number(opts['limit-seconds']) * 1000;
    const start = Date.now();
    const sentAtStart = tcSent();
    await game.target(v1);
    await game.task('Patch');
    await game.resume();
    let pausedFor = 0;
    if (pause) {
      while (tcSent() - sentAtStart < 0.4 * bytes) {
        if (engine.errors.length) throw new Error(JSON.stringify(engine.errors));
        await sleep(50);
      }
      const asked = Date.now();
      await game.pause();
      await game.paused(30000);
      result.pauseTook = (Date.now() - asked) / 1000;
      await sleep(1000);
      const later = tcSent();
      await sleep(1500);
      result.afterPause = tcSent() - later;
      await sleep(500);
      pausedFor = Date.now() - asked;
      await game.resume();
    }
    const record = await game.installed(v1.build_id, limit);
    result.seconds = (Date.now() - start - pausedFor) / 1000;
    result.sent = tcSent() - sentAtStart;
    const differences = treeDifferences(hashTree(builds.v1.tree), hashTree(path.join(record.install_path, 'content')));
    if (differences.length) throw new Error(`the install differs from the build: ${differences.slice(0, 5).join(', ')}`);
    result.completed = true;
    result.ideal = bytes / rate;
    result.blockBytes = bytes;
  } catch (e) {
    result.error = String(e.message ?? e).slice(0, 600);
  } finally {
    engine.destroy();
    await store.stop();
    await nginx.stop();
  }
  return result;
}

function cell(x, digits = 3) {
  return x === undefined ? '-' : x.toFixed(digits);
}

const work = path.resolve(opts.work);
const rows = [];
console.log('rate      chunk   blocks  block MiB  mode     run  completed  sent/blocks  time/line  time s  after pause B  pause took s');
for (const rateText of opts.rates.split(',')) {
  const rate = bytesOf(rateText);
  for (const chunkText of opts.chunks.split(',')) {
    const dir = path.join(work, `${rateText}-${chunkText}`);
    fs.mkdirSync(dir, { recursive: true });
    // Generated builds compress to about half: size them for the line's time.
    const size = `${Math.max(1, Math.round((rate * Number(opts.seconds) * 2) / 1048576))}MiB`;
    const builds = makeBuilds(opts.testbuild, dir, { size, chunkSize: chunkText });
    const { blocks, bytes } = blockBytes(builds.v1.build);
    shape(rate);
    for (const mode of opts.pause ? ['install', 'pause'] : ['install']) {
      for (let run = 1; run <= Number(opts.runs); run += 1) {
        const library = path.join(dir, `library-${mode}-${run}`);
        fs.mkdirSync(library, { recursive: true });
        process.chdir(dir);
        const r = await installOnce({ builds, rate, pause: mode === 'pause', library });
        rows.push({ rate: rateText, chunk: chunkText, mode, run, ...r });
        const ratio = r.sent !== undefined ? r.sent / bytes : undefined;
        const time = r.seconds !== undefined ? r.seconds / (bytes / rate) : undefined;
        console.log(`${rateText.padEnd(9)} ${chunkText.padEnd(7)} ${String(blocks).padStart(6)}  ` +
          `${(bytes / 1048576).toFixed(1).padStart(9)}  ${mode.padEnd(7)}  ${String(run).padStart(3)}  ` +
          `${(r.completed ? 'yes' : 'NO').padEnd(9)}  ${cell(ratio).padStart(11)}  ${cell(time).padStart(9)}  ` +
          `${cell(r.seconds, 1).padStart(6)}  ${(r.afterPause ?? '-').toString().padStart(13)}  ${cell(r.pauseTook, 2).padStart(12)}` +
          (r.error ? `\n    error: ${r.error}` : ''));
        fs.rmSync(library, { recursive: true, force: true });
      }
    }
  }
}
console.log(`RESULT ${JSON.stringify(rows)}`);
console.log('goals: every install completes, sent/blocks <= 1.15, time/line <= 1.2, nothing after the pause');
process.exit(0);
