// The binding against the scripted fake engine: answers, events and the
// object's life, as JavaScript sees them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runScenario, describe } from './support.mjs';

function scenario(name) {
  const run = runScenario('engine.cjs', { args: [name] });
  assert.equal(run.status, 0, describe(run));
  return run.result;
}

test('an immediate answer arrives only after command() returned', () => {
  const { order, answers } = scenario('immediate-answer');
  assert.deepEqual(order.slice(0, 3), ['returned Pause', 'returned QueryDirectory', 'returned NoSuchCommand']);
  assert.deepEqual(order.slice(3), ['answer Pause', 'answer QueryDirectory', 'answer NoSuchCommand']);
  assert.deepEqual(answers.Pause, ['', '{}', '']);
  const [err, result, progress] = answers.QueryDirectory;
  assert.deepEqual([err, progress], ['', '']);
  assert.equal(JSON.parse(result).available_kb, '976562500');
  assert.equal(JSON.parse(answers.NoSuchCommand[0]).code, 2047);
  assert.deepEqual(answers.NoSuchCommand.slice(1), ['', '']);
});

test('progress answers come in order, then one final answer, then nothing', () => {
  const { answers } = scenario('launch-setup');
  const progress = (i) => ['', '', JSON.stringify({ name: `script ${i}`, progress: `${i}`, total: '5' })];
  const expected = [1, 2, 3, 4, 5].map(progress).concat([['', '{}', '']]);
  assert.deepEqual(answers.map(([e, r, p]) => [e, r, p ? JSON.stringify(JSON.parse(p)) : p]), expected);
});

test('an event the engine sends while it is being created reaches the state callback', () => {
  const { first } = scenario('event-during-create');
  assert.deepEqual(first, ['state', { applications: [], fake: 'created' }]);
});

test('each event reaches its callback, and events keep their order', () => {
  const { kinds, seq } = scenario('events');
  assert.deepEqual(kinds, [
    ['state', { applications: [], fake: 'created' }],
    ['state', { fake: 'state' }],
    ['error', { code: 2016 }],
    ['analytics', { event: 'gl_patch_started' }],
  ]);
  assert.deepEqual(seq, Array.from({ length: 500 }, (_, i) => i));
});

test('destroy() twice destroys once; a command after destroy is never answered', () => {
  const r = scenario('destroy');
  assert.equal(r.destroyed, 1);
  assert.equal(r.lateReturned, 'undefined');
  assert.equal(r.lateCalled, false);
  // The launch setup under way when destroy() ran still gave all its answers.
  assert.equal(r.launch.length, 3);
  assert.deepEqual(r.launch[2], ['', '{}', '']);
  assert.equal(r.engineEnded, true);
  assert.ok(r.gatedAfterDestroy >= 20, 'the engine went on reporting after destroy');
});

test('an unreadable configuration gives an object without an engine', () => {
  assert.deepEqual(scenario('bad-config'), { called: false, created: 0, destroyed: 0 });
});
