// Update, repair, cancel, uninstall, launch setup and the end of the engine
// object, through the real module.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { skipReason, useFixture, passes } from './support.mjs';

const shared = useFixture('lifecycle', { before, after });

const scenarios = [
  ['cancel after the first install and after an update, then uninstall', 'cancelAndUninstallAfterUpdate'],
  ['uninstall after the first install', 'uninstallAfterInstall'],
  ['repair after a flipped byte', 'repairFlippedByte'],
  ['launch setup runs the shell scripts of the build', 'launchSetup'],
  ['destroy while idle: no callback after it returns', 'destroyWhileIdle'],
  ['destroy while patching: no callback after it returns', 'destroyWhilePatching'],
  ['destroy from inside a state callback: no callback after it returns', 'destroyFromStateCallback'],
];
for (const [title, name] of scenarios) {
  test(title, { skip: skipReason }, async () => {
    await passes(assert, shared, 'lifecycle.mjs', name);
  });
}
