// Scenarios against the scripted fake engine; the second argument names one.
// Each records what reached JavaScript, in order, and reports it.
'use strict';
const { load, finish, seen, sleep, until, fakeStats } = require('./harness.cjs');

const { Tessaron } = load();
const noop = () => {};
const cmd = (command, extra = {}) => JSON.stringify({ command, ...extra });

function engine(config = '{}', record = seen) {
  return new Tessaron(
    config,
    (s) => record.push(['state', JSON.parse(s)]),
    (e) => record.push(['error', JSON.parse(e)]),
    (a) => record.push(['analytics', JSON.parse(a)]),
  );
}

const scenarios = {
  // An answer given inside tessaron_command reaches JavaScript only after
  // command() returned.
  async 'immediate-answer'() {
    const t = engine();
    const order = [];
    const answers = {};
    for (const name of ['Pause', 'QueryDirectory', 'NoSuchCommand']) {
      t.command(cmd(name), (err, result, progress) => {
        order.push(`answer ${name}`);
        answers[name] = [err, result, progress];
      });
      order.push(`returned ${name}`);
    }
    await until(() => Object.keys(answers).length === 3);
    return { order, answers };
  },

  // Progress answers in order, one final answer, then nothing.
  async 'launch-setup'() {
    const t = engine();
    const answers = [];
    t.command(cmd('RunLaunchSetup', { progress_count: 5 }), (...a) => answers.push(a));
    await until(() => answers.some(([err, result]) => err || result));
    await sleep(100);
    return { answers };
  },

  // The first state event is sent from the engine's thread before
  // tessaron_create returns.
  async 'event-during-create'() {
    engine();
    await until(() => seen.length > 0);
    return { first: seen[0] };
  },

  // Each event kind reaches its own callback; events from one thread keep
  // their order.
  async 'events'() {
    const t = engine();
    t.command(cmd('Emit'), noop);
    t.command(cmd('Burst', { count: 500 }), noop);
    await until(() => seen.filter(([k, v]) => k === 'state' && 'seq' in v).length === 500);
    return {
      kinds: seen.filter(([, v]) => !('seq' in v)),
      seq: seen.filter(([, v]) => 'seq' in v).map(([, v]) => v.seq),
    };
  },

  // destroy() twice destroys once; a command after destroy is never
  // answered, while a launch setup already under way still is.
  async 'destroy'() {
    const t = engine('{"events_after_destroy": 20}');
    const other = engine('{}', []);
    const before = await fakeStats(other);
    const launch = [];
    t.command(cmd('RunLaunchSetup', { progress_count: 2 }), (...a) => launch.push(a));
    t.destroy();
    t.destroy();
    let lateCalled = false;
    const late = t.command(cmd('Pause'), () => { lateCalled = true; });
    await until(() => launch.some(([err, result]) => err || result));
    await sleep(150);
    const after = await fakeStats(other);
    return {
      destroyed: after.destroyed - before.destroyed,
      lateReturned: late === undefined ? 'undefined' : typeof late,
      lateCalled,
      launch,
      engineEnded: after.engines_ended > before.engines_ended,
      gatedAfterDestroy: after.events_gated - before.events_gated,
    };
  },

  // An unreadable configuration gives an object without an engine: its
  // commands are dropped without an answer and destroy does nothing.
  async 'bad-config'() {
    const other = engine('{}', []);
    const before = await fakeStats(other);
    const t = engine('not a configuration');
    let called = false;
    t.command(cmd('Pause'), () => { called = true; });
    t.destroy();
    await sleep(50);
    const after = await fakeStats(other);
    return { called, created: after.created - before.created, destroyed: after.destroyed - before.destroyed };
  },
};

(async () => {
  finish(await scenarios[process.argv[3]]());
})().catch((e) => finish({ failed: String(e && e.stack), seen }));
