// The store's side for the demo, the benchmark and the end-to-end tests: test
// builds made with the test-build generator, the scripted store and content
// server (testing/fake_store/fake_store.py) and nginx as a content server,
// each on 127.0.0.1 and stopped with its owner.
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repositoryRoot = path.resolve(here, '..', '..');
export const fakeStoreScript = path.join(repositoryRoot, 'testing', 'fake_store', 'fake_store.py');
// Debian's own python3: the first one on PATH may be another install.
export const python = '/usr/bin/python3';
export const nginxProgram = '/usr/sbin/nginx';

// The ids the generator gives release `n` of its default application.
export const applicationId = '100000000000000001';
export const branchId = '200000000000000001';

// The environment for the tools and servers this process starts: its own,
// without a preloaded sanitizer runtime (meant for the engine's process
// alone, in a sanitizer build of the tests).
export function toolEnvironment() {
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  return env;
}

// Runs the generator; its JSON summary parsed.
export function testbuild(program, args) {
  return JSON.parse(execFileSync(program, args, { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024, env: toolEnvironment() }));
}

// Writes the two versions of the tree of `seed` and `size` under `work`
// (v1, v2) and publishes both into work/out as releases 1 and 2. Returns
// {v1: {tree, build}, v2: {tree, build}, out}; each build is the publish
// summary plus `manifest_ids` and `manifest_files` (the published MANIFEST
// files). `prepare(trees)` may change the trees before they are published.
export function makeBuilds(program, work, { seed = 1, size = '64MiB', threads = 0, chunkSize, prepare } = {}) {
  const out = path.join(work, 'out');
  const trees = { v1: path.join(work, 'v1'), v2: path.join(work, 'v2') };
  const t = ['--threads', String(threads)];
  testbuild(program, ['generate', '--seed', String(seed), '--size', size, '--out', trees.v1, ...t]);
  testbuild(program, ['update', '--seed', String(seed), '--size', size, '--out', trees.v2, ...t]);
  if (prepare) prepare(trees);
  const result = { out };
  for (const [n, name] of [[1, 'v1'], [2, 'v2']]) {
    const chunks = chunkSize ? ['--chunk-size', chunkSize] : [];
    const build = testbuild(program, ['publish', trees[name], out, '--release', String(n), ...chunks, ...t]);
    build.manifest_ids = build.manifests.map((m) => m.id);
    build.manifest_files = build.manifests.map((m) => path.join(out, 'content', ...m.url_path.split('/')));
    result[name] = { tree: trees[name], build };
  }
  return result;
}

// The scripted store: started with `--serve out`; `command(line)` sends one
// control line and resolves with its answer line.
export class FakeStore {
  static async start(out, { contentEndpoint, maxSeconds = 3600 } = {}) {
    const args = ['-I', fakeStoreScript, '--serve', out, '--max-seconds', String(maxSeconds)];
    if (contentEndpoint) args.push('--content-endpoint', contentEndpoint);
    const child = spawn(python, args, { stdio: ['pipe', 'pipe', 'inherit'], env: toolEnvironment() });
    const store = new FakeStore(child);
    const first = await store.nextLine(10000);
    const match = /^PORT (\d+)$/.exec(first);
    if (!match) throw new Error(`fake store: unexpected first line ${JSON.stringify(first)}`);
    store.port = Number(match[1]);
    store.url = `http://127.0.0.1:${store.port}`;
    return store;
  }

  constructor(child) {
    this.child = child;
    this.lines = [];
    this.readers = [];
    createInterface({ input: child.stdout }).on('line', (line) => {
      const reader = this.readers.shift();
      if (reader) reader(line);
      else this.lines.push(line);
    });
    child.on('exit', () => {
      for (const r of this.readers.splice(0)) r(undefined);
    });
  }

