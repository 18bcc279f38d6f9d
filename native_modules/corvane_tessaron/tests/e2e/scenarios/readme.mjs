// What README.md tells a host developer, tried against the real module and
// the scripted store: its command session replayed as written, the task's
// life, the two paused flags, the progress units, the token each patch
// sends, a folder the engine may not write to, and the object's ways.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  open, close, install, contentOf, assertTree, assertNoErrors, hashTree, blockPath, transferring, applicationId, branchId,
} from './kit.mjs';
import { stalledBlock } from './interrupt.mjs';
import { Engine, Branch, loadTessaron, engineConfig } from '../../../../../scripts/demo/engine.mjs';
import { repositoryRoot } from '../../../../../scripts/demo/store.mjs';

export const readmePath = path.join(repositoryRoot, 'README.md');
const readme = () => fs.readFileSync(readmePath, 'utf8');

// The library folder the README's examples name.
const readmeLibrary = '/games';

// The indented code block of README.md whose first line is `firstLine`,
// unindented.
export function codeBlock(text, firstLine) {
  const lines = text.split('\n');
  const start = lines.indexOf(`    ${firstLine}`);
  if (start < 0) throw new Error(`README.md has no code block starting ${JSON.stringify(firstLine)}`);
  const out = [];
  for (let i = start; i < lines.length; i += 1) {
    if (lines[i].startsWith('    ')) out.push(lines[i].slice(4));
    else if (lines[i] === '' && (lines[i + 1] ?? '').startsWith('    ')) out.push('');
    else break;
  }
  return `${out.join('\n')}\n`;
}

// The README's session: [{command, answers: [{kind, value}]} | {wait: true}].
export function sessionSteps(text) {
  const block = codeBlock(text, '-> {"command": "QueryDirectory", "path": "/games"}');
  const steps = [];
  for (const line of block.split('\n').filter((l) => l.length)) {
    if (line === '...') {
      steps.push({ wait: true });
    } else if (line.startsWith('-> ')) {
      steps.push({ command: line.slice(3), answers: [] });
    } else {
      const m = /^<- (result|progress|error) (.*)$/.exec(line);
      if (!m) throw new Error(`README.md session: cannot read ${JSON.stringify(line)}`);
      steps.at(-1).answers.push({ kind: m[1], value: JSON.parse(m[2]) });
    }
  }
  return steps;
}

// Sends one command text; its answers in order as {kind, value}, the last
// one final.
function answersOf(engine, text) {
  return new Promise((resolve) => {
    const answers = [];
    engine.tessaron.command(text, (error, result, progress) => {
      if (error) answers.push({ kind: 'error', value: JSON.parse(error) });
      else if (result) answers.push({ kind: 'result', value: JSON.parse(result) });
      else answers.push({ kind: 'progress', value: JSON.parse(progress) });
      if (error || result) resolve(answers);
    });
  });
}

// The directory answer's sizes are the drive's own: any decimal text.
function comparable(answer) {
  if (answer.kind !== 'result' || answer.value.type !== 'QueryDirectory') return answer;
  for (const key of ['available_kb', 'total_kb']) assert.match(answer.value[key], /^[0-9]+$/, key);
  return { ...answer, value: { ...answer.value, available_kb: 'N', total_kb: 'N' } };
}

// Resolves when no task is current and every record is complete and not
// repairing: the end of a task as the README tells it, once `started()`
// says the task has been seen.
function idle(engine, what, started = () => true) {
  return engine.until((e) => {
    assert.deepEqual(e.errors, [], `${what}: the engine reported errors`);
    const records = Object.values(e.state?.applications ?? {}).flatMap((b) => Object.values(b));
    return started() && e.state?.current_task === null && records.every((r) => r.state.type === 'complete' && !r.repairing);
  }, what, 60000);
}

// The "Authorization" values the store received for its web API since
// request number `from`.
async function tokensSent(store, from = 0) {
  const tokens = new Set();
  for (const r of (await store.requests()).slice(from)) {
    if (!r.path.startsWith('/applications/')) continue;
    const header = r.headers.find((h) => /^authorization:/i.test(h));
    tokens.add(header ? header.replace(/^authorization:\s*/i, '') : null);
  }
  return [...tokens];
}

