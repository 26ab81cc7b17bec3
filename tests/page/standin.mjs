#!/usr/bin/env node
// A stand-in for Lumaret's local HTTP API, for the page tests: it serves the
// page folder and answers the page's routes from memory, with the program's
// answer and error shapes. It takes the program's command line
//   standin.mjs --headless --data DIR [--port N]
// loads DIR/settings.json and DIR/clips/*/meta.json as the program does,
// serves the clip files under /media, and logs "UI at <url>" on stderr.
//
// What the program would learn from the sites (a channel's status, title,
// chat, preview picture) comes from DIR/standin.json, which only the
// stand-in reads:
//   {"channels": {"<name>": {<state entry keys>, "frame": "<jpg path>"}}}
// Tests change it while running through the /__standin/ routes, which the
// real program does not have.
//
// It keeps what the cases and screenshots that need it use (the states only
// it can show, and the page's start); what the program shows for itself
// (downloads, deleting a clip, switching or removing a channel) is tested
// against the program only.

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { RenderWorker, addEditRoute, BUSY } from './standin_render.mjs';
import { addScanRoutes } from './standin_scans.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const UI_DIR = path.resolve(HERE, '../../varnick/ui');

// The program's settings table (key, type, default, range), read from the
// file the program is built with: the JSON list between its two markers.
const SETTING_KEYS = (() => {
  const text = fs.readFileSync(path.resolve(HERE, '../../varnick/config/setting_keys.inc'), 'utf8');
  return JSON.parse(text.slice(text.indexOf('R"json(') + 7, text.lastIndexOf(')json"')));
})().filter((k) => !k.credential);
const DEFAULTS = Object.fromEntries(SETTING_KEYS.map((k) => [k.key, k.default]));
const keysOf = (type) => new Set(SETTING_KEYS.filter((k) => k.type === type).map((k) => k.key));
const INT_KEYS = keysOf('integer');
const REAL_KEYS = keysOf('real');
const BOOL_KEYS = keysOf('boolean');
const TEXT_KEYS = keysOf('text');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.png': 'image/png', '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg', '.json': 'application/json', '.mp4': 'video/mp4', '.ico': 'image/vnd.microsoft.icon',
  '.woff2': 'font/woff2', '.txt': 'text/plain; charset=utf-8',
};

function parseArgs(argv) {
  const out = { headless: false, port: 47615, data: '' };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const [name, inline] = a.includes('=') ? a.split(/=(.*)/s) : [a, undefined];
    const value = () => (inline !== undefined ? inline : argv[++i]);
    if (name === '--headless') out.headless = true;
    else if (name === '--port') out.port = Number(value());
    else if (name === '--data') out.data = value();
    else { process.stderr.write(`standin: unknown option ${a}\n`); process.exit(2); }
  }
  if (!out.data) { process.stderr.write('standin: --data is required\n'); process.exit(2); }
  return out;
}

const args = parseArgs(process.argv.slice(2));
const DATA = path.resolve(args.data);
const CLIP_DIR = path.join(DATA, 'clips');
fs.mkdirSync(CLIP_DIR, { recursive: true });

// ---- stored data ----

const settings = { ...DEFAULTS };
try {
  const file = JSON.parse(fs.readFileSync(path.join(DATA, 'settings.json'), 'utf8'));
  if (file && typeof file === 'object' && !Array.isArray(file)) Object.assign(settings, file);
} catch { /* defaults */ }

function saveSettings() {
  const tmp = path.join(DATA, 'settings.tmp');
  fs.writeFileSync(tmp, JSON.stringify(settings, null, 2));
  fs.renameSync(tmp, path.join(DATA, 'settings.json'));
}

const ID_RE = /^\d{8}-\d{6}-[0-9a-f]{4}$/;
const clips = new Map();
for (const entry of fs.readdirSync(CLIP_DIR, { withFileTypes: true })) {
  if (!entry.isDirectory()) continue;
  try {
    const rec = JSON.parse(fs.readFileSync(path.join(CLIP_DIR, entry.name, 'meta.json'), 'utf8'));
    if (!rec || typeof rec.id !== 'string' || !ID_RE.test(rec.id)) continue;
    if (BUSY.includes(rec.status) && !rec.standin_keep_status) {
      rec.status = 'failed';
      rec.error = 'App was closed while this clip was being made';
    }
    delete rec.standin_keep_status;
    clips.set(rec.id, rec);
  } catch { /* skipped, as the program does */ }
}

