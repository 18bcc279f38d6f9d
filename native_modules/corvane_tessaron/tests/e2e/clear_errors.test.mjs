// Builds and store answers that cannot be installed, through the real
// module: each ends the patch with an error report whose code says what went
// wrong (not 9001 "Unknown error") and whose message names the offending
// file, path or URL, before anything of the patch is written.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { skipReason, useFixture, passes } from './support.mjs';

const shared = useFixture('clear-errors', { before, after });

const cases = [
  ['a file name of 256 bytes is FileNameTooLong naming the path', 'nameOf256Bytes'],
  ['a path of 4097 bytes is FileNameTooLong naming its beginning', 'pathOf4097Bytes'],
  ['a file that another file needs as its directory fails getting the manifest, naming both', 'fileAndDirectory'],
  ['a chunk above the limit is a failed manifest read naming its file', 'chunkAboveTheLimit'],
  ['a build record whose body never ends is a bad response naming its URL', 'endlessBuildRecord'],
];
for (const [title, name] of cases) {
  test(title, { skip: skipReason }, async () => {
    await passes(assert, shared, 'clear_errors.mjs', 'refusedInstall', { context: { case: name } });
  });
}
