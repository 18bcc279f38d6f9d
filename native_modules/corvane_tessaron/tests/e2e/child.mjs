// Runs one scenario in this process: `node child.mjs FILE NAME CONTEXT`
// imports FILE, calls its export NAME with the parsed CONTEXT, prints
// "RESULT <json>" ({ok: true, ...what it returned} or {ok: false, error})
// and exits, since a process that loaded the module never ends by itself.
import { pathToFileURL } from 'node:url';

const [file, name, contextText] = process.argv.slice(2);

async function main() {
  const scenarios = await import(pathToFileURL(file).href);
  if (typeof scenarios[name] !== 'function') throw new Error(`${file} has no scenario ${name}`);
  return scenarios[name](JSON.parse(contextText));
}

main().then(
  (result) => {
    process.stdout.write(`RESULT ${JSON.stringify({ ok: true, ...result })}\n`);
    process.exit(0);
  },
  (error) => {
    process.stdout.write(`RESULT ${JSON.stringify({ ok: false, error: String(error?.stack ?? error) })}\n`);
    process.exit(1);
  },
);