// The README's session, replayed command by command with "/games" replaced
// by the library, each answer compared with the one the README shows; and
// what the README says about each step, checked on the way.
export async function session(ctx) {
  const k = await open(ctx);
  const { engine, store } = k;
  const game = new Branch(engine, { applicationId, branchId });
  const expectedDir = path.join(ctx.library, `Space Game - ${branchId}`);
  const steps = sessionSteps(readme());
  const waits = [];
  // "{}" only says a command was queued: the end of a task counts once the
  // task has been seen as the current task.
  let taskSeen = false;
  engine.onState = (s) => {
    taskSeen ||= s.current_task !== null;
  };
  let sent = 0;
  const names = new Set();
  for (const step of steps) {
    if (step.wait) {
      await idle(engine, `the task before step ${sent + 1} of the session to end`, () => taskSeen);
      waits.push({ record: game.record(), tokens: await tokensSent(store) });
      await store.command('RESET');
      continue;
    }
    const text = step.command.replaceAll(`"${readmeLibrary}"`, JSON.stringify(ctx.library));
    const statesBefore = engine.stateCount;
    const answers = (await answersOf(engine, text)).map(comparable);
    assert.deepEqual(answers, step.answers.map(comparable), `the answers to ${step.command}`);
    sent += 1;
    const command = JSON.parse(text);
    names.add(Array.isArray(command) ? command[0] : command.command);
    if (command.command === 'SetCurrentTask') taskSeen = false;
    if (command.command === 'SetTargetManifest') {
      const record = await engine.until(() => game.record(), 'the new record', 10000);
      assert.deepEqual(record.state, { type: 'complete' }, 'a new record is "complete"');
      assert.equal(record.build_id, null);
      assert.equal(record.install_path, expectedDir);
    }
    if (command.command === 'Pause') await engine.until((e) => e.state.paused, 'the state to say paused', 10000);
    if (command.command === 'Cancel') {
      // One state for the request, one for the cancel's end.
      await engine.until((e) => e.stateCount > statesBefore + 1, 'the cancel to end', 10000);
      await idle(engine, 'the cancel of an installed build to end');
      assert.equal(game.record().build_id, ctx.fixture.v2.build.build_id, 'the cancel changed the installed build');
    }
  }
  await game.removed(30000);
  assert.deepEqual(engine.errors, [], 'the engine reported errors');

  // The install, then the repair with the credentials given before it.
  const [installed, repaired] = waits;
  assert.equal(installed.record.build_id, ctx.fixture.v2.build.build_id);
  assert.deepEqual(installed.tokens, ['token-1']);
  assert.deepEqual(repaired.tokens, ['token-2']);
  assert.equal(fs.existsSync(path.join(expectedDir, 'application_info.json')), false, 'the uninstall left the record file');
  await close(k);
  return { commands: [...names] };
}

// The sum of a build's chunk sizes as stored (compressed), in KiB.
function compressedKib(build) {
  let bytes = 0;
  for (const file of build.manifest_files) {
    for (const f of Object.values(JSON.parse(fs.readFileSync(file, 'utf8')).files)) {
      for (const c of f.chunks) bytes += c.compressed_size || c.size;
    }
  }
  return Math.floor(bytes / 1024);
}

// The store holds one block back until the faults are cleared, so that a
// first install is caught mid-transfer every time.
const holdBack = (ctx) => [{ method: 'GET', path: blockPath(stalledBlock(ctx.fixture)), times: null, action: 'stall', after_bytes: 100 }];

// A first install paused mid-transfer: the state's flag turns at once, the
// record's once the transfer has stopped, after the stage "pausing"; the
// patching stage counts KiB of the chunks at their compressed size.
export async function pausedFlagsAndUnits(ctx) {
  const { v1 } = ctx.fixture;
  const k = await open(ctx, { faults: holdBack(ctx) });
  const { engine, game, store } = k;
  const records = [];
  const states = [];
  engine.onState = (s) => states.push({ paused: s.paused, record: s.applications?.[applicationId]?.[branchId] });
  await game.target(v1.build);
  await game.task('Patch');
  await game.resume();
  await transferring(engine, game);
  const patching = game.record().state;
  assert.equal(patching.total, compressedKib(v1.build), 'the patching total is not the KiB of the compressed chunks');

  const before = states.length;
  await game.pause();
  await engine.until(() => game.record()?.state?.paused, 'the record to say paused', 30000);
  const after = states.slice(before);
  const firstPaused = after.find((s) => s.paused);
  assert.equal(firstPaused.record.state.paused, false, 'the record said paused before the transfer stopped');
  const stages = after.map((s) => (s.record.state.paused ? 'paused' : s.record.state.stage?.type));
  assert.ok(stages.indexOf('pausing') >= 0 && stages.indexOf('pausing') < stages.indexOf('paused'), stages.join(' '));
  const stopped = game.record();
  assert.equal(stopped.state.stage.type, 'patching', 'the paused record names the stage where it stopped');
  assert.equal(engine.state.current_task.branch_id, branchId, 'the paused task is not current');
  records.push(stopped.state);

  await store.command('CLEAR_FAULTS');
  await game.resume();
  await game.installed(v1.build.build_id, 60000);
  assertTree(contentOf(game.record()), hashTree(v1.tree), 'install after the pause');
  assertNoErrors(engine);
  await close(k);
  return { paused: records[0] };
}

