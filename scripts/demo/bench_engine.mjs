// The engine's side of the benchmark, in a process of its own so that its
// peak resident memory is the engine's: installs the first build, updates to
// the second and verifies it (a repair of an intact install), through the
// module's class only. Prints one line "RESULT <json>" with the seconds of
// each step and the peak resident memory (VmHWM) of this process, then exits.
//
// Usage: node bench_engine.mjs CONTEXT  (JSON: module, api, library, v1, v2)
import fs from 'node:fs';
import { Engine, Branch, loadTessaron, engineConfig } from './engine.mjs';
import { applicationId, branchId } from './store.mjs';

const ctx = JSON.parse(process.argv[2]);

function statusKiB(key) {
  const line = fs.readFileSync('/proc/self/status', 'utf8').split('\n').find((l) => l.startsWith(`${key}:`));
  return Number(line.split(/\s+/)[1]);
}

// The writer's and the reader's figures logged since `from` (a byte offset in
// the engine's log, which is cut to zero when it grows too large): per writer
// shard its busy seconds and bytes, per flush helper its busy seconds, and the
// reader's paused seconds.
function writerFigures(log, from) {
  let text = '';
  try {
    const size = fs.statSync(log).size;
    const fd = fs.openSync(log, 'r');
    const start = size < from ? 0 : from;
    const buffer = Buffer.alloc(size - start);
    fs.readSync(fd, buffer, 0, buffer.length, start);
    fs.closeSync(fd);
    text = buffer.toString('utf8');
  } catch {
    return null;
  }
  const figures = { shards: [], helpers: [], paused: 0, pauses: 0 };
  for (const m of text.matchAll(/shard (\d+) wrote (\d+) bytes, busy ([\d.]+) s/g)) {
    figures.shards[Number(m[1])] = { bytes: Number(m[2]), busy: Number(m[3]) };
  }
  for (const m of text.matchAll(/flush helper (\d+) synced (\d+) times, busy ([\d.]+) s/g)) {
    figures.helpers[Number(m[1])] = { syncs: Number(m[2]), busy: Number(m[3]) };
  }
  for (const m of text.matchAll(/paused by the writer (\d+) times for ([\d.]+) s/g)) {
    figures.pauses += Number(m[1]);
    figures.paused += Number(m[2]);
  }
  return figures.shards.length ? figures : null;
}

function logSize(log) {
  try {
    return fs.statSync(log).size;
  } catch {
    return 0;
  }
}

async function timed(body) {
  const start = process.hrtime.bigint();
  await body();
  return Number(process.hrtime.bigint() - start) / 1e9;
}

async function main() {
  const engine = new Engine(loadTessaron(ctx.module), engineConfig({ apiEndpoint: ctx.api, installPaths: [ctx.library] }));
  await engine.until((e) => e.state, 'the first state', 10000);
  const game = new Branch(engine, { applicationId, branchId, name: 'Bench Game', installPath: ctx.library });
  const rssBefore = statusKiB('VmRSS');
  const limit = 3600000;
  const result = { writer: {} };
  const log = 'tessaron.log';
  let logFrom = logSize(log);
  result.install = await timed(async () => {
    await game.target(ctx.v1);
    await game.task('Patch');
    await game.resume();
    await game.installed(ctx.v1.build_id, limit);
  });
  result.writer.install = writerFigures(log, logFrom);
  logFrom = logSize(log);
  result.update = await timed(async () => {
    await game.target(ctx.v2);
    await game.task('Patch');
    await game.installed(ctx.v2.build_id, limit);
  });
  result.writer.update = writerFigures(log, logFrom);
  result.verify = await timed(() => game.run('Repair', limit));
  result.peakRssKiB = statusKiB('VmHWM');
  result.rssBeforeKiB = rssBefore;
  result.content = `${game.record().install_path}/content`;
  result.errors = engine.errors;
  result.verificationFailures = engine.analytics.filter((a) => a.event_name === 'gl_verification_failed').length;
  engine.destroy();
  return result;
}

main().then(
  (result) => {
    process.stdout.write(`RESULT ${JSON.stringify(result)}\n`);
    process.exit(0);
  },
  (e) => {
    process.stdout.write(`RESULT ${JSON.stringify({ failed: String(e.stack ?? e) })}\n`);
    process.exit(1);
  },
);
