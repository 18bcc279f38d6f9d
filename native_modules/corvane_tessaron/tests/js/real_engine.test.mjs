// The real engine behind the binding: corvane_tessaron.node as the host loads it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { runScenario, realModule, describe } from './support.mjs';

test('the real engine publishes its state and answers commands', () => {
  assert.ok(realModule, 'TESSARON_MODULE names the real module');
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaron-js-'));
  try {
    const run = runScenario('real_engine.cjs', { module: realModule, cwd });
    assert.equal(run.status, 0, describe(run));
    const { firstState, pause, directory, named, errors } = run.result;
    // The whole state: records by application, then by branch; the engine starts paused.
    assert.deepEqual(firstState, { applications: {}, current_task: null, next_task: null, paused: true }, describe(run));
    assert.deepEqual(pause, ['', '{}', '']);
    assert.equal(directory[0], '');
    const answer = JSON.parse(directory[1]);
    assert.deepEqual(Object.keys(answer), ['type', 'has_permission', 'available_kb', 'total_kb']);
    assert.equal(answer.type, 'QueryDirectory');
    assert.equal(answer.has_permission, true);
    assert.match(answer.available_kb, /^[0-9]+$/);
    assert.match(answer.total_kb, /^[0-9]+$/);
    // A targeted branch shows in the next state, in a directory named after it.
    assert.equal(named.install_path, path.join(cwd, 'My Game Deluxe'));
    assert.equal(named.target_build_id, 'build-1');
    assert.deepEqual(errors, []);
  } finally {
    fs.rmSync(cwd, { recursive: true, force: true });
  }
});
