// Runs JavaScript scenarios in child node processes.
//
// A process that has loaded the module never exits by itself (the
// executor's async handle keeps its loop alive), so every scenario ends with
// process.exit and runs under a time limit here. A scenario reports by
// printing one line "RESULT <json>" before it exits.
//
// Environment (set by CTest): TESSARON_FAKE_MODULE and TESSARON_MODULE (the
// module paths; the latter empty until the real engine exists),
// CORVANE_NODE_EXECUTABLE, and in an AddressSanitizer build
// CORVANE_NODE_PRELOAD, the ASan runtime that the children preload.
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
export const fakeModule = process.env.TESSARON_FAKE_MODULE ?? '';
export const realModule = process.env.TESSARON_MODULE ?? '';
export const nodeExecutable = process.env.CORVANE_NODE_EXECUTABLE || process.execPath;
export const sanitized = Boolean(process.env.CORVANE_NODE_PRELOAD);

// The environment of a child node process: this one's with `extra`; a
// library `extra.LD_PRELOAD` names is preloaded after the ASan runtime.
export function childEnvironment(extra = {}) {
  const env = { ...process.env, ...extra };
  if (process.env.CORVANE_NODE_PRELOAD) {
    env.LD_PRELOAD = [process.env.CORVANE_NODE_PRELOAD, extra.LD_PRELOAD].filter(Boolean).join(' ');
    // node itself is not instrumented and keeps memory until exit.
    env.ASAN_OPTIONS = 'detect_leaks=0:abort_on_error=0:exitcode=66';
  }
  return env;
}

// Runs node with `argv` under a time limit; the result line parsed.
export function runNode(argv, { timeoutMs = 30000, env = {}, cwd } = {}) {
  const child = spawnSync(nodeExecutable, argv, {
    cwd,
    env: childEnvironment(env),
    timeout: timeoutMs,
    killSignal: 'SIGKILL',
    encoding: 'utf8',
    maxBuffer: 16 * 1024 * 1024,
  });
  const line = (child.stdout ?? '').split('\n').find((l) => l.startsWith('RESULT '));
  return {
    status: child.status,
    signal: child.signal,
    stdout: child.stdout ?? '',
    stderr: child.stderr ?? '',
    result: line ? JSON.parse(line.slice('RESULT '.length)) : undefined,
  };
}

// Runs `node [nodeFlags] scenarios/<name> <module> [args]`; the module is
// the fake engine's unless given.
export function runScenario(name, { module = fakeModule, nodeFlags = [], args = [], timeoutMs, env, cwd } = {}) {
  return runNode([...nodeFlags, path.join(here, 'scenarios', name), module, ...args], { timeoutMs, env, cwd });
}

// The child's outcome in one text, for assertion messages.
export function describe(run) {
  return `status ${run.status} signal ${run.signal}\nstdout:\n${run.stdout}\nstderr:\n${run.stderr}`;
}
