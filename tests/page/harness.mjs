// The pieces every page test run needs: Debian's Chromium driven by
// playwright-core, and a server to test against.
//
// The server is the stand-in (standin.mjs) unless LUMARET_PAGE_PROGRAM names
// the lumaret executable; either is started as
//   <program> --headless --data <folder> --port 0
// on a data folder that the test prepared, and its "UI at <url>" line gives
// the base URL.
//
// The program runs from a program folder of its own (programFolder): its
// executable linked in, this checkout's page, and bin/ with the stand-in
// streamlink (fake_streamlink.mjs) and yt-dlp (fake_ytdlp.mjs, past
// broadcasts only), where the program looks first; the chat and site
// endpoints point at a closed local port. So no test reaches the sites,
// whatever the build's own bin/ holds.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const CHROMIUM = process.env.LUMARET_CHROMIUM || '/usr/bin/chromium';
export const PROGRAM = process.env.LUMARET_PAGE_PROGRAM || '';
export const STANDIN = !PROGRAM;
// The skip reason of tests that steer the server through the stand-in's controls.
export const STANDIN_ONLY = STANDIN ? false : 'needs the stand-in server';
// A case the stand-in does not serve: the program shows it (the Program runs).
export const PROGRAM_ONLY = STANDIN ? 'tested against the program' : false;
// Outside text that would run script if the page ever set it as markup.
export const XSS = '<img src=x onerror="window.__xss=(window.__xss||0)+1">';

// Ends the run when Chromium, FFmpeg or playwright-core is missing: skipped
// (exit 77) outside CI, failed in CI (CI=true).
export async function requireTools() {
  const unavailable = (what) => {
    if (process.env.CI === 'true') {
      console.error(`page tests: ${what} (scripts/deps installs it)`);
      process.exit(1);
    }
    console.log(`page tests skipped: ${what}`);
    process.exit(77);
  };
  if (!fs.existsSync(CHROMIUM)) unavailable(`${CHROMIUM} is missing`);
  try { execFileSync('ffmpeg', ['-version'], { stdio: 'ignore' }); } catch { unavailable('ffmpeg is missing'); }
  try { await import('playwright-core'); } catch { unavailable('playwright-core is not installed in tests/page'); }
}

// One API request; its JSON answer (null for an empty body). Throws with the
// status and body for an answer other than success.
export async function api(base, method, route, body) {
  const res = await fetch(new URL(route, base), {
    method, headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

const temps = [];
// Waits (up to `ms`) until `ok()` holds, looking every 50 ms; whether it held.
export async function eventually(ok, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await ok()) return true;
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  temps.push(dir);
  return dir;
}
process.on('exit', () => {
  for (const dir of temps) {
    try { fs.rmSync(dir, { recursive: true, force: true }); } catch { /* best effort */ }
  }
});

// A program folder for the program under test (see above); made once.
let folder = null;
function programFolder() {
  if (folder) return folder;
  const dir = tempDir('lumaret-program-');
  const exe = path.join(dir, 'lumaret');
  try { fs.linkSync(PROGRAM, exe); } catch { fs.copyFileSync(PROGRAM, exe); fs.chmodSync(exe, 0o755); }
  fs.cpSync(path.resolve(HERE, '../../varnick/ui'), path.join(dir, 'varnick', 'ui'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'bin'));
  const script = (name, body) => {
    fs.writeFileSync(path.join(dir, 'bin', name), `#!/bin/sh\n${body}\n`);
    fs.chmodSync(path.join(dir, 'bin', name), 0o755);
  };
  script('streamlink', `exec "${process.execPath}" "${path.join(HERE, 'fake_streamlink.mjs')}" "$@"`);
  script('yt-dlp', `exec "${process.execPath}" "${path.join(HERE, 'fake_ytdlp.mjs')}" "$@"`);
  const env = { ...process.env, HOME: tempDir('lumaret-home-'), DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(dir, 'no-bus')}` };
  delete env.VARNICK_HOME;
  delete env.APPDATA;
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  for (const key of ['KICK_API', 'KICK_PUSH', 'TWITCH_CHAT', 'YOUTUBE', 'MODEL_HUB']) env[`LUMARET_ENDPOINT_${key}`] = 'http://127.0.0.1:9';
  folder = { exe, env };
  return folder;
}

// Starts the server on `dataDir`; resolves to {url, stop()}.
export function startServer(dataDir) {
  const [cmd, ...pre] = PROGRAM ? [programFolder().exe] : [process.execPath, path.join(HERE, 'standin.mjs')];
  const child = spawn(cmd, [...pre, '--headless', '--data', dataDir, '--port', '0'], {
    // Its standard input stays open for as long as this process lives.
    stdio: ['pipe', 'ignore', 'pipe'],
    env: PROGRAM ? programFolder().env : process.env,
  });
  let log = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the server printed no "UI at" line in time:\n${log}`));
    }, 30000);
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const m = /UI at (http:\/\/\S+)/.exec(log);
      if (m && timer) {
        clearTimeout(timer);
        resolve({
          url: m[1].replace(/\/?$/, '/'),
          log: () => log,
          stop: () => new Promise((done) => {
            if (child.exitCode !== null) return done();
            child.once('exit', () => done());
            child.kill('SIGINT');
            setTimeout(() => child.kill('SIGKILL'), 5000).unref();
          }),
        });
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the server ended (status ${code}) before it was ready:\n${log}`));
    });
  });
}

export async function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing (Debian package "chromium")`);
  const { chromium } = await import('playwright-core');
  const profile = tempDir('lumaret-chromium-');
  return chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1440, height: 900 },
    acceptDownloads: true,
    downloadsPath: tempDir('lumaret-downloads-'),
  });
}

// Collects what a page reports: console errors and uncaught exceptions.
export function watchPage(page) {
  const seen = { consoleErrors: [], pageErrors: [] };
  page.on('console', (msg) => { if (msg.type() === 'error') seen.consoleErrors.push(msg.text()); });
  page.on('pageerror', (err) => seen.pageErrors.push(String(err && err.stack ? err.stack : err)));
  return seen;
}
