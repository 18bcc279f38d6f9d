// The real engine through the binding: the first state, an immediate
// answer, a directory query and a targeted branch in the state. The working directory (where the engine's
// log file lands) is a temporary directory of the test.
'use strict';
const { load, finish, until } = require('./harness.cjs');

const { Tessaron } = load();
const states = [];
const errors = [];
const config = JSON.stringify({
  user_token: '',
  user_id: '',
  api_endpoint: 'http://127.0.0.1:9',
  install_paths: [],
  platform: 'linux',
});
const answer = (t, command) => new Promise((resolve) => t.command(JSON.stringify(command), (...a) => resolve(a)));

(async () => {
  const t = new Tessaron(config, (s) => states.push(JSON.parse(s)), (e) => errors.push(e), () => {});
  await until(() => states.length > 0);
  const pause = await answer(t, { command: 'Pause' });
  const directory = await answer(t, { command: 'QueryDirectory', path: process.cwd() });
  await answer(t, {
    command: 'SetTargetManifest',
    application_id: '100',
    application_name: 'My Game: Deluxe!',
    branch_id: '100',
    build_id: 'build-1',
    manifest_ids: ['m-1'],
    install_path: process.cwd(),
  });
  await until(() => states.some((s) => s.applications['100']));
  const named = states.find((s) => s.applications['100']).applications['100']['100'];
  t.destroy();
  finish({ firstState: states[0], pause, directory, named, errors });
})().catch((e) => finish({ failed: String(e && e.stack) }));
