// Shared by the scenarios: loads the module named by the first argument,
// reports one result line and exits, and gives up after a time limit so that
// a lost callback shows as a failure with what was seen so far.
'use strict';

const modulePath = process.argv[2];
const seen = [];

function load() {
  return require(modulePath);
}

function finish(result) {
  process.stdout.write(`RESULT ${JSON.stringify(result)}\n`);
  process.exit(0);
}

const limit = setTimeout(() => {
  process.stdout.write(`RESULT ${JSON.stringify({ timedOut: true, seen })}\n`);
  process.exit(3);
}, Number(process.env.SCENARIO_LIMIT_MS || 10000));
limit.unref();

// Resolves after `ms` milliseconds of the host's own loop.
function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Resolves when `predicate()` holds, checking every few milliseconds.
async function until(predicate, ms = 5000) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error('condition not reached in time');
    await sleep(2);
  }
}

// The fake engine's process-wide counters, through a command answered at once.
function fakeStats(engine) {
  return new Promise((resolve) => {
    engine.command(JSON.stringify({ command: 'FakeStats' }), (err, result) => resolve(JSON.parse(result)));
  });
}

module.exports = { load, finish, seen, sleep, until, fakeStats };
