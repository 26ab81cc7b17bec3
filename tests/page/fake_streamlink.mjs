#!/usr/bin/env node
// streamlink as the page tests' program sees it: every channel is offline,
// except that a channel with an "error" in the data folder's standin.json
// (the program hands its children the data folder in VARNICK_HOME) fails
// its check with that text, as a site's message would, and a channel with
// "live": true there is live: its stream is a small MPEG-TS broadcast that
// FFmpeg makes in real time (a test picture with a tone).
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';

const args = process.argv.slice(2);
if (args[0] === '--version') {
  console.log('streamlink 0.0.0-page-test');
  process.exit(0);
}
if (args.some((a) => a.startsWith('--can-handle-url='))) process.exit(0);

let standin = {};
try {
  standin = JSON.parse(fs.readFileSync(path.join(process.env.VARNICK_HOME || '', 'standin.json'), 'utf8'));
} catch { /* no standin.json: offline */ }
// The channel of a link: its entry in standin.json.
const channelOf = (url) => Object.entries(standin.channels || {})
  .find(([name]) => url.toLowerCase().endsWith(`/${name.toLowerCase()}`))?.[1] || {};

const stdout = args.indexOf('--stdout');
if (stdout >= 0) {
  // --stdout -- URL QUALITY: the broadcast, until the program ends it.
  const url = args[args.length - 2] || '';
  if (channelOf(url).live !== true) process.exit(1);
  const ffmpeg = spawn('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-re',
    '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440',
    '-t', '900', '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '50', '-pix_fmt', 'yuv420p',
    '-c:a', 'aac', '-b:a', '64k', '-f', 'mpegts', 'pipe:1'], { stdio: ['ignore', 'inherit', 'inherit'] });
  const end = () => { ffmpeg.kill('SIGKILL'); process.exit(0); };
  process.on('SIGTERM', end);
  process.on('SIGINT', end);
  ffmpeg.on('exit', (code) => process.exit(code ?? 1));
} else {
  // --json -- URL: the streams of a live channel, or why there are none.
  const url = args[args.length - 1] || '';
  const channel = channelOf(url);
  if (channel.live === true) {
    console.log(JSON.stringify({ streams: { '360p': {}, best: {} }, metadata: { title: channel.title || 'Live now' } }));
    process.exit(0);
  }
  console.log(JSON.stringify({ error: channel.error || `No playable streams found on this URL: ${url}` }));
  process.exit(1);
}