  nextLine(ms = 10000) {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('fake store: no answer in time')), ms);
      this.readers.push((line) => {
        clearTimeout(timer);
        if (line === undefined) reject(new Error('fake store: ended'));
        else resolve(line);
      });
    });
  }

  async command(line) {
    this.child.stdin.write(`${line}\n`);
    const answer = await this.nextLine();
    if (answer.startsWith('ERROR')) throw new Error(`fake store: ${line}: ${answer}`);
    return answer;
  }

  fault(fault) {
    return this.command(`FAULT ${JSON.stringify(fault)}`);
  }

  // Body bytes written so far to the answers for `pathPattern` ("/prefix*"
  // for a prefix), and how many of those answers are still being written.
  async sent(pathPattern) {
    const [, bytes, open] = (await this.command(`SENT ${pathPattern}`)).split(' ');
    return { bytes: Number(bytes), open: Number(open) };
  }

  // Requests received for `path` ("/prefix*" for a prefix) with `method`.
  async count(method, pathPattern) {
    const answer = await this.command(`COUNT ${method} ${pathPattern}`);
    return Number(answer.split(' ')[1]);
  }

  // Every recorded request as {method, path, query, headers}, the headers
  // as "name: value" lines.
  async requests() {
    this.child.stdin.write('REQUESTS\n');
    const head = await this.nextLine();
    const n = Number(head.split(' ')[1]);
    const list = [];
    for (let i = 0; i < n; i += 1) {
      const [method, p, query, , headers] = (await this.nextLine()).split('\t').map((f) => decodeURIComponent(f));
      list.push({ method, path: p, query, headers: headers ? headers.split('\n') : [] });
    }
    return list;
  }

  async stop() {
    if (this.child.exitCode !== null) return;
    const ended = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.stdin.end('QUIT\n');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await ended;
    clearTimeout(timer);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function connects(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

const nginxString = (text) => `"${text.replace(/["\\$]/g, (c) => `\\${c}`)}"`;

// nginx serving `root` on a port of its own, in the foreground as a child
// of this process; its configuration and logs live in `dir`.
export class Nginx {
  static async start(root, dir) {
    fs.mkdirSync(dir, { recursive: true });
    for (let attempt = 0; attempt < 5; attempt += 1) {
      const port = await freePort();
      const at = (name) => nginxString(path.join(dir, name));
      const conf = path.join(dir, 'nginx.conf');
      fs.writeFileSync(conf, [
        'daemon off;', 'master_process off;', `pid ${at('nginx.pid')};`, `error_log ${at('error.log')} warn;`,
        'events { worker_connections 1024; }',
        'http {', '  access_log off;', '  sendfile on;', '  tcp_nopush on;', '  keepalive_requests 100000;',
        '  default_type application/octet-stream;',
        ...['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map((t) => `  ${t}_temp_path ${at(t)};`),
        `  server { listen 127.0.0.1:${port}; root ${nginxString(root)}; autoindex off; }`, '}', '',
      ].join('\n'));
      const child = spawn(nginxProgram, ['-e', path.join(dir, 'error.log'), '-p', dir, '-c', conf], { stdio: 'ignore', env: toolEnvironment() });
      const deadline = Date.now() + 5000;
      while (Date.now() < deadline && child.exitCode === null) {
        if (await connects(port)) return Object.assign(new Nginx(), { child, port, url: `http://127.0.0.1:${port}` });
        await new Promise((r) => setTimeout(r, 20));
      }
      child.kill('SIGKILL');
    }
    throw new Error(`nginx did not start: ${fs.readFileSync(path.join(dir, 'error.log'), 'utf8')}`);
  }

  async stop() {
    if (this.child.exitCode !== null) return;
    const ended = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await ended;
    clearTimeout(timer);
  }
}

// The relative paths of everything below `dir` that is not a directory.
export function listFiles(dir) {
  const result = [];
  const walk = (rel) => {
    for (const entry of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
      const r = rel ? `${rel}/${entry.name}` : entry.name;
      if (entry.isDirectory()) walk(r);
      else result.push(r);
    }
  };
  walk('');
  return result;
}

// Every file below `dir` as relative path -> SHA-256 (hex), read through one
// small buffer.
export function hashTree(dir) {
  const buffer = Buffer.allocUnsafe(4 << 20);
  const result = new Map();
  for (const rel of listFiles(dir)) {
    const file = path.join(dir, rel);
    if (!fs.lstatSync(file).isFile()) {
      result.set(rel, 'not a regular file');
      continue;
    }
    const hash = crypto.createHash('sha256');
    const fd = fs.openSync(file, 'r');
    try {
      for (let n; (n = fs.readSync(fd, buffer, 0, buffer.length, null)) > 0;) hash.update(buffer.subarray(0, n));
    } finally {
      fs.closeSync(fd);
    }
    result.set(rel, hash.digest('hex'));
  }
  return result;
}

// A chunk whose bytes occur nowhere else in the build, away from user data:
// {path, offset, size, hash}, from the largest file that has one. A byte
// flipped in it can only be repaired from the content server.
export function uniqueChunk(manifestFiles) {
  const locations = new Map();
  for (const file of manifestFiles) {
    for (const [p, f] of Object.entries(JSON.parse(fs.readFileSync(file, 'utf8')).files)) {
      let offset = 0;
      for (const c of f.chunks) {
        const hash = c.hash.toUpperCase();
        locations.set(hash, [...(locations.get(hash) ?? []), { path: p, offset, size: c.size, hash, fileSize: f.size }]);
        offset += c.size;
      }
    }
  }
  const unique = [...locations.values()].filter((l) => l.length === 1 && !l[0].path.startsWith('config/user/')).map(([l]) => l);
  return unique.sort((a, b) => b.fileSize - a.fileSize || a.offset - b.offset)[0];
}

// Inverts the byte at `at` of `file`.
export function flipByte(file, at) {
  const fd = fs.openSync(file, 'r+');
  try {
    const byte = Buffer.alloc(1);
    fs.readSync(fd, byte, 0, 1, at);
    byte[0] ^= 0xff;
    fs.writeSync(fd, byte, 0, 1, at);
  } finally {
    fs.closeSync(fd);
  }
}

// The differences between two trees' hashes as readable lines (empty when
// they hold the same files with the same bytes).
export function treeDifferences(expected, actual) {
  const lines = [];
  for (const [p, h] of expected) {
    if (!actual.has(p)) lines.push(`missing: ${p}`);
    else if (actual.get(p) !== h) lines.push(`different bytes: ${p}`);
  }
  for (const p of actual.keys()) if (!expected.has(p)) lines.push(`unexpected: ${p}`);
  return lines;
}
