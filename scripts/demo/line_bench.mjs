// The engine through its Node module on a slow line, run by
// scripts/line_bench.sh. Two lines (--line):
//   tc      (the default) a real TCP bottleneck, inside a network namespace
//           of its own: the loopback's MTU is set to 1500 (a token bucket
//           passes no packet larger than its burst) and every byte on it
//           goes through `tc qdisc ... tbf` at the row's rate; nginx serves
//           the blocks. Flows share its queue as on a home line: unevenly.
//   bucket  the shared-line server (testing/shared_line/shared_line_server.py)
//           serves the blocks with byte ranges, every byte of every answer
//           through one token bucket of the row's rate shared by all
//           connections; no namespace is needed.
// The scripted store answers the API and names that content server as the
// content endpoint. Per rate and chunk size:
//   install  a fresh install of a generated build of about `--seconds` of
//            the line's time;
//   pause    the same, paused once the line has carried 40% of the block
//            bytes, resumed 3 s after the record shows it paused.
// Each row gives
//   sent/blocks  tc: what tc sent (every packet both ways: bodies, headers,
//                acknowledgements) / the build's block bytes; bucket: the
//                body bytes of the answers for blocks / the block bytes
//                (what was fetched twice; the manifests aside); of those,
//                the bytes of whole answers for a block that had already
//                come whole (a chunk the build holds twice and fetched for
//                each, or one asked for again after the pause) follow the
//                row as "whole again" (RESULT's "wholeAgain");
//   time/line    the install's time (less the paused time) / (block bytes /
//                rate);
//   curl (--baseline, tc only) the line's own cost, no engine: curl
//                fetching the same blocks from the same nginx through the
//                same line, at most 4 at a time, each once; what it sends
//                beyond the block bytes is headers and acknowledgements;
//   after pause  what the line carried from a second after the paused state
//                to 2.5 s after it (0 when the transfers ended with the
//                pause, but for a few closing packets on tc);
// and whether the install completed byte-exact. Goals: completes; on tc
// sent/blocks <= 1.15 and time/line <= 1.2; on bucket sent/blocks <= 1.05
// and time/line <= 1.15; nothing after the pause.
//
// Usage (tc: inside the namespace): node line_bench.mjs --module M
//   --testbuild P --work DIR [--line tc|bucket] [--rates 150KiB,40KiB]
//   [--chunks 1MiB,64KiB] [--seconds 60] [--runs 1] [--pause] [--baseline]
//   [--limit-seconds 900]
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  FakeStore, Nginx, makeBuilds, hashTree, treeDifferences, applicationId, branchId, python, repositoryRoot, toolEnvironment,
} from './store.mjs';
import { Engine, Branch, loadTessaron, engineConfig } from './engine.mjs';

const { values: opts } = parseArgs({
  options: {
    module: { type: 'string' },
    testbuild: { type: 'string' },
    work: { type: 'string' },
    line: { type: 'string', default: 'tc' },
    rates: { type: 'string', default: '150KiB,40KiB' },
    chunks: { type: 'string', default: '1MiB,64KiB' },
    seconds: { type: 'string', default: '60' },
    runs: { type: 'string', default: '1' },
    pause: { type: 'boolean', default: false },
    baseline: { type: 'boolean', default: false },
    'limit-seconds': { type: 'string', default: '900' },
  },
});

if (!['tc', 'bucket'].includes(opts.line)) throw new Error(`--line is tc or bucket, not ${opts.line}`);
if (opts.baseline && opts.line !== 'tc') throw new Error('--baseline needs --line tc');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function bytesOf(text) {
  const m = /^(\d+(?:\.\d+)?)(KiB|MiB|GiB)?$/.exec(text);
  if (!m) throw new Error(`not a size: ${text}`);
  return Math.round(Number(m[1]) * { undefined: 1, KiB: 1024, MiB: 1048576, GiB: 1073741824 }[m[2]]);
}

