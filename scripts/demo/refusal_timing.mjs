// How long the engine takes to report refused signatures and a signer that
// cannot start, measured through the module against the scripted store on
// 127.0.0.1: from "Resume" of a fresh install to the first error report.
//
//   refused-answered  every block answered 403 for good; the store answers
//                     the signature refreshes: 2058
//   refused-held      every block answered 403 for good; the store takes the
//                     refresh's call and never answers it: 2058
//   sign-held         the store takes the call for the signatures the
//                     transfer starts with and never answers it: 2020
//
// Usage: node refusal_timing.mjs --module M --testbuild PROGRAM --work DIR
//                                --scenario NAME [--runs 1]
// Prints one line per run: "SCENARIO RUN: error CODE after S s" (and the
// error's description), then nothing else; exits 1 when a run gets no error
// within 15 minutes.
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { Engine, Branch, loadTessaron, engineConfig } from './engine.mjs';
import { FakeStore, makeBuilds, applicationId, branchId } from './store.mjs';

const { values: opts } = parseArgs({
  options: {
    module: { type: 'string' },
    testbuild: { type: 'string' },
    work: { type: 'string' },
    scenario: { type: 'string' },
    runs: { type: 'string', default: '1' },
  },
});
const scenarios = ['refused-answered', 'refused-held', 'sign-held'];
for (const name of ['module', 'testbuild', 'work', 'scenario']) {
  if (!opts[name]) {
    console.error(`refusal_timing: --${name} is required`);
    process.exit(2);
  }
}
if (!scenarios.includes(opts.scenario)) {
  console.error(`refusal_timing: --scenario is one of ${scenarios.join(', ')}`);
  process.exit(2);
}

const signaturesPath = `/applications/${applicationId}/download-signatures`;

// The store's own answer to the signature call, as a scripted answer.
function signatureAnswer(out, build, store) {
  const file = path.join(out, 'store', 'applications', applicationId, 'download-signatures', build.build_id);
  const text = fs.readFileSync(file, 'utf8').replaceAll('@CONTENT_ENDPOINT@', store.url);
  return { status: 200, headers: [['Content-Type', 'application/json']], body_b64: Buffer.from(text).toString('base64') };
}

async function arrange(store, out, build) {
  const signed = signatureAnswer(out, build, store);
  const script = (answers) => store.command(`SCRIPT ${JSON.stringify({ method: 'POST', path: signaturesPath, answers })}`);
  // The calls for signatures: the manifests', the transfer's start, then
  // each refresh.
  if (opts.scenario === 'sign-held') {
    await script([signed, { action: 'hang' }]);
    return;
  }
  await store.fault({ path: `/apps/${applicationId}/blocks/*`, times: null, action: 'status', status: 403 });
  if (opts.scenario === 'refused-held') await script([signed, signed, { action: 'hang' }]);
}

async function once(Tessaron, out, build, run) {
  const store = await FakeStore.start(out);
  const library = path.join(opts.work, `library-${opts.scenario}-${run}`);
  fs.rmSync(library, { recursive: true, force: true });
  fs.mkdirSync(library, { recursive: true });
  const engine = new Engine(Tessaron, engineConfig({ apiEndpoint: store.url, installPaths: [library] }));
  try {
    await engine.until((e) => e.state, 'the first state');
    await arrange(store, out, build);
    const game = new Branch(engine, { applicationId, branchId, name: 'Timing', installPath: library });
    await game.target(build);
    await game.task('Patch');
    const start = process.hrtime.bigint();
    await game.resume();
    const error = await engine.until((e) => e.errors[0], 'an error report', 15 * 60 * 1000);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    const blocks = await store.count('GET', `/apps/${applicationId}/blocks/*`);
    const signatures = await store.count('POST', signaturesPath);
    console.log(`${opts.scenario} ${run}: error ${error.code ?? JSON.stringify(error)} after ${seconds.toFixed(1)} s ` +
      `(block requests ${blocks}, signature calls ${signatures}): ${error.context?.description ?? ""}`);
  } finally {
    engine.destroy();
    await store.stop();
  }
}

async function main() {
  fs.mkdirSync(opts.work, { recursive: true });
  process.chdir(opts.work);  // the engine writes its log file here
  const builds = makeBuilds(opts.testbuild, opts.work, { size: '4MiB' });
  const Tessaron = loadTessaron(path.resolve(opts.module));
  for (let run = 1; run <= Number(opts.runs); run += 1) await once(Tessaron, builds.out, builds.v1.build, run);
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});
