// Host paths through the real module: a NUL in any of them is refused before
// the disk is touched, the directory query's probe removes nothing of the
// user's, and install directories are never shared.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { skipReason, useFixture, passes } from './support.mjs';

const shared = useFixture('paths', { before, after });

const scenarios = [
  ['a NUL in a queried path, an install path or the configured install paths is refused', 'nulPathsRefused'],
  ['two games whose names clean alike get directories of their own', 'namesThatCleanAlike'],
  ['a reinstall after an uninstall finds its saves in the same directory', 'reinstallFindsItsSaves'],
];
for (const [title, name] of scenarios) {
  test(title, { skip: skipReason }, async () => {
    await passes(assert, shared, 'paths.mjs', name);
  });
}
