// Install scripts for a test build: shell scripts added to a tree before it
// is published, and the manifest entry that makes launch setup run them.
// Each script appends one line ("<name> <arguments>") to the log file it is
// given, so that a run can be checked from outside.
import fs from 'node:fs';
import path from 'node:path';

export const scriptNames = ['prepare', 'register'];

// Writes setup/<name>.sh for every script name into `tree`.
export function addScripts(tree) {
  fs.mkdirSync(path.join(tree, 'setup'), { recursive: true });
  for (const name of scriptNames) {
    fs.writeFileSync(path.join(tree, 'setup', `${name}.sh`), `#!/bin/sh\necho "${name} $*" >> "$1"\n`, { mode: 0o755 });
  }
}

// The "post_install_scripts" member for the platform "win64": every script
// in order with the log file as its first argument, exit code 0 required,
// and no completion keys (so they run at every launch setup).
export function scriptsMember(logFile) {
  const scripts = scriptNames.map((name) => ({
    executable: `setup/${name}.sh`,
    arguments: [logFile, 'with space'],
    completion_conditions: { registry_keys: [] },
    name,
    exit_codes: [0],
    requires_admin: false,
    exit_code: null,
  }));
  return `"post_install_scripts":${JSON.stringify({ win64: scripts })}`;
}

// Puts the scripts into a published MANIFEST (compact JSON whose
// "post_install_scripts" is empty). The text is edited in place rather than
// parsed and written again: the nanosecond times in it are beyond the
// precision of a JavaScript number.
export function addScriptsToManifest(manifestFile, logFile) {
  const text = fs.readFileSync(manifestFile, 'utf8');
  const empty = '"post_install_scripts":{}';
  if (text.split(empty).length !== 2) throw new Error(`${manifestFile}: no single empty "post_install_scripts"`);
  fs.writeFileSync(manifestFile, text.replace(empty, scriptsMember(logFile)));
}