// A task whose store refuses the token: the report of 2063 names the branch,
// the engine pauses itself, keeps the task and leaves the record in its last
// transition; "SetCredentials" then "Resume" finishes it with the new token.
// Before that, "SetCurrentTask" for the current branch with another action
// only replaced the credentials.
export async function refusedTokenThenNewCredentials(ctx) {
  const { v1 } = ctx.fixture;
  const k = await open(ctx, { faults: [{ method: '*', path: '/applications/*', times: null, action: 'status', status: 401 }] });
  const { engine, game, store } = k;
  await game.target(v1.build);
  const states = engine.stateCount;
  await engine.must({ command: 'SetCurrentTask', ...game.ids, action: 'Patch', user_id: 'user-1', user_token: 'token-1' });
  const answer = await engine.command({ command: 'SetCurrentTask', ...game.ids, action: 'Repair', user_id: 'user-1', user_token: 'token-2' });
  assert.deepEqual([answer.error, answer.result], [null, {}]);
  // One state per handled command: the second task has been handled.
  await engine.until((e) => e.stateCount >= states + 2, 'both tasks to be handled', 10000);
  assert.equal(engine.state.current_task.action, 'Patch', 'the current task was replaced');
  assert.equal(game.record().repairing, false);

  await game.resume();
  const [report] = await engine.until((e) => (e.errors.length ? e.errors : undefined), 'the refusal to be reported', 60000);
  assert.equal(report.code, 2063, JSON.stringify(report));
  assert.deepEqual([report.application_id, report.branch_id], [applicationId, branchId]);
  assert.equal(report.uuid, '0'.repeat(32));
  await engine.until((e) => e.state.paused, 'the engine to pause itself', 10000);
  assert.equal(engine.state.current_task?.branch_id, branchId, 'the failed task is not kept');
  const left = game.record().state;
  assert.equal(left.type, 'transition', 'a failed task changed the record\'s state');
  assert.equal(left.paused, false);
  assert.deepEqual(await tokensSent(store), ['token-2'], 'the task\'s second credentials were not the ones sent');
  const events = engine.analytics.map((a) => a.event_name + (a.properties.error_code ? ` ${a.properties.error_code}` : ''));
  assert.deepEqual(events.slice(-2), ['gl_patch_failed 2063', 'gl_patch_paused']);

  await store.command('CLEAR_FAULTS');
  const from = (await store.requests()).length;
  await engine.must({ command: 'SetCredentials', user_id: 'user-1', user_token: 'token-3' });
  await game.resume();
  const errorsBefore = engine.errors.length;
  await engine.until(() => {
    assert.equal(engine.errors.length, errorsBefore, JSON.stringify(engine.errors));
    const r = game.record();
    return engine.state.current_task === null && r.state.type === 'complete' && r.build_id === v1.build.build_id;
  }, 'the retried task to end', 60000);
  assert.deepEqual(await tokensSent(store, from), ['token-3']);
  assertTree(contentOf(game.record()), hashTree(v1.tree), 'install after new credentials');
  await close(k);
  return {};
}