function saveClip(rec) {
  const dir = path.join(CLIP_DIR, rec.id);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'meta.json.tmp'), JSON.stringify(rec, null, 2));
  fs.renameSync(path.join(dir, 'meta.json.tmp'), path.join(dir, 'meta.json'));
}

let runtime = { channels: {} };
try { runtime = JSON.parse(fs.readFileSync(path.join(DATA, 'standin.json'), 'utf8')); } catch { /* none */ }
runtime.channels = runtime.channels || {};
let queue = Number(runtime.queue) || 0;

const calls = [];   // what the page asked for, for the tests

// Channel runtimes of the enabled channels, in the order they were started.
const running = new Map();
function spawn(record) {
  const info = runtime.channels[record.name] || {};
  running.set(record.name, {
    status: 'starting', error: '', recording_seconds: 0, last_check: 0, title: '', has_frame: false,
    chat_connected: false, chat_rate: 0, startedAt: Date.now(), ...info,
  });
}
const isEnabled = (r) => r.enabled === undefined || (r.enabled !== false && r.enabled !== null && r.enabled !== 0 && r.enabled !== '');
for (const r of settings.channels) if (isEnabled(r) && !running.has(r.name)) spawn(r);

function entry(record, rt) {
  // A watcher's first check ends a moment after it starts.
  if (rt.status === 'starting' && !runtime.channels[record.name] && Date.now() - rt.startedAt > 800) {
    rt.status = 'offline';
    rt.last_check = rt.startedAt / 1000 + 0.5;
  }
  let rec = rt.recording_seconds;
  if (rt.status === 'recording' && rt.recordingSince) rec = Math.floor((Date.now() / 1000) - rt.recordingSince);
  return {
    name: record.name, url: record.url, platform: record.platform, enabled: record.enabled === undefined ? true : record.enabled,
    status: rt.status, error: rt.error, recording_seconds: rec, last_check: rt.last_check, title: rt.title,
    has_frame: Boolean(rt.status === 'recording' && rt.frame && fs.existsSync(rt.frame)),
    chat_connected: rt.chat_connected, chat_rate: rt.status === 'recording' ? rt.chat_rate : 0,
  };
}

function state() {
  const list = [];
  for (const [name, rt] of running) {
    const record = settings.channels.find((r) => r.name === name);
    if (record) list.push(entry(record, rt));
  }
  for (const r of settings.channels) {
    if (isEnabled(r)) continue;
    list.push({ name: r.name, url: r.url, platform: r.platform, enabled: false, status: 'paused', error: '',
      recording_seconds: 0, chat_connected: false, chat_rate: 0, last_check: 0 });
  }
  return { channels: list, queue: queue + worker.waiting(), scanning: scans.scanning(), app: { name: 'Lumaret', version: '0.1.0' } };
}

class InputError extends Error {}

function detectPlatform(url) {
  let t = String(url).trim();
  if (!t.startsWith('http://') && !t.startsWith('https://')) t = `https://${t}`;
  let m = t.match(/^https?:\/\/(?:www\.|m\.)?twitch\.tv\/([A-Za-z0-9_]+)/);
  if (m) return ['twitch', m[1].toLowerCase(), `https://www.twitch.tv/${m[1].toLowerCase()}`];
  m = t.match(/^https?:\/\/(?:www\.)?kick\.com\/([A-Za-z0-9_-]+)/);
  if (m) return ['kick', m[1].toLowerCase(), `https://kick.com/${m[1].toLowerCase()}`];
  m = t.match(/^https?:\/\/(?:www\.|m\.)?youtube\.com\/(@[A-Za-z0-9_.-]+)/);
  if (m) return ['youtube', m[1], `https://www.youtube.com/${m[1]}/live`];
  m = t.match(/^https?:\/\/(?:www\.|m\.)?youtube\.com\/(?:channel|c)\/([A-Za-z0-9_-]+)/);
  if (m) return ['youtube', m[1], `https://www.youtube.com/channel/${m[1]}/live`];
  throw new InputError('Paste a Twitch, Kick or YouTube channel link');
}

function newClipId() {
  const d = new Date();
  const p = (n, w = 2) => String(n).padStart(w, '0');
  for (;;) {
    const id = `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}-${crypto.randomBytes(2).toString('hex')}`;
    if (!clips.has(id)) return id;
  }
}