function sh(command, args) {
  return execFileSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// The tc line: nginx behind the namespace's shaped loopback.
const tcLine = {
  // The bytes tc has sent on the loopback since its qdisc was made.
  sent() {
    const m = /Sent (\d+) bytes/.exec(sh('tc', ['-s', 'qdisc', 'show', 'dev', 'lo']));
    return Number(m[1]);
  },

  shape(rate) {
    sh('ip', ['link', 'set', 'lo', 'mtu', '1500', 'up']);
    try {
      sh('tc', ['qdisc', 'del', 'dev', 'lo', 'root']);
    } catch {
      // none yet
    }
    const kbit = Math.round((rate * 8) / 1000);
    sh('tc', ['qdisc', 'add', 'dev', 'lo', 'root', 'tbf', 'rate', `${kbit}kbit`, 'burst', '32kbit', 'latency', '400ms']);
  },

  async start(content, dir) {
    const nginx = await Nginx.start(content, dir);
    return { url: nginx.url, sent: async () => tcLine.sent(), stop: () => nginx.stop() };
  },
};

// The shared-line server as a child process. Its control channel speaks
// the scripted store's protocol ("PORT n" first, one answer line per
// command, QUIT), so the store's driver serves it too.
class SharedLine extends FakeStore {
  static async start(root, rate) {
    const script = path.join(repositoryRoot, 'testing', 'shared_line', 'shared_line_server.py');
    const args = [script, '--root', root, '--rate', String(rate), '--ranges', '--max-seconds', String(Number(opts['limit-seconds']) + 120)];
    const line = new SharedLine(spawn(python, args, { stdio: ['pipe', 'pipe', 'inherit'], env: toolEnvironment() }));
    const first = await line.nextLine(20000);
    const m = /^PORT (\d+)$/.exec(first);
    if (!m) throw new Error(`shared-line server: unexpected first line ${JSON.stringify(first)}`);
    line.url = `http://127.0.0.1:${m[1]}`;
    return line;
  }

  // The server's figures: {answers, whole, cut, in_flight, bytes, body_bytes, seconds}.
  async stats() {
    return JSON.parse((await this.command('STATS')).slice('STATS '.length));
  }

  async sent() {
    return (await this.stats()).body_bytes;
  }

  // What the answers for blocks carried (manifests aside), once every answer
  // begun is counted (a client has an answer's last byte before the server
  // counts it), or after 8 s: {body: their body bytes, wholeAgain: the body
  // bytes of whole answers for a block already sent whole before}.
  async blockAnswers() {
    await this.command('SETTLE 8');
    const head = await this.command('ANSWERS');
    const m = /^ANSWERS (\d+)$/.exec(head);
    if (!m) throw new Error(`shared-line server: ANSWERS answered ${head}`);
    const result = { body: 0, wholeAgain: 0 };
    const whole = new Set();
    for (let i = 0; i < Number(m[1]); i += 1) {
      // "ANSWER <status> <body bytes> <whole|cut|open> <path>[ <range>]"
      const [, , body, state, answerPath] = (await this.nextLine()).split(' ');
      if (!answerPath.includes('/blocks/')) continue;
      result.body += Number(body);
      if (state !== 'whole') continue;
      if (whole.has(answerPath)) result.wholeAgain += Number(body);
      whole.add(answerPath);
    }
    return result;
  }
}

// The bucket line: one shared-line server per install, at the row's rate.
const bucketLine = {
  shape() {},
  start: (content, _dir, rate) => SharedLine.start(content, rate),
};

const line = opts.line === 'tc' ? tcLine : bucketLine;

// Each block of a build with its size on the line.
function blockSizes(build) {
  const sizes = new Map();
  for (const file of build.manifest_files) {
    for (const f of Object.values(JSON.parse(fs.readFileSync(file, 'utf8')).files)) {
      for (const c of f.chunks) sizes.set(c.hash, c.compressed_size);
    }
  }
  return sizes;
}

function blockBytes(build) {
  const sizes = blockSizes(build);
  return { blocks: sizes.size, bytes: [...sizes.values()].reduce((a, b) => a + b, 0) };
}

// The line's own cost: curl fetches the build's blocks, each once, from
// nginx through the same line, with no engine.
async function curlOnce({ builds, dir }) {
  const nginx = await Nginx.start(path.join(builds.out, 'content'), path.join(dir, 'nginx-curl'));
  const result = { completed: false };
  try {
    const hashes = [...blockSizes(builds.v1.build).keys()];
    const args = ['--parallel', '--parallel-max', '4', '--no-progress-meter', '--fail'];
    for (const hash of hashes) args.push('-o', '/dev/null', `${nginx.url}/apps/${applicationId}/blocks/${hash}`);
    const before = tcLine.sent();
    const start = Date.now();
    await new Promise((resolve, reject) => {
      const child = spawn('curl', args, { stdio: ['ignore', 'ignore', 'inherit'] });
      child.on('error', reject);
      child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`curl ended with ${code}`))));
    });
    result.seconds = (Date.now() - start) / 1000;
    result.sent = tcLine.sent() - before;
    result.completed = true;
  } catch (e) {
    result.error = String(e.message ?? e).slice(0, 600);
  } finally {
    await nginx.stop();
  }
  return result;
}

