// The object's and the environment's life: throwing callbacks, collection
// while the engine reports, Worker termination.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runScenario, describe } from './support.mjs';

function scenario(name, nodeFlags = []) {
  const run = runScenario('lifecycle.cjs', { args: [name], nodeFlags });
  assert.equal(run.status, 0, describe(run));
  assert.doesNotMatch(run.stderr, /AddressSanitizer|runtime error|Segmentation/, describe(run));
  return run.result;
}

test('a throwing callback is reported as uncaught and the next callback still runs', () => {
  assert.deepEqual(scenario('throwing-callback'), {
    caught: ['thrown by the first callback'],
    second: true,
    laterCall: 'no exception',
  });
});

test('an object collected while its engine keeps emitting destroys the engine once, safely', () => {
  const r = scenario('collected-while-emitting', ['--expose-gc']);
  assert.equal(r.destroyedByFinalizer, 1, JSON.stringify(r));
  assert.ok(r.gated >= 100, `the engine kept reporting after the finalizer: ${JSON.stringify(r)}`);
});

test('a command callback is released after its final answer and can be collected', () => {
  assert.deepEqual(scenario('callback-released', ['--expose-gc']), { collected: ['answered'] });
});

test('a Worker that loaded the module is terminated without a crash', () => {
  const r = scenario('worker');
  assert.equal(r.exitCode, 1);
  assert.deepEqual(r.answer, ['', '{}', '']);
});