// The program's refusal of whole numbers it cannot work with: [least, greatest].
const RANGES = Object.fromEntries(SETTING_KEYS.filter((k) => 'least' in k).map((k) => [k.key, [k.least, k.most]]));

function inRange(key, n) {
  const [lo, hi] = RANGES[key] || [];
  if ((lo === undefined || n >= lo) && (hi === undefined || n <= hi)) return n;
  const what = hi === undefined ? `of at least ${lo}` : `from ${lo} to ${hi}`;
  throw new InputError(`Setting "${key}" must be a whole number ${what}, not ${n}`);
}

function convert(key, value) {
  if (INT_KEYS.has(key)) {
    if (typeof value === 'number') return inRange(key, Math.trunc(value));
    if (typeof value === 'boolean') return inRange(key, value ? 1 : 0);
    if (typeof value === 'string' && /^\s*[+-]?\d+\s*$/.test(value)) return inRange(key, parseInt(value, 10));
    throw new InputError(`${key}: ${JSON.stringify(value)} is not a whole number`);
  }
  if (REAL_KEYS.has(key)) {
    if (typeof value === 'number') return value;
    if (typeof value === 'boolean') return value ? 1 : 0;
    if (typeof value === 'string' && value.trim() !== '' && Number.isFinite(Number(value))) return Number(value);
    throw new InputError(`${key}: ${JSON.stringify(value)} is not a number`);
  }
  if (BOOL_KEYS.has(key)) {
    if (typeof value === 'string') return value.toLowerCase() === 'true';
    if (Array.isArray(value)) return value.length > 0;
    if (value && typeof value === 'object') return Object.keys(value).length > 0;
    return Boolean(value);
  }
  if (TEXT_KEYS.has(key)) return typeof value === 'string' ? value : JSON.stringify(value);
  if (key === 'layout_presets') {
    if (value && typeof value === 'object' && !Array.isArray(value)) return JSON.parse(JSON.stringify(value));
    throw new InputError('layout_presets: must be a table of channel names to presets');
  }
  return undefined;
}

function publicSettings() {
  const out = {};
  for (const [k, v] of Object.entries(settings)) if (k !== 'channels') out[k] = v;
  return out;
}

// ---- HTTP ----

class HttpError extends Error {
  constructor(status, body, headers = {}) { super(String(status)); this.status = status; this.body = body; this.headers = headers; }
}
const notFound = () => new HttpError(404, { detail: 'Not Found' });

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

// The page sends well-formed bodies; the program's own checks of a request's
// shape are tested against the program.
async function jsonBody(req) {
  return JSON.parse((await readBody(req)).toString('utf8'));
}

function requireObject(body) {
  if (!body || typeof body !== 'object' || Array.isArray(body)) {
    throw new HttpError(422, { detail: [{ type: 'model_attributes_type', loc: ['body'], msg: 'Input should be a valid dictionary or object to extract fields from', input: body }] });
  }
}

function send(res, status, body, headers = {}) {
  const data = Buffer.from(JSON.stringify(body));
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': data.length, ...headers });
  res.end(data);
}

function serveFile(req, res, file, extra = {}) {
  const st = fs.statSync(file);
  const type = TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream';
  const etag = `"${st.size.toString(16)}-${Math.floor(st.mtimeMs).toString(16)}"`;
  const headers = { 'Content-Type': type, 'Accept-Ranges': 'bytes', ETag: etag, 'Last-Modified': st.mtime.toUTCString(), ...extra };
  if (req.headers['if-none-match'] === etag) { res.writeHead(304, headers); res.end(); return; }
  const range = req.headers.range && /^bytes=(\d*)-(\d*)$/.exec(req.headers.range);
  if (range) {
    let start = range[1] === '' ? st.size - Number(range[2]) : Number(range[1]);
    let end = range[1] === '' || range[2] === '' ? st.size - 1 : Math.min(Number(range[2]), st.size - 1);
    if (start < 0) start = 0;
    if (start >= st.size || start > end) {
      res.writeHead(416, { 'Content-Range': `bytes */${st.size}`, ...extra });
      res.end();
      return;
    }
    res.writeHead(206, { ...headers, 'Content-Range': `bytes ${start}-${end}/${st.size}`, 'Content-Length': end - start + 1 });
    if (req.method === 'HEAD') { res.end(); return; }
    fs.createReadStream(file, { start, end }).pipe(res);
    return;
  }
  res.writeHead(200, { ...headers, 'Content-Length': st.size });
  if (req.method === 'HEAD') { res.end(); return; }
  fs.createReadStream(file).pipe(res);
}

