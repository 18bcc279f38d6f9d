// Builds and store answers the engine cannot install, through the real
// module: the host's error report carries the code of what went wrong and a
// message naming the offending file, path or URL, never 9001 "Unknown
// error", and nothing of the patch reaches the disk.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { open, close, applicationId, branchId } from './kit.mjs';

// 4097 bytes in names of at most 255.
function pathOf4097Bytes() {
  let p = '';
  while (p.length < 4097) {
    if (p) p += '/';
    p += 'd'.repeat(Math.min(255, 4097 - p.length));
  }
  return p;
}

// What each case does to the first published manifest of release 1 (plain
// JSON), or to the store's answers, and the report it must give. `files` are
// the manifest's files; `first` is the path of its first file.
const cases = {
  nameOf256Bytes: {
    edit: (files, first) => {
      files[`saves/${'n'.repeat(256)}`] = files[first];
    },
    code: 2072,
    description: () => `File name is too long. name="saves/${'n'.repeat(256)}"`,
  },
  pathOf4097Bytes: {
    edit: (files, first) => {
      files[pathOf4097Bytes()] = files[first];
    },
    code: 2072,
    description: () => `File name is too long. name="${pathOf4097Bytes().slice(0, 300)}..."`,
  },
  fileAndDirectory: {
    edit: (files, first) => {
      files[`${first}/inner.bin`] = files[first];
    },
    code: 2033,
    description: (first) => new RegExp(`^Failed to get manifests\\. cause=file path "${escapeRegExp(first)}" is both a ` +
      `file and the directory of "${escapeRegExp(first)}/inner\\.bin" at line 1 column \\d+$`),
  },
  chunkAboveTheLimit: {
    edit: (files, first) => {
      files[first].chunks[0].size = 64 * 1024 * 1024 + 1;
    },
    code: 2084,
    // The journal may hold the patch's intent; no file is allocated.
    journalAllowed: true,
    description: (first, files) => `Manifest read failed. path=${first} cause=Custom { kind: InvalidData, error: ` +
      `"the file cannot be planned: its chunk at offset 0 declares 67108865 bytes ` +
      `(${files[first].chunks[0].compressed_size} compressed), more than the 67108864 bytes any chunk may have" }`,
  },
  endlessBuildRecord: {
    store: async (store, build) => {
      const answer = { status: 200, action: 'endless', body_b64: Buffer.from(' '.repeat(65536)).toString('base64') };
      await store.command(`SCRIPT ${JSON.stringify({ method: 'GET', path: buildPath(build), answers: [answer] })}`);
    },
    code: 2070,
    description: (first, files, store, build) => 'Bad Response. status_code=200 text=the body is larger than the ' +
      `limit of 67108864 bytes url=${store.url}${buildPath(build)}`,
  },
};

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function buildPath(build) {
  return `/applications/${applicationId}/branches/${branchId}/builds/${build.build_id}`;
}

// Installs release 1 from a copy of the published builds changed as
// `ctx.case` says, and checks the one error report the engine gives.
export async function refusedInstall(ctx) {
  const spec = cases[ctx.case];
  const { v1 } = ctx.fixture;
  const out = path.join(path.dirname(ctx.library), 'published');
  fs.cpSync(ctx.fixture.out, out, { recursive: true });
  const manifestFile = path.join(out, path.relative(ctx.fixture.out, v1.build.manifest_files[0]));
  const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
  const first = Object.keys(manifest.files).sort()[0];
  const files = structuredClone(manifest.files);
  if (spec.edit) {
    spec.edit(manifest.files, first);
    fs.writeFileSync(manifestFile, JSON.stringify(manifest));
  }

  const k = await open({ ...ctx, fixture: { ...ctx.fixture, out } });
  const { engine, game, store } = k;
  if (spec.store) await spec.store(store, v1.build);
  await game.target(v1.build);
  await game.task('Patch');
  await game.resume();
  const report = await engine.until((e) => e.errors[0], 'the error report', 60000);
  const record = game.record();
  await close(k);

  assert.equal(report.code, spec.code, JSON.stringify(report));
  assert.notEqual(report.code, 9001);
  assert.equal(report.application_id, applicationId);
  const expected = spec.description(first, files, store, v1.build);
  if (expected instanceof RegExp) {
    assert.match(report.context.description, expected);
  } else {
    assert.equal(report.context.description, expected);
  }
  assert.equal(record?.build_id ?? null, null, 'the build counts as installed');
  const installDir = record.install_path;
  const left = fs.existsSync(installDir) ? fs.readdirSync(installDir) : [];
  // The record is the host's own, written when the target was set.
  const allowed = ['application_info.json',
    ...(spec.journalAllowed ? ['journal.sqlite', 'journal.sqlite-wal', 'journal.sqlite-shm'] : [])];
  assert.deepEqual(left.filter((name) => !allowed.includes(name)), [], `written into ${installDir}`);
  return { code: report.code, description: report.context.description.slice(0, 200) };
}
