// Content servers that send every request elsewhere, keep refusing a chunk,
// or go away, through the host class: an install must either complete or end
// with an error report the host can act on, never stall without one.
import assert from 'node:assert/strict';
import {
  open, close, install, contentOf, assertTree, assertNoErrors, blockPath, hashTree, uniqueChunk, applicationId, sleep,
} from './kit.mjs';
import { FakeStore } from '../../../../../scripts/demo/store.mjs';

const blocks = `/apps/${applicationId}/blocks/*`;

// The report "no chunk arrived" names: code 2058, the last status, the
// chunk's URL without its signature.
function reportedRefusal(status, url, detail = '') {
  return `Max request retries exceeded. last_error=Some(BadResponse { status_code: ${status}, text: ` +
    `"no chunk arrived for 30 s while chunks kept failing${detail}", url: "${url}" })`;
}

// Resolves with the time of the first request the store saw for `path`.
async function firstRequest(store, path, ms = 30000) {
  const deadline = Date.now() + ms;
  while ((await store.count('GET', path)) === 0) {
    if (Date.now() > deadline) throw new Error(`nothing asked for ${path}`);
    await sleep(20);
  }
  return Date.now();
}

// Sends the first build's patch and waits for the error report, at most a
// bound's worth past the 30 s (one backoff of 10 s, one transfer, the start).
async function installUntilReported({ engine, game }, build) {
  await game.target(build);
  await game.task('Patch');
  await game.resume();
  await engine.until((e) => e.errors.length > 0, 'the error report', 75000);
  return engine.errors[0];
}

// The content endpoint is a second server that answers every request,
// manifests and blocks alike, 302 to the same path on the store: the install
// completes byte-identical, and every block went through the redirect.
export async function everyRequestRedirected(ctx) {
  const { v1 } = ctx.fixture;
  const redirector = await FakeStore.start(ctx.fixture.out, { maxSeconds: 300 });
  const k = await open(ctx, { contentEndpoint: redirector.url });
  try {
    await redirector.fault({ method: 'GET', path: '/apps/*', times: null, action: 'redirect', location: k.store.url });
    const record = await install(k.game, v1.build);
    assertTree(contentOf(record), hashTree(v1.tree), 'install through a redirecting content server');
    assertNoErrors(k.engine);
    const redirected = await redirector.count('GET', blocks);
    const served = await k.store.count('GET', blocks);
    assert.ok(served > 0, 'no block reached the store');
    assert.equal(redirected, served, 'a block request went around the redirect');
    return { blocks: served, manifests: await redirector.count('GET', `/apps/${applicationId}/builds/*`) };
  } finally {
    await close(k);
    await redirector.stop();
  }
}

// One block is answered ctx.status every time: the host gets 2058 naming
// the status and the block's URL without its query; once the store serves the
// block again, "Resume" completes the install.
export async function refusedChunkThenResume(ctx) {
  const { v1 } = ctx.fixture;
  const k = await open(ctx);
  const { engine, game, store } = k;
  const { hash } = uniqueChunk(v1.build.manifest_files);
  await store.fault({ method: 'GET', path: blockPath(hash), times: null, action: 'status', status: ctx.status });
  const reported = installUntilReported(k, v1.build);
  const firstRefusal = await firstRequest(store, blockPath(hash));
  const error = await reported;
  const seconds = (Date.now() - firstRefusal) / 1000;
  assert.equal(error.code, 2058, JSON.stringify(error));
  assert.equal(error.context.description, reportedRefusal(ctx.status, `${store.url}${blockPath(hash)}`));
  assert.equal(engine.errors.length, 1, JSON.stringify(engine.errors));
  const asked = await store.count('GET', blockPath(hash));

  await store.command('CLEAR_FAULTS');
  await game.resume();
  const record = await game.installed(v1.build.build_id, 60000);
  assertTree(contentOf(record), hashTree(v1.tree), `install resumed after the ${ctx.status}s`);
  await close(k);
  return { seconds, asked };
}

// The content server goes away during the transfer (the store's API stays):
// every block request then finds no server, and the host gets 2058 naming
// libcurl's failure, status 0 (no answer), and the block's URL.
export async function contentServerGone(ctx) {
  const { v1 } = ctx.fixture;
  const content = await FakeStore.start(ctx.fixture.out, { maxSeconds: 300 });
  const k = await open(ctx, { contentEndpoint: content.url });
  try {
    // Held back until the transfer has begun, then the server is gone.
    await content.fault({ method: 'GET', path: blocks, times: null, action: 'status', status: 503 });
    const reported = installUntilReported(k, v1.build);
    const firstFailure = await firstRequest(content, blocks);
    await content.stop();
    const error = await reported;
    const seconds = (Date.now() - firstFailure) / 1000;
    assert.equal(error.code, 2058, JSON.stringify(error));
    const match = /^Max request retries exceeded\. last_error=Some\(BadResponse \{ status_code: 0, text: "no chunk arrived for 30 s while chunks kept failing: Couldn\\'t connect to server: [^"]*", url: "([^"]*)" \}\)$/
      .exec(error.context.description);
    assert.ok(match, error.context.description);
    assert.match(match[1], new RegExp(`^${content.url}/apps/${applicationId}/blocks/[0-9A-F]{32}$`));
    return { seconds };
  } finally {
    await close(k);
    await content.stop();
  }
}