// A path inside `root` from URL segments, or null when it would lead out.
function inside(root, segments) {
  if (segments.some((s) => s === '' || s === '.' || s === '..' || s.includes('\0') || s.includes('/') || s.includes('\\'))) return null;
  const p = path.join(root, ...segments);
  return p.startsWith(root + path.sep) ? p : null;
}

const routes = [];
const route = (method, pattern, handler) => {
  const names = [];
  const re = new RegExp(`^${pattern.replace(/\{(\w+)\}/g, (_, n) => { names.push(n); return '([^/]+)'; })}$`);
  routes.push({ method, re, names, handler });
};

route('GET', '/api/state', () => state());
route('POST', '/api/channels', async (req) => {
  const { url } = await jsonBody(req);
  const [platform, name, canonical] = detectPlatform(url);
  if (settings.channels.some((r) => r.name === name)) throw new InputError('That channel is already in your list');
  const record = { url: canonical, name, platform, enabled: true };
  settings.channels = [...settings.channels, record];
  saveSettings();
  spawn(record);
  return record;
});
route('POST', '/api/channels/{name}/clip', (req, p) => {
  const rt = running.get(p.name);
  if (!rt || rt.status !== 'recording') throw new InputError('That channel is not recording right now');
  const now = Date.now() / 1000;
  const rec = {
    id: newClipId(), channel: p.name, created: now, moment_time: now - 4, score: 0, source: 'manual',
    detail: 'clipped by you', words: [], status: 'waiting', error: '', in: 8, out: null, layout: null,
    crop_box: null, face_box: null, game_box: null, split_ratio: 0.4, title: '', remove_silence: null,
    favorite: false, duration: 0, origin: { kind: 'live', t: now - 4 },
  };
  clips.set(rec.id, rec);
  saveClip(rec);
  return { ok: true };
});
route('GET', '/api/channels/{name}/frame', (req, p, res) => {
  const rt = running.get(p.name);
  if (!rt || rt.status !== 'recording' || !rt.frame || !fs.existsSync(rt.frame)) throw notFound();
  serveFile(req, res, rt.frame);
  return undefined;
});
// The render worker, the clip edit and the scanning side (standin_render.mjs,
// standin_scans.mjs). "render_step_ms" in standin.json: how long the worker
// holds each status (default 400).
const worker = new RenderWorker({
  clips, saveClip, settings, clipDir: (id) => path.join(CLIP_DIR, id), stepMs: () => Number(runtime.render_step_ms ?? 400),
});
const scans = addScanRoutes({
  route, DATA, settings, clips, saveClip, newClipId, runtime, worker, jsonBody, HttpError, InputError,
});
route('GET', '/api/clips', () => [...clips.values()].map((c) => ({ ...c }))
  .sort((a, b) => (Number(b.created) || 0) - (Number(a.created) || 0)));
addEditRoute({ route, clips, saveClip, settings, saveSettings, clipDir: (id) => path.join(CLIP_DIR, id), worker, jsonBody, HttpError });
route('GET', '/api/settings', () => publicSettings());
route('PUT', '/api/settings', async (req) => {
  const body = await jsonBody(req);
  requireObject(body);
  const converted = [];
  for (const [k, v] of Object.entries(body)) {
    if (k === 'channels' || !(k in DEFAULTS)) continue;
    converted.push([k, convert(k, v)]);
  }
  for (const [k, v] of converted) settings[k] = v;
  saveSettings();
  return publicSettings();
});

// Test controls: change what the stand-in reports, and read what the page did.
route('POST', '/__standin/clips/{cid}', async (req, p) => {
  const patch = await jsonBody(req);
  const clip = clips.get(p.cid);
  if (!clip) throw notFound();
  Object.assign(clip, patch);
  saveClip(clip);
  return clip;
});
route('POST', '/__standin/channels/{name}', async (req, p) => {
  const patch = await jsonBody(req);
  const rt = running.get(p.name);
  if (!rt) throw notFound();
  Object.assign(rt, patch);
  return { ok: true };
});
route('POST', '/__standin/queue', async (req) => { queue = Number((await jsonBody(req)).queue) || 0; return { ok: true }; });
// Changes keys of what standin.json gave (render_step_ms, vod_info, ...).
route('POST', '/__standin/runtime', async (req) => { Object.assign(runtime, await jsonBody(req)); return { ok: true }; });
route('GET', '/__standin/calls', () => calls);

