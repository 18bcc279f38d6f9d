// The real engine behind the binding; skipped while the engine library does
// not define its C entry points (no corvane_tessaron.node is built then).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { runScenario, realModule, describe } from './support.mjs';

test('the real engine publishes its state and answers commands', { skip: !realModule && 'no real module built' }, () => {
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaron-js-'));
  try {
    const run = runScenario('real_engine.cjs', { module: realModule, cwd });
    assert.equal(run.status, 0, describe(run));
    const { firstState, pause, directory, errors } = run.result;
    assert.ok(Array.isArray(firstState.applications), describe(run));
    assert.deepEqual(pause, ['', '{}', '']);
    assert.equal(directory[0], '');
    assert.match(JSON.parse(directory[1]).available_kb, /^[0-9]+$/);
    assert.deepEqual(errors, []);
  } finally {
    fs.rmSync(cwd, { recursive: true, force: true });
  }
});
