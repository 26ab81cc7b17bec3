#!/usr/bin/env node
// yt-dlp as the page tests' program sees it: a channel's past broadcasts are
// the "vods" of the data folder's standin.json (the program hands its
// children the data folder in VARNICK_HOME), or fail with its "vods_error"
// as the site's message would. Everything else fails.
import fs from 'node:fs';
import path from 'node:path';

const args = process.argv.slice(2);
if (args[0] === '--version') {
  console.log('0.0.0-page-test');
  process.exit(0);
}
const fail = (text) => {
  console.error(`ERROR: ${text}`);
  process.exit(1);
};
if (!args.includes('--flat-playlist')) fail('not available in the page tests');
const url = args[args.length - 1] || '';
let standin = {};
try {
  standin = JSON.parse(fs.readFileSync(path.join(process.env.VARNICK_HOME || '', 'standin.json'), 'utf8'));
} catch { /* no standin.json: no past broadcasts */ }
for (const [name, channel] of Object.entries(standin.channels || {})) {
  if (!url.toLowerCase().includes(`/${name.toLowerCase()}/`)) continue;
  if (channel.vods_error) fail(channel.vods_error);
  console.log(JSON.stringify({ entries: channel.vods || [] }));
  process.exit(0);
}
console.log(JSON.stringify({ entries: [] }));