function checkOrigin(req, port) {
  const hosts = [`127.0.0.1:${port}`, `localhost:${port}`, `[::1]:${port}`];
  if (!hosts.includes(req.headers.host)) return false;
  const origin = req.headers.origin;
  if (origin && origin !== `http://127.0.0.1:${port}` && origin !== `http://localhost:${port}`) return false;
  const unsafe = !['GET', 'HEAD', 'OPTIONS'].includes(req.method);
  return !(unsafe && req.headers['sec-fetch-site'] === 'cross-site');
}

async function handle(req, res, port) {
  const url = new URL(req.url, 'http://x');
  const rawPath = url.pathname;
  const noCache = !rawPath.startsWith('/media');
  const extra = noCache ? { 'Cache-Control': 'no-cache' } : {};
  const orig = res.writeHead.bind(res);
  res.writeHead = (status, headers = {}) => orig(status, status === 500 ? headers : { ...headers, ...extra });

  if (!checkOrigin(req, port)) return send(res, 403, { detail: 'Forbidden' });
  calls.push({ method: req.method, path: rawPath });
  if (calls.length > 5000) calls.splice(0, 1000);

  for (const r of routes) {
    if (r.method !== req.method) continue;
    const m = r.re.exec(rawPath);
    if (!m) continue;
    const params = {};
    try {
      r.names.forEach((n, i) => { params[n] = decodeURIComponent(m[i + 1]); });
    } catch { return send(res, 404, { detail: 'Not Found' }); }
    if (Object.values(params).some((v) => v.includes('/') || v.includes('\0'))) return send(res, 404, { detail: 'Not Found' });
    try {
      const result = await r.handler(req, params, res);
      if (result !== undefined) send(res, 200, result);
    } catch (err) {
      if (err instanceof HttpError) send(res, err.status, err.body, err.headers);
      else if (err instanceof InputError) send(res, 400, { detail: err.message });
      else {
        process.stderr.write(`standin: ${err.stack}\n`);
        res.writeHead(500, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('Internal Server Error');
      }
    }
    return undefined;
  }

  if (req.method !== 'GET' && req.method !== 'HEAD') {
    return send(res, 405, { detail: 'Method Not Allowed' }, { Allow: 'GET, HEAD' });
  }
  let segments;
  try {
    segments = rawPath.split('/').slice(1).map(decodeURIComponent);
  } catch { return send(res, 404, { detail: 'Not Found' }); }
  if (segments[0] === 'media') {
    const file = inside(CLIP_DIR, segments.slice(1));
    if (!file || !fs.existsSync(file) || !fs.statSync(file).isFile()) return send(res, 404, { detail: 'Not Found' });
    return serveFile(req, res, file);
  }
  const rel = segments.filter((s) => s !== '');
  let file = rel.length ? inside(UI_DIR, rel) : UI_DIR;
  if (!file || !fs.existsSync(file)) return send(res, 404, { detail: 'Not Found' });
  if (fs.statSync(file).isDirectory()) {
    file = path.join(file, 'index.html');
    if (!fs.existsSync(file)) return send(res, 404, { detail: 'Not Found' });
  }
  return serveFile(req, res, file);
}

const server = http.createServer((req, res) => {
  handle(req, res, server.address().port).catch((err) => {
    process.stderr.write(`standin: ${err.stack}\n`);
    if (!res.headersSent) { res.writeHead(500, { 'Content-Type': 'text/plain' }); res.end('Internal Server Error'); }
  });
});
server.keepAliveTimeout = 2000;

function listen(port) {
  server.once('error', (err) => {
    if (port !== 0 && err.code === 'EADDRINUSE') listen(0);
    else { process.stderr.write(`standin: ${err.message}\n`); process.exit(1); }
  });
  server.listen(port, '127.0.0.1', () => {
    const d = new Date();
    const p = (n, w = 2) => String(n).padStart(w, '0');
    const stamp = `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())},${p(d.getMilliseconds(), 3)}`;
    process.stderr.write(`${stamp} root: UI at http://127.0.0.1:${server.address().port}/\n`);
  });
}
listen(args.port);

for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));
// Started by a test run through a pipe: when the run ends, killed or not,
// the pipe closes and the stand-in goes with it.
if (!process.stdin.isTTY) {
  process.stdin.on('end', () => process.exit(0));
  process.stdin.on('error', () => process.exit(0));
  process.stdin.resume();
}