// "Cancel" of a first install removes it, record and all; "Uninstall" runs
// while the engine is paused.
export async function cancelFirstInstallAndUninstallWhilePaused(ctx) {
  const { v1 } = ctx.fixture;
  const k = await open(ctx, { faults: holdBack(ctx) });
  const { engine, game, store } = k;
  await game.target(v1.build);
  await game.task('Patch');
  await game.resume();
  await transferring(engine, game);
  const dir = game.record().install_path;
  await engine.must({ command: 'Cancel', ...game.ids });
  await game.removed(30000);
  assert.equal(fs.existsSync(dir), false, 'the cancelled first install left its directory');
  assert.equal(engine.state.current_task, null);

  await store.command('CLEAR_FAULTS');
  await install(game, v1.build);
  await game.pause();
  await engine.until((e) => e.state.paused, 'the engine to pause', 10000);
  await engine.must({ command: 'Uninstall', ...game.ids });
  await game.removed(30000);
  assert.equal(engine.state.paused, true);
  assertNoErrors(engine);
  await close(k);
  return {};
}

// A library folder the engine may not write to: the directory query says
// so; the install fails when it starts with 2023 naming the install
// directory, the record stays "complete"; "Cancel" removes the record, and a
// writable library takes the install. Runs as a user that cannot write to
// ctx.readOnly.
export async function folderNotWritable(ctx) {
  const { v1 } = ctx.fixture;
  const k = await open(ctx);
  const { engine } = k;
  const query = await engine.command({ command: 'QueryDirectory', path: ctx.readOnly });
  assert.equal(query.result?.has_permission, false, JSON.stringify(query));
  const game = new Branch(engine, { applicationId, branchId, name: 'Space Game', installPath: ctx.readOnly });
  await game.target(v1.build);
  await game.task('Patch');
  await game.resume();
  const [report] = await engine.until((e) => (e.errors.length ? e.errors : undefined), 'the refusal', 30000);
  const dir = path.join(ctx.readOnly, `Space Game - ${branchId}`);
  assert.equal(report.code, 2023, JSON.stringify(report));
  assert.equal(report.context.path, dir);
  assert.deepEqual([report.application_id, report.branch_id], [applicationId, branchId]);
  await engine.until((e) => e.state.paused, 'the engine to pause itself', 10000);
  assert.deepEqual(game.record().state, { type: 'complete' });

  await engine.must({ command: 'Cancel', ...game.ids });
  await game.removed(30000);
  const writable = new Branch(engine, { applicationId, branchId, name: 'Space Game', installPath: ctx.library });
  const record = await install(writable, v1.build);
  assert.equal(record.install_path, path.join(ctx.library, `Space Game - ${branchId}`));
  assertTree(contentOf(record), hashTree(v1.tree), 'install into the writable library');
  assert.equal(engine.errors.length, 1, JSON.stringify(engine.errors));
  await close(k);
  return {};
}

// A configuration that cannot be read: no callback ever (checked after a
// second engine's whole round trip). The second engine in the process logs
// into the first one's file.
export async function unreadableConfigAndSecondEngine(ctx) {
  const Tessaron = loadTessaron(ctx.module);
  fs.mkdirSync(ctx.library, { recursive: true });
  const first = new Engine(Tessaron, engineConfig({ apiEndpoint: 'http://127.0.0.1:9', installPaths: [ctx.library] }));
  await first.until((e) => e.state, 'the first engine\'s state', 10000);

  let calls = 0;
  const broken = new Tessaron(JSON.stringify({ user_id: 'u' }), () => { calls += 1; }, () => { calls += 1; }, () => { calls += 1; });
  broken.command(JSON.stringify({ command: 'Resume' }), () => { calls += 1; });

  const elsewhere = path.join(ctx.library, 'elsewhere');
  fs.mkdirSync(elsewhere);
  const cwd = process.cwd();
  process.chdir(elsewhere);
  const second = new Engine(Tessaron, engineConfig({ apiEndpoint: 'http://127.0.0.1:9', installPaths: [elsewhere] }));
  await second.until((e) => e.state, 'the second engine\'s state', 10000);
  await second.must({ command: 'Pause' });
  process.chdir(cwd);
  assert.equal(calls, 0, 'the object without an engine called back');
  assert.equal(fs.readFileSync(path.join(elsewhere, 'tessaron.log'), 'utf8'), '', 'the second engine logged into a file of its own');
  const log = fs.readFileSync(path.join(cwd, 'tessaron.log'), 'utf8');
  assert.ok(log.includes(`install_path=${JSON.stringify(elsewhere)}`), 'the second engine did not log into the first one\'s file');
  first.destroy();
  second.destroy();
  broken.destroy();
  return {};
}