async function installOnce({ builds, rate, pause, library }) {
  const v1 = builds.v1.build;
  const content = await line.start(path.join(builds.out, 'content'), path.join(library, '..', 'nginx'), rate);
  const store = await FakeStore.start(builds.out, { contentEndpoint: content.url });
  const engine = new Engine(loadTessaron(path.resolve(opts.module)),
    engineConfig({ apiEndpoint: store.url, installPaths: [library] }));
  const result = { completed: false };
  try {
    await engine.until((e) => e.state, 'the first state', 10000);
    const game = new Branch(engine, { applicationId, branchId, name: 'Line Game', installPath: library });
    const { bytes } = blockBytes(v1);
    const limit = Number(opts['limit-seconds']) * 1000;
    const start = Date.now();
    const sentAtStart = await content.sent();
    await game.target(v1);
    await game.task('Patch');
    await game.resume();
    let pausedFor = 0;
    if (pause) {
      while ((await content.sent()) - sentAtStart < 0.4 * bytes) {
        if (engine.errors.length) throw new Error(JSON.stringify(engine.errors));
        await sleep(50);
      }
      const asked = Date.now();
      await game.pause();
      await game.paused(30000);
      result.pauseTook = (Date.now() - asked) / 1000;
      await sleep(1000);
      const later = await content.sent();
      await sleep(1500);
      result.afterPause = (await content.sent()) - later;
      await sleep(500);
      pausedFor = Date.now() - asked;
      await game.resume();
    }
    const record = await game.installed(v1.build_id, limit);
    result.seconds = (Date.now() - start - pausedFor) / 1000;
    if (content.blockAnswers) {
      const blocks = await content.blockAnswers();
      result.sent = blocks.body;
      result.wholeAgain = blocks.wholeAgain;
    } else {
      result.sent = (await content.sent()) - sentAtStart;
    }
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
    await content.stop();
  }
  return result;
}

function cell(x, digits = 3) {
  return x === undefined ? '-' : x.toFixed(digits);
}

const work = path.resolve(opts.work);
const rows = [];
console.log(opts.line === 'tc'
  ? 'line: tc (sent: every packet both ways, headers and acknowledgements included)'
  : 'line: bucket, the shared-line server with ranges (sent: the body bytes of the block answers)');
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
    line.shape(rate);
    const modes = [...(opts.baseline ? ['curl'] : []), 'install', ...(opts.pause ? ['pause'] : [])];
    for (const mode of modes) {
      for (let run = 1; run <= (mode === 'curl' ? 1 : Number(opts.runs)); run += 1) {
        const library = path.join(dir, `library-${mode}-${run}`);
        fs.mkdirSync(library, { recursive: true });
        process.chdir(dir);
        const r = mode === 'curl'
          ? await curlOnce({ builds, dir })
          : await installOnce({ builds, rate, pause: mode === 'pause', library });
        rows.push({ line: opts.line, rate: rateText, chunk: chunkText, mode, run, ...r });
        const ratio = r.sent !== undefined ? r.sent / bytes : undefined;
        const time = r.seconds !== undefined ? r.seconds / (bytes / rate) : undefined;
        console.log(`${rateText.padEnd(9)} ${chunkText.padEnd(7)} ${String(blocks).padStart(6)}  ` +
          `${(bytes / 1048576).toFixed(1).padStart(9)}  ${mode.padEnd(7)}  ${String(run).padStart(3)}  ` +
          `${(r.completed ? 'yes' : 'NO').padEnd(9)}  ${cell(ratio).padStart(11)}  ${cell(time).padStart(9)}  ` +
          `${cell(r.seconds, 1).padStart(6)}  ${(r.afterPause ?? '-').toString().padStart(13)}  ${cell(r.pauseTook, 2).padStart(12)}` +
          (r.wholeAgain ? `  (of which whole again: ${r.wholeAgain} B)` : '') +
          (r.error ? `\n    error: ${r.error}` : ''));
        fs.rmSync(library, { recursive: true, force: true });
      }
    }
  }
}
console.log(`RESULT ${JSON.stringify(rows)}`);
console.log(opts.line === 'tc'
  ? 'goals: every install completes, sent/blocks <= 1.15, time/line <= 1.2, nothing after the pause'
  : 'goals: every install completes, sent/blocks <= 1.05, time/line <= 1.15, nothing after the pause');
process.exit(0);
