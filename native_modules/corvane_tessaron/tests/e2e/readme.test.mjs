// README.md as a host developer reads it, tried against the real module and
// the scripted store: its host program and its command session run as
// written, and what it says about the task's life, the state, the token, a
// folder the engine may not write to and the engine object holds.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { skipReason, useFixture, passes, runScenario, realModule, describe } from './support.mjs';
import { childEnvironment } from '../js/support.mjs';
import { FakeStore, hashTree, treeDifferences, applicationId, branchId } from '../../../../scripts/demo/store.mjs';
import { codeBlock, readmePath } from './scenarios/readme.mjs';
import { expectedAfterUpdate } from '../../../../scripts/demo/report.mjs';

const nodeExecutable = process.env.CORVANE_NODE_EXECUTABLE || process.execPath;
const shared = useFixture('readme', { before, after });

// Runs `node program args...` in `cwd`; resolves with {status, stdout,
// stderr} when it ends, killing it after `timeoutMs`.
function runProgram(program, args, { cwd, timeoutMs = 90000 }) {
  return new Promise((resolve) => {
    const child = spawn(nodeExecutable, [program, ...args], { cwd, env: childEnvironment(), stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr });
    });
  });
}

const said = (run) => `status ${run.status} signal ${run.signal}\nstdout:\n${run.stdout}\nstderr:\n${run.stderr}`;

test('the host program of the README installs, updates, and ends on an unreachable store', { skip: skipReason }, async () => {
  const { root, fixture } = shared;
  const dir = fs.mkdtempSync(path.join(root, 'host-'));
  const program = path.join(dir, 'host.mjs');
  fs.writeFileSync(program, codeBlock(fs.readFileSync(readmePath, 'utf8'),
    '// host.mjs: installs or updates one application branch and exits.'));
  const library = path.join(dir, 'library');
  fs.mkdirSync(library);
  const installDir = path.join(library, `Space Game - ${branchId}`);
  const args = (apiEndpoint, build) => [realModule, apiEndpoint, library, applicationId, branchId, build.build_id, ...build.manifest_ids];

  const store = await FakeStore.start(fixture.out, { maxSeconds: 300 });
  try {
    for (const build of [fixture.v1.build, fixture.v2.build]) {
      const run = await runProgram(program, args(store.url, build), { cwd: dir });
      assert.equal(run.status, 0, said(run));
      const lines = run.stdout.trim().split('\n');
      assert.equal(lines.at(-1), `installed build ${build.build_id} in ${installDir}`, said(run));
      for (const stage of ['planning', 'allocating_disk', 'finalizing']) {
        assert.ok(lines.some((l) => new RegExp(`^${stage} \\d+% \\(\\d+ of \\d+ steps\\)$`).test(l)), `${stage}: ${said(run)}`);
      }
      assert.ok(lines.some((l) => /^patching 100% \((\d+) of \1 KiB\)$/.test(l)), said(run));
    }
  } finally {
    await store.stop();
  }
  const expected = expectedAfterUpdate(hashTree(fixture.v1.tree), hashTree(fixture.v2.tree));
  assert.deepEqual(treeDifferences(expected, hashTree(path.join(installDir, 'content'))), []);

  const unreachable = await runProgram(program, args('http://127.0.0.1:9', fixture.v1.build), { cwd: dir });
  assert.equal(unreachable.status, 1, said(unreachable));
  assert.match(unreachable.stderr, /^error 2058: Max request retries exceeded\. /m, said(unreachable));
});

test('the command session of the README runs as written, with the answers it shows', { skip: skipReason }, async () => {
  const result = await passes(assert, shared, 'readme.mjs', 'session');
  const all = ['QueryDirectory', 'Resume', 'Pause', 'SetTargetManifest', 'SetCurrentTask', 'SetCredentials', 'Uninstall',
    'Cancel', 'RunLaunchSetup'];
  assert.deepEqual(all.filter((c) => !result.commands.includes(c)), [], 'commands the session does not show');
});

const scenarios = [
  ['a pause: the state says paused at once, the record once the transfer stopped; patching counts KiB', 'pausedFlagsAndUnits'],
  ['a refused token: 2063, the engine paused with its task; new credentials and Resume finish it', 'refusedTokenThenNewCredentials'],
  ['Cancel removes a first install; Uninstall runs while the engine is paused', 'cancelFirstInstallAndUninstallWhilePaused'],
];
for (const [title, name] of scenarios) {
  test(title, { skip: skipReason }, async () => {
    await passes(assert, shared, 'readme.mjs', name);
  });
}

test('a library folder the engine may not write to: 2023 when the install starts, Cancel, another folder', { skip: skipReason }, async () => {
  const { root, fixture } = shared;
  // Root writes anywhere: the scenario then runs as the user "nobody".
  const asRoot = process.getuid() === 0;
  const dir = fs.mkdtempSync(path.join(root, 'not-writable-'));
  const readOnly = path.join(dir, 'read-only');
  fs.mkdirSync(readOnly, { mode: 0o755 });
  if (!asRoot) fs.chmodSync(readOnly, 0o555);
  if (asRoot) {
    // nobody needs to read the fixture and to write the scenario's directory.
    for (const d of [root, fixture.out]) fs.chmodSync(d, 0o755);
    fs.chmodSync(dir, 0o777);
  }
  try {
    const prefix = asRoot ? ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'] : [];
    const run = await runScenario('readme.mjs', 'folderNotWritable',
      { module: realModule, fixture, library: path.join(dir, 'library'), readOnly }, { cwd: dir, prefix });
    assert.ok(run.result?.ok, describe(run));
    assert.equal(run.status, 0, describe(run));
  } finally {
    fs.chmodSync(readOnly, 0o755);
  }
});

test('a configuration that cannot be read gets one line on standard error; a second engine logs into the first file', { skip: skipReason }, async () => {
  const dir = fs.mkdtempSync(path.join(shared.root, 'objects-'));
  const run = await runScenario('readme.mjs', 'unreadableConfigAndSecondEngine',
    { module: realModule, library: path.join(dir, 'library') }, { cwd: dir });
  assert.ok(run.result?.ok, describe(run));
  assert.deepEqual(run.stderr.split('\n').filter((l) => l.startsWith('Failed')),
    ['Failed to parse Config: missing field `user_token` at line 1 column 15'], describe(run));
  assert.deepEqual(run.stdout.split('\n').filter((l) => l.startsWith('Failed')),
    ['Failed to initialize logging. error=InstallError(AlreadyInstalled)'], describe(run));
});
