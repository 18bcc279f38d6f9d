// The JavaScript face of the class: argument checks throw exactly these
// texts, and the calls that must not throw do nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runScenario, runNode, fakeModule, describe } from './support.mjs';

const count = (expected, received) => ({
  threw: true,
  type: 'Error',
  message: `Invalid argument count: expected ${expected}; received ${received}`,
  code: null,
});
const mismatch = (index) => ({
  threw: true,
  type: 'Error',
  message: `Invalid argument at index ${index}: type mismatch`,
  code: null,
});
const object = { threw: false, value: 'object' };
const nothing = { threw: false, value: 'undefined' };

test('node -e loads the module by its path', () => {
  const run = runNode(['-e', `const m = require(${JSON.stringify(fakeModule)});
    process.stdout.write('RESULT ' + JSON.stringify({ keys: Object.keys(m), type: typeof m.Tessaron,
      methods: Object.getOwnPropertyNames(m.Tessaron.prototype).sort() }) + '\\n');
    process.exit(0);`]);
  assert.equal(run.status, 0, describe(run));
  assert.deepEqual(run.result, { keys: ['Tessaron'], type: 'function', methods: ['command', 'constructor', 'destroy'] });
});

test('argument checks throw the fixed texts, byte for byte', () => {
  const run = runScenario('arguments.cjs');
  assert.equal(run.status, 0, describe(run));
  const expected = {
    'constructor with no argument': count(4, 0),
    'constructor with 3 arguments': count(4, 3),
    'constructor with 5 arguments': count(4, 5),
    'constructor with a number first': mismatch(0),
    'constructor with an object first': mismatch(0),
    'constructor with non-function callbacks': object,
    'constructor with null callbacks': object,
    'constructor without new': nothing,
    'command with no argument': count(2, 0),
    'command with 1 argument': count(2, 1),
    'command with 3 arguments': count(2, 3),
    'command with an object first': mismatch(0),
    'command with a number as callback': nothing,
    'destroy with 1 argument': count(0, 1),
    'command on a plain object': nothing,
    'destroy on a plain object': nothing,
    'command on undefined': nothing,
  };
  for (const [name, row] of Object.entries(expected)) {
    assert.deepEqual(run.result.rows[name], row, name);
  }
  assert.deepEqual(Object.keys(run.result.rows).sort(), Object.keys(expected).sort());
  assert.deepEqual(run.result.answerAfterBadDestroy, ['', '{}', ''], 'destroy(1) left the engine running');
  assert.equal(run.result.emitReached, true, 'a command with a non-function callback is still sent');
  assert.equal(run.result.destroyedByOneCall, 1);
});
