// An install over HTTPS inside the node process: inside node, libcurl's TLS
// and zlib calls bind to node's own copies of those libraries, which only a
// real transfer in a real node process exercises.
//
// The TLS server is a proxy in this same process in front of the store, with
// the test's own certificate; the parent runs this scenario where that
// certificate is the system's only trusted one. Answers are gzip-compressed
// whenever the engine accepts it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import zlib from 'node:zlib';
import { FakeStore } from '../../../../../scripts/demo/store.mjs';
import { open, close, install, contentOf, assertTree, assertNoErrors, hashTree } from './kit.mjs';

function startProxy(key, cert, target) {
  const seen = { requests: 0, gzipped: 0 };
  const server = https.createServer({ key, cert }, (req, res) => {
    seen.requests += 1;
    const upstream = http.request({ host: '127.0.0.1', port: target.port, path: req.url, method: req.method, headers: req.headers },
      (answer) => {
        const headers = { ...answer.headers };
        if (/\bgzip\b/.test(req.headers['accept-encoding'] ?? '') && !headers['content-encoding']) {
          seen.gzipped += 1;
          delete headers['content-length'];
          headers['content-encoding'] = 'gzip';
          res.writeHead(answer.statusCode, headers);
          answer.pipe(zlib.createGzip()).pipe(res);
        } else {
          res.writeHead(answer.statusCode, headers);
          answer.pipe(res);
        }
      });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, url: `https://127.0.0.1:${server.address().port}` })));
}

export async function installOverHttps(ctx) {
  const key = fs.readFileSync(ctx.keyFile);
  const cert = fs.readFileSync(ctx.certFile);
  const target = {};
  const proxy = await startProxy(key, cert, target);
  const store = await FakeStore.start(ctx.fixture.out, { contentEndpoint: proxy.url, maxSeconds: 300 });
  target.port = store.port;
  const k = await open(ctx, { storeUrl: store.url, apiEndpoint: proxy.url });
  const record = await install(k.game, ctx.fixture.v1.build);
  assertTree(contentOf(record), hashTree(ctx.fixture.v1.tree), 'install over HTTPS');
  assertNoErrors(k.engine);
  const blocks = await store.count('GET', '/apps/*');
  assert.ok(blocks > 0);
  assert.ok(proxy.seen.requests >= blocks, `${proxy.seen.requests} requests through TLS, ${blocks} at the store`);
  await close(k);
  await store.stop();
  proxy.server.close();
  return { ...proxy.seen };
}
