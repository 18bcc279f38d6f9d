// The parent side of the end-to-end tests: the shared fixture (two small
// published builds, the second with install scripts) and the scenarios, each
// run in a child node process under a time limit.
//
// A process that has loaded the module never exits by itself, so every
// scenario runs in a child that ends with process.exit (child.mjs) and
// reports one line "RESULT <json>".
//
// Environment (set by CTest): TESSARON_MODULE (the real module),
// TESSARON_TESTBUILD_PROGRAM (the test-build generator),
// TESSARON_RENAME_FAULT_PRELOAD (a rename's fault, testing/preload/),
// CORVANE_NODE_EXECUTABLE, and in an AddressSanitizer build
// CORVANE_NODE_PRELOAD (the ASan runtime the children preload).
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeBuilds } from '../../../../scripts/demo/store.mjs';
import { addScripts, addScriptsToManifest } from '../../../../scripts/demo/launch_scripts.mjs';
import { childEnvironment } from '../js/support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const realModule = process.env.TESSARON_MODULE ?? '';
export const testbuildProgram = process.env.TESSARON_TESTBUILD_PROGRAM ?? '';
// The library that makes one rename of a child fail (testing/preload/).
export const renameFaultPreload = process.env.TESSARON_RENAME_FAULT_PRELOAD ?? '';
const nodeExecutable = process.env.CORVANE_NODE_EXECUTABLE || process.execPath;

// Why the suite cannot run here, or false.
export const skipReason = !realModule
  ? 'no module given (TESSARON_MODULE)'
  : !testbuildProgram ? 'no test-build generator given (TESSARON_TESTBUILD_PROGRAM)' : false;

// A temporary directory with the fixture in it, made before the tests of
// the file and removed after them; `setup(root)` adds to it; `builds`
// changes the size or chunk size of the builds (makeFixture). Nothing is
// made when the suite is skipped (`reason`).
export function useFixture(label, hooks, { reason = skipReason, setup, builds } = {}) {
  const shared = {};
  hooks.before(() => {
    if (reason) return;
    shared.root = fs.mkdtempSync(path.join(os.tmpdir(), `tessaron-e2e-${label}-`));
    shared.fixture = makeFixture(shared.root, builds);
    if (setup) setup(shared.root);
  });
  hooks.after(() => shared.root && fs.rmSync(shared.root, { recursive: true, force: true }));
  return shared;
}

// Two releases of a small tree (6 MiB unless `size` says otherwise)
// published with 64 KiB chunks (many blocks, so that a transfer can be caught
// half-way; `chunkSize` changes that), the second with two install scripts
// that log into `setupLog`. The generated update also turns a file of the
// first release into a directory.
export function makeFixture(dir, { size = '6MiB', chunkSize = '64KiB' } = {}) {
  const setupLog = path.join(dir, 'setup.log');
  const builds = makeBuilds(testbuildProgram, dir, {
    size,
    threads: 2,
    chunkSize,
    prepare: (trees) => {
      addScripts(trees.v2);
    },
  });
  addScriptsToManifest(builds.v2.build.manifest_files[0], setupLog);
  return { ...builds, setupLog };
}

// Runs `node [prefix] child.mjs <scenario file> <name> <context>` in `cwd`
// (where the engine writes its log), with `env` added to its environment.
// `onLine(line, child)` sees every line of its standard output. Resolves
// with {status, signal, stdout, stderr, result} when the child ends, killing
// it after `timeoutMs`.
export function runScenario(file, name, context, { cwd, timeoutMs = 90000, onLine, prefix = [], env = {} } = {}) {
  return new Promise((resolve) => {
    const argv = [...prefix, nodeExecutable, path.join(here, 'child.mjs'), path.join(here, 'scenarios', file), name,
      JSON.stringify(context)];
    const child = spawn(argv[0], argv.slice(1), { cwd, env: childEnvironment(env), stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let timedOut = false;
    createInterface({ input: child.stdout }).on('line', (line) => {
      stdout += `${line}\n`;
      if (onLine) onLine(line, child);
    });
    child.stderr.on('data', (d) => {
      stderr += d;
    });
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, timeoutMs);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      const line = stdout.split('\n').find((l) => l.startsWith('RESULT '));
      resolve({ status, signal, timedOut, stdout, stderr, result: line ? JSON.parse(line.slice(7)) : undefined });
    });
  });
}

// The child's outcome in one text, for assertion messages.
export function describe(run) {
  return `status ${run.status} signal ${run.signal}${run.timedOut ? ' (timed out)' : ''}\n` +
    `stdout:\n${run.stdout.slice(-6000)}\nstderr:\n${run.stderr.slice(-6000)}`;
}

// Runs scenario `name` of scenarios/`file` against the shared fixture in a
// fresh directory of its root (its library and the engine's log); asserts that it
// passed and that its process ended cleanly, and returns what it reported.
export async function passes(assert, { root, fixture }, file, name, { context = {}, ...options } = {}) {
  const dir = fs.mkdtempSync(path.join(root, `${name}-`));
  const run = await runScenario(file, name, { module: realModule, fixture, library: path.join(dir, 'library'), ...context },
    { cwd: dir, ...options });
  assert.ok(run.result?.ok, describe(run));
  // The host exits with the engine's threads still running (a download
  // under way after destroy()): that must not crash the process either.
  assert.equal(run.status, 0, describe(run));
  return run.result;
}
