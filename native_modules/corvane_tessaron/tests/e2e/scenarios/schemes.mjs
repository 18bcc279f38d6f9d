// A store whose download signatures name a content server of another scheme
// than http or https (gopher would carry arbitrary bytes to any host and
// port, file would read local files): the patch ends at once with an error
// report that names the endpoint, and nothing is sent there.
import assert from 'node:assert/strict';
import net from 'node:net';
import { open, close } from './kit.mjs';

export async function refusedContentScheme(ctx) {
  let connections = 0;
  const listener = net.createServer((socket) => {
    connections += 1;
    socket.destroy();
  });
  await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
  const endpoint = ctx.scheme === 'file' ? `file://${ctx.library}` : `${ctx.scheme}://127.0.0.1:${listener.address().port}`;
  const k = await open(ctx, { contentEndpoint: endpoint });
  const { engine, game } = k;
  await game.target(ctx.fixture.v1.build);
  await game.task('Patch');
  await game.resume();
  await engine.until((e) => e.errors.length > 0, 'the error report', 20000);
  const [error] = engine.errors;
  // The manifests come first: getting them fails on the refused URL.
  assert.equal(error.code, 2033, JSON.stringify(error));
  assert.equal(error.context.description, `Failed to get manifests. cause=Invalid url. url=${endpoint}`);
  assert.equal(connections, 0, 'a connection reached the listener');
  assert.equal(game.record()?.build_id ?? null, null);
  await close(k);
  await new Promise((resolve) => listener.close(resolve));
  return { code: error.code, description: error.context.description };
}
