// The host killed with SIGKILL in the middle of an uninstall of a build of
// thousands of small files, then started again: the record is not complete,
// and Uninstall again finishes the removal and keeps the user's save.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { skipReason, runScenario, realModule, testbuildProgram, describe } from './support.mjs';
import { FakeStore, testbuild, applicationId, branchId } from '../../../../scripts/demo/store.mjs';
import { savePath } from './scenarios/uninstall_kill.mjs';

const kFiles = 6000;
const shared = {};

// File `i` of the build: small, each with bytes of its own, forty to a
// directory.
const filePath = (i) => path.join(`d${String(i % 40).padStart(2, '0')}`, `f${String(i).padStart(5, '0')}.bin`);

before(() => {
  if (skipReason) return;
  shared.root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaron-e2e-uninstall-kill-'));
  const tree = path.join(shared.root, 'tree');
  shared.files = [];
  for (let i = 0; i < kFiles; i += 1) {
    const p = filePath(i);
    fs.mkdirSync(path.join(tree, path.dirname(p)), { recursive: true });
    fs.writeFileSync(path.join(tree, p), `file ${i} of the build\n`.repeat(4));
    shared.files.push(p);
  }
  // The uninstaller removes the files in the manifest's order, by path.
  shared.files.sort();
  shared.out = path.join(shared.root, 'out');
  const build = testbuild(testbuildProgram, ['publish', tree, shared.out, '--release', '1', '--no-user-data', '--threads', '2']);
  build.manifest_ids = build.manifests.map((m) => m.id);
  shared.game = { applicationId, branchId, name: 'Many Files', build };
});
after(() => shared.root && fs.rmSync(shared.root, { recursive: true, force: true }));

test('a host killed during an uninstall leaves a record that is not complete, and Uninstall again finishes',
  { skip: skipReason }, async (t) => {
    const dir = fs.mkdtempSync(path.join(shared.root, 'killed-'));
    const barrier = path.join(dir, 'barrier');
    fs.mkdirSync(barrier);
    const store = await FakeStore.start(shared.out, { maxSeconds: 600 });
    try {
      const context = { module: realModule, storeUrl: store.url, library: path.join(dir, 'library'), game: shared.game, barrier };
      let content;
      let killed = false;
      const first = await runScenario('uninstall_kill.mjs', 'uninstallUntilKilled', context, {
        cwd: dir,
        timeoutMs: 240000,
        onLine: (line, child) => {
          if (!line.startsWith('INSTALLED ') || content) return;
          content = path.join(line.slice('INSTALLED '.length), 'content');
          // The uninstall removes the build's files in order: once the
          // 1,500th is gone, a quarter of the build is, and the host dies at
          // once, in the middle of the removal.
          const marker = path.join(content, shared.files[1499]);
          fs.writeFileSync(path.join(barrier, 'uninstall'), '');
          const deadline = Date.now() + 30000;
          while (fs.existsSync(marker) && Date.now() < deadline) { /* watching the removal */ }
          child.kill('SIGKILL');
          killed = true;
        },
      });
      assert.ok(killed, describe(first));
      assert.equal(first.signal, 'SIGKILL', describe(first));

      const left = shared.files.filter((p) => fs.existsSync(path.join(content, p))).length;
      t.diagnostic(`the kill left ${left} of ${kFiles} files`);
      assert.ok(left < kFiles, 'the kill came before the removal began');
      assert.ok(left > 0, 'the kill came after the removal had ended');
      assert.equal(fs.readFileSync(path.join(content, savePath), 'utf8'), 'progress');

      const second = await runScenario('uninstall_kill.mjs', 'uninstallAgainAfterKill', context, { cwd: dir, timeoutMs: 120000 });
      assert.ok(second.result?.ok, describe(second));
      assert.equal(second.status, 0, describe(second));
      const installDir = second.result.installPath;
      assert.equal(shared.files.filter((p) => fs.existsSync(path.join(content, p))).length, 0, 'files of the build are left');
      for (const name of ['application_info.json', 'MANIFEST', 'journal.sqlite']) {
        assert.equal(fs.existsSync(path.join(installDir, name)), false, `${name} is left`);
      }
      assert.equal(fs.readFileSync(path.join(content, savePath), 'utf8'), 'progress', 'the save is gone');
    } finally {
      await store.stop();
    }
  });
