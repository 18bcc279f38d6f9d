// One install over HTTPS inside the node process, with a certificate made by
// openssl for this test. The engine trusts the system's certificates only,
// so the scenario runs in a mount namespace of its own where the test's
// certificate is the only trusted one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import path from 'node:path';
import { skipReason, useFixture, passes } from './support.mjs';

const certificates = '/etc/ssl/certs';
// Replaces the trusted certificates inside a private mount namespace, then
// runs the rest of the command line.
const trustOnly = ['sh', '-c', `mount -t tmpfs tmpfs ${certificates} && cp "$0" ${certificates}/ca-certificates.crt && exec "$@"`];
const namespaceReason = (() => {
  if (skipReason) return skipReason;
  const probe = spawnSync('unshare', ['-rm', ...trustOnly, '/dev/null', 'true'], { encoding: 'utf8', timeout: 10000 });
  return probe.status === 0 ? false : `no private mount namespace to trust a test certificate in: ${probe.stderr || probe.error}`;
})();

const shared = useFixture('https', { before, after }, {
  reason: namespaceReason,
  setup: (root) => execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', path.join(root, 'key.pem'), '-out', path.join(root, 'cert.pem')],
  { stdio: 'ignore' }),
});

test('an install over HTTPS with a test certificate', { skip: namespaceReason }, async () => {
  const certFile = path.join(shared.root, 'cert.pem');
  const result = await passes(assert, shared, 'https.mjs', 'installOverHttps', {
    context: { certFile, keyFile: path.join(shared.root, 'key.pem') },
    prefix: ['unshare', '-rm', ...trustOnly, certFile],
  });
  assert.ok(result.requests > 0);
});
