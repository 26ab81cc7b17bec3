#!/usr/bin/env node
// streamlink as the page tests' program sees it: every channel is offline,
// except that a channel with an "error" in the data folder's standin.json
// (the program hands its children the data folder in VARNICK_HOME) fails
// its check with that text, as a site's message would.
import fs from 'node:fs';
import path from 'node:path';

const args = process.argv.slice(2);
if (args[0] === '--version') {
  console.log('streamlink 0.0.0-page-test');
  process.exit(0);
}
if (args.some((a) => a.startsWith('--can-handle-url='))) process.exit(0);
const url = args[args.length - 1] || '';
let error = `No playable streams found on this URL: ${url}`;
try {
  const standin = JSON.parse(fs.readFileSync(path.join(process.env.VARNICK_HOME || '', 'standin.json'), 'utf8'));
  for (const [name, channel] of Object.entries(standin.channels || {})) {
    if (channel.error && url.toLowerCase().endsWith(`/${name.toLowerCase()}`)) error = channel.error;
  }
} catch { /* no standin.json: offline */ }
console.log(JSON.stringify({ error }));
process.exit(1);
