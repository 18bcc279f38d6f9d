// Symbolic links planted in an install directory, through the real module.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { skipReason, useFixture, passes, testbuildProgram } from './support.mjs';
import { publishEnginePlaceBuilds } from './scenarios/links.mjs';

// The builds of the tests of links into the engine's own places.
const enginePlaces = {};
const shared = useFixture('links', { before, after }, {
  setup: (root) => {
    enginePlaces.fixture = publishEnginePlaceBuilds(testbuildProgram, path.join(root, 'engine-places'));
  },
});

test('a link planted in "downloading" during a pause is removed, never written through', { skip: skipReason }, async (t) => {
  const result = await passes(assert, shared, 'links.mjs', 'linkPlantedInDownloadingWhilePaused');
  t.diagnostic(`linked ${result.victim} (${result.length} bytes)`);
});

test('an update removes nothing behind a link the user made in "content"', { skip: skipReason }, async (t) => {
  const result = await passes(assert, shared, 'links.mjs', 'linkedFolderKeptByAnUpdate');
  t.diagnostic(`kept ${result.files} files behind the linked ${result.folder}`);
});

for (const [way, command] of [['downloading', 'Patch'], ['install dir', 'Patch'], ['install dir', 'Repair']]) {
  test(`a ${command} through a link in "content" into the engine's own places (${way}) is refused with 2084 before ` +
    'anything changes, and completes once the link is gone', { skip: skipReason }, async () => {
    await passes(assert, shared, 'links.mjs', 'linkIntoTheEnginesPlaces',
      { context: { fixture: enginePlaces.fixture, way, command } });
  });
}
