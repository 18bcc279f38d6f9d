// The argument checks of the constructor and the methods: what each call
// throws (or that it throws nothing), one row per case.
'use strict';
const { load, finish, sleep, fakeStats } = require('./harness.cjs');

const { Tessaron } = load();
const noop = () => {};
const config = '{}';

function outcome(call) {
  try {
    const value = call();
    return { threw: false, value: value === undefined ? 'undefined' : typeof value };
  } catch (e) {
    return { threw: true, type: e.constructor.name, message: e.message, code: e.code ?? null };
  }
}

(async () => {
  const engine = new Tessaron(config, noop, noop, noop);
  const states = [];
  const watched = new Tessaron(config, (s) => states.push(s), noop, noop);
  const rows = {
    'constructor with no argument': outcome(() => new Tessaron()),
    'constructor with 3 arguments': outcome(() => new Tessaron(config, noop, noop)),
    'constructor with 5 arguments': outcome(() => new Tessaron(config, noop, noop, noop, noop)),
    'constructor with a number first': outcome(() => new Tessaron(1, noop, noop, noop)),
    'constructor with an object first': outcome(() => new Tessaron({}, noop, noop, noop)),
    'constructor with non-function callbacks': outcome(() => new Tessaron(config, 1, 'x', {})),
    'constructor with null callbacks': outcome(() => new Tessaron(config, null, null, null)),
    'constructor without new': outcome(() => Tessaron(config, noop, noop, noop)),
    'command with no argument': outcome(() => engine.command()),
    'command with 1 argument': outcome(() => engine.command('{"command": "Pause"}')),
    'command with 3 arguments': outcome(() => engine.command('{"command": "Pause"}', noop, noop)),
    'command with an object first': outcome(() => engine.command({}, noop)),
    'command with a number as callback': outcome(() => watched.command('{"command": "Emit"}', 5)),
    'destroy with 1 argument': outcome(() => engine.destroy(1)),
    'command on a plain object': outcome(() => Tessaron.prototype.command.call({}, '{"command": "Pause"}', noop)),
    'destroy on a plain object': outcome(() => Tessaron.prototype.destroy.call({})),
    'command on undefined': outcome(() => Tessaron.prototype.command.call(undefined, '{"command": "Pause"}', noop)),
  };
  // The engine survived destroy(1): it still answers.
  const answer = await new Promise((resolve) => engine.command('{"command": "Pause"}', (...a) => resolve(a)));
  // The command with a number as callback reached the engine.
  await sleep(50);
  const before = await fakeStats(engine);
  engine.destroy();
  const after = await fakeStats(watched);
  finish({
    rows,
    answerAfterBadDestroy: answer,
    emitReached: states.some((s) => s.includes('"fake": "state"')),
    destroyedByOneCall: after.destroyed - before.destroyed,
  });
})();
