// The Node-API layer through a test-only module, each case in a child node
// process (the executor keeps the child's loop alive until it exits).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';

const addon = process.env.CORVANE_NATIVE_TEST_ADDON;

function run(body) {
  const env = { ...process.env };
  if (process.env.CORVANE_NODE_PRELOAD) {
    env.LD_PRELOAD = process.env.CORVANE_NODE_PRELOAD;
    env.ASAN_OPTIONS = 'detect_leaks=0';
  }
  const script = `const addon = require(${JSON.stringify(addon)});
    const finish = (r) => { process.stdout.write('RESULT ' + JSON.stringify(r) + '\\n'); process.exit(0); };
    setTimeout(() => finish({ timedOut: true }), 10000).unref();
    (async () => { ${body} })().catch((e) => finish({ failed: String(e.stack) }));`;
  const child = spawnSync(process.env.CORVANE_NODE_EXECUTABLE || process.execPath, ['-e', script], {
    env, encoding: 'utf8', timeout: 30000, killSignal: 'SIGKILL',
  });
  assert.equal(child.status, 0, `${child.stdout}\n${child.stderr}`);
  const line = child.stdout.split('\n').find((l) => l.startsWith('RESULT '));
  return JSON.parse(line.slice(7));
}

test('wrappers and conversions accept exactly their types', () => {
  const rows = run(`finish({
    fn: addon.check(() => 1), nul: addon.check(null), arr: addon.check([1, 2, 3]), obj: addon.check({ a: 1 }),
    str: addon.check('x'), empty: addon.check(''), utf8: addon.check('é€🎮'), num: addon.check(2.5),
    big: addon.check(2 ** 40), bool: addon.check(true) })`);
  const base = { object: false, array: false, arrayLength: 0, function: false, callback: false,
    int32: null, double: null, bool: null, string: null };
  assert.deepEqual(rows.fn, { ...base, function: true, callback: true });
  assert.deepEqual(rows.nul, base);
  assert.deepEqual(rows.arr, { ...base, object: true, array: true, arrayLength: 3 });
  assert.deepEqual(rows.obj, { ...base, object: true });
  assert.deepEqual(rows.str, { ...base, string: 'x' });
  assert.deepEqual(rows.empty, { ...base, string: '' });
  assert.deepEqual(rows.utf8, { ...base, string: 'é€🎮' });
  assert.deepEqual(rows.num, { ...base, int32: 2, double: 2.5 });
  assert.deepEqual(rows.big, { ...base, int32: 0, double: 2 ** 40 });
  assert.deepEqual(rows.bool, { ...base, bool: true });
});

test('arguments: counts and the string slot are checked, the callback slot takes anything', () => {
  const r = run(`const out = (f) => { try { return f(); } catch (e) { return e.message; } };
    finish({ none: out(() => addon.readArguments()), one: out(() => addon.readArguments('a')),
      undef: out(() => addon.readArguments('a', undefined)), fn: out(() => addon.readArguments('a', () => 0)),
      num: out(() => addon.readArguments(1, () => 0)), three: out(() => addon.readArguments('a', 1, 2)) })`);
  assert.deepEqual(r, {
    none: 'Invalid argument count: expected 2; received 0',
    one: 'Invalid argument count: expected 2; received 1',
    undef: { text: 'a', callback: false },
    fn: { text: 'a', callback: true },
    num: 'Invalid argument at index 0: type mismatch',
    three: 'Invalid argument count: expected 2; received 3',
  });
});

test('callback copies dropped on another thread leave the function callable', () => {
  const r = run(`const got = await new Promise((resolve) => addon.dropCopiesOnAnotherThread(resolve));
    finish({ got })`);
  assert.deepEqual(r, { got: 'still alive' });
});

test('calls queued from another thread run later, in order', () => {
  const r = run(`const seen = []; let returned = false;
    addon.queueFromAnotherThread((i) => seen.push([i, returned]), 300); returned = true;
    while (seen.length < 300) await new Promise((r) => setTimeout(r, 2));
    finish({ order: seen.every(([i], k) => i === String(k)), afterReturn: seen.every(([, r]) => r) })`);
  assert.deepEqual(r, { order: true, afterReturn: true });
});
