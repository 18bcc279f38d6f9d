// The real engine through the binding: the first state, an immediate
// answer and a directory query. The working directory (where the engine's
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
  t.destroy();
  finish({ firstState: states[0], pause, directory, errors });
})().catch((e) => finish({ failed: String(e && e.stack) }));
