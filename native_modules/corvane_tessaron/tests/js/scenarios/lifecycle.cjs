// Scenarios about the object's and the environment's life; the second
// argument names one.
'use strict';
const { load, finish, seen, sleep, until, fakeStats } = require('./harness.cjs');

const modulePath = process.argv[2];
const { Tessaron } = load();
const noop = () => {};
const cmd = (command, extra = {}) => JSON.stringify({ command, ...extra });

const scenarios = {
  // A callback that throws: the host's uncaughtException sees the error, the
  // next callback of the same drain still runs, and no stale exception comes
  // out of a later, unrelated call into the module.
  async 'throwing-callback'() {
    const caught = [];
    process.on('uncaughtException', (e) => caught.push(e.message));
    const t = new Tessaron('{}', noop, noop, noop);
    let second = false;
    t.command(cmd('Pause'), () => { throw new Error('thrown by the first callback'); });
    t.command(cmd('Pause'), () => { second = true; });
    await until(() => second && caught.length > 0);
    let laterCall = 'no exception';
    try {
      t.command(cmd('Pause'), noop);
    } catch (e) {
      laterCall = e.message;
    }
    return { caught, second, laterCall };
  },

  // The object is dropped and collected while its engine keeps emitting:
  // the finalizer destroys the engine, the gate holds back what the engine
  // still tries to send, and nothing touches freed memory.
  async 'collected-while-emitting'() {
    const other = new Tessaron('{}', noop, noop, noop);
    const before = await fakeStats(other);
    let ticks = 0;
    (() => {
      new Tessaron('{"emit_every_ms": 1, "events_after_destroy": 100, "event_interval_ms": 1}',
        () => { ticks += 1; }, noop, noop);
    })();
    await until(() => ticks >= 5);
    let stats = before;
    for (let i = 0; i < 200 && stats.destroyed === before.destroyed; ++i) {
      global.gc();
      await sleep(10);
      stats = await fakeStats(other);
    }
    // Let the stopped engine go on emitting into the closed gate.
    for (let i = 0; i < 300 && stats.events_gated - before.events_gated < 100; ++i) {
      await sleep(10);
      stats = await fakeStats(other);
    }
    return {
      destroyedByFinalizer: stats.destroyed - before.destroyed,
      gated: stats.events_gated - before.events_gated,
      ticks,
    };
  },

  // A command's callback is released on the JavaScript thread once its final
  // answer (given on an engine thread) has run: the function can then be
  // collected. A progress answer alone keeps it.
  async 'callback-released'() {
    const t = new Tessaron('{}', noop, noop, noop);
    const collected = [];
    const registry = new FinalizationRegistry((name) => collected.push(name));
    let finals = 0;
    (() => {
      const done = () => { finals += 1; };
      const callback = (err, result) => { if (err || result) done(); };
      registry.register(callback, 'answered');
      t.command(cmd('RunLaunchSetup', { progress_count: 3 }), callback);
    })();
    await until(() => finals === 1);
    for (let i = 0; i < 100 && collected.length === 0; ++i) {
      global.gc();
      await sleep(10);
    }
    return { collected };
  },

  // A Worker that loaded the module, with an engine emitting and answers
  // queued, is terminated; the main thread's copy goes on working.
  async 'worker'() {
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const { Tessaron } = require(workerData);
      let ticks = 0;
      const t = new Tessaron('{"emit_every_ms": 1, "events_after_destroy": 50}',
        () => { if (++ticks === 5) parentPort.postMessage('emitting'); }, () => {}, () => {});
      t.command('{"command": "RunLaunchSetup", "progress_count": 100000}', () => {});
      t.command('{"command": "Burst", "count": 100000}', () => {});
    `, { eval: true, workerData: modulePath });
    const exited = new Promise((resolve) => worker.on('exit', resolve));
    await new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    await worker.terminate();
    const exitCode = await exited;
    const t = new Tessaron('{}', noop, noop, noop);
    const answer = await new Promise((resolve) => t.command(cmd('Pause'), (...a) => resolve(a)));
    return { exitCode, answer };
  },
};

(async () => {
  finish(await scenarios[process.argv[3]]());
})().catch((e) => finish({ failed: String(e && e.stack), seen }));
