#!/usr/bin/env node
// Screenshots of the page at 1440x900 on a made-up but lifelike data folder,
// for looking at the page's design: node tests/page/shots.mjs OUT_DIR
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, startServer, tempDir, watchPage } from './harness.mjs';
import { makeClipMedia, makePicture, clipRecord, writeClip, writeSettings, writeStandin, channel } from './fixture.mjs';

const out = path.resolve(process.argv[2] || 'build/page-shots');
fs.mkdirSync(out, { recursive: true });

const data = tempDir('lumaret-shots-');
const media = tempDir('lumaret-shots-media-');
const now = Date.now() / 1000;

const sources = ['gradients=seed=3:speed=0.02', 'mandelbrot', 'gradients=seed=11:speed=0.02', 'testsrc2',
  'gradients=seed=27:speed=0.02', 'sierpinski', 'colorspectrum', 'gradients=seed=40:speed=0.02'];
const made = sources.map((s, i) => makeClipMedia(path.join(media, `m${i}`), { seconds: 3, source: s, tone: 300 + i * 40 }));

const channels = [
  channel('twitch', 'rivermoth'), channel('youtube', '@QuillHarbor'), channel('kick', 'emberfox'),
  channel('twitch', 'saltmarsh'), { ...channel('twitch', 'nightowl_plays'), enabled: false },
];
writeSettings(data, { channels, min_gap: 45, layout_presets: { rivermoth: { layout: 'split', crop_box: null, face_box: [0.02, 0.05, 0.25, 0.3], game_box: [0.2, 0, 0.6, 1], split_ratio: 0.35 } } });
writeStandin(data, {
  queue: 2,
  channels: {
    rivermoth: { status: 'recording', recordingSince: now - 6130, title: 'Ranked grind to Immortal — road to 500 wins !socials', chat_connected: true, chat_rate: 3.72, last_check: now - 6135, frame: makePicture(path.join(media, 'f1.jpg'), { source: 'mandelbrot' }) },
    '@QuillHarbor': { status: 'recording', recordingSince: now - 1431, title: 'Building a whole castle in one stream (day 3)', chat_connected: true, chat_rate: 0.83, last_check: now - 1440, frame: makePicture(path.join(media, 'f2.jpg'), { source: 'gradients=seed=8' }) },
    emberfox: { status: 'offline', last_check: now - 41, title: '' },
    saltmarsh: { status: 'offline', last_check: now - 12, error: 'Unable to open URL: https://usher.example/api/channel/hls/saltmarsh.m3u8 (503 Server Error: Service Unavailable)' },
  },
});

const clips = [
  { created: now - 40, channel: 'rivermoth', status: 'rendering', title: '', words: ['clutch', 'no way', 'gg'], detail: 'chat x5.1', score: 8.3, standin_keep_status: true },
  { created: now - 95, channel: '@QuillHarbor', status: 'captions', source: 'audio', detail: 'audio +14 dB', score: 7.1, standin_keep_status: true },
  { created: now - 130, channel: 'rivermoth', status: 'waiting', source: 'manual', detail: 'clipped by you', score: 0, standin_keep_status: true },
  { created: now - 420, channel: 'rivermoth', title: '1v4 clutch on the last round', quote: 'there is no way he hits that, no way, oh my god', words: ['clutch', 'insane', 'gg', 'pog'], duration: 37, favorite: true },
  { created: now - 1300, channel: '@QuillHarbor', quote: 'and that is how you build a drawbridge that actually works', source: 'audio', detail: 'audio +11 dB', duration: 41 },
  { created: now - 2400, channel: 'rivermoth', title: 'Chat predicted this', words: ['called it', 'lol'], duration: 29 },
  { created: now - 3900, channel: 'emberfox', status: 'failed', error: 'Recording did not cover this moment', duration: 0, rendered: null },
  { created: now - 5400, channel: 'emberfox', title: 'Speedrun PB by two seconds', quote: 'two seconds! two seconds under!', words: ['pb', 'lets go'], duration: 33 },
  { created: now - 7200, channel: 'saltmarsh', quote: 'wait wait wait look at the minimap', words: ['minimap', 'wait'], duration: 36 },
  { created: now - 9000, channel: 'rivermoth', title: 'The ace nobody saw coming', source: 'manual', detail: 'clipped by you', score: 0, duration: 44 },
  { created: now - 86400 - 300, channel: '@QuillHarbor', title: 'Castle tour', duration: 52, words: [] },
  { created: now - 2 * 86400, channel: 'nightowl_plays', quote: 'okay that was actually terrifying', source: 'audio', detail: 'audio +17 dB', duration: 31 },
];
let m = 0;
for (const c of clips) {
  const rec = clipRecord(c);
  writeClip(data, rec, rec.status === 'ready' ? made[m++ % made.length] : null);
}

const server = await startServer(data);
const browser = await launchBrowser();
const page = browser.pages()[0] || await browser.newPage();
const seen = watchPage(page);
const shot = async (name) => {
  await page.waitForTimeout(400);
  await page.screenshot({ path: path.join(out, `${name}.png`) });
  console.log(path.join(out, `${name}.png`));
};

try {
  await page.goto(server.url);
  await page.waitForSelector('.clip');
  await page.waitForSelector('.channel .preview.has-frame');
  await page.waitForTimeout(800);
  await shot('1-clips');

  await page.click('.clip.is-ready .thumb');
  await page.waitForFunction(() => { const v = document.querySelector('.player-video'); return v && v.currentTime > 0.5; });
  await page.evaluate(() => document.querySelector('.player-video').pause());
  await shot('2-player');
  await page.keyboard.press('Escape');

  await page.click('.clip.is-busy .thumb');
  await page.waitForSelector('dialog.player[open] .stage-placeholder');
  await shot('11-busy-clip');
  await page.keyboard.press('Escape');

  await page.click('a.tab[data-view="settings"]');
  await page.waitForSelector('.settings-form:not([hidden])');
  await page.fill('#setting-min_gap', '30');
  await page.dispatchEvent('#setting-min_gap', 'input');
  await shot('3-settings');
  await page.evaluate(() => document.querySelector('.content').scrollTo(0, 10000));
  await shot('4-settings-end');

  await page.click('a.tab[data-view="clips"]');
  await page.fill('#add-channel-url', 'https://example.com/somebody');
  await page.click('#add-channel button[type="submit"]');
  await page.waitForSelector('#add-channel-error:not([hidden])');
  await page.click('.filter[data-filter="busy"]');
  await shot('5-error-and-filter');

  // The page inside Lumaret's window: the bridge is there, so the title bar
  // controls show.
  const win = await browser.newPage();
  await win.addInitScript(() => {
    const ok = () => Promise.resolve(null);
    window.api = { minimize: ok, toggle_max: ok, close: ok, drag: ok, pick_file: ok };
  });
  await win.goto(server.url);
  await win.waitForSelector('.clip');
  await win.waitForTimeout(800);
  await win.screenshot({ path: path.join(out, '6-in-window.png') });
  console.log(path.join(out, '6-in-window.png'));

  // The smallest window.
  await win.setViewportSize({ width: 1000, height: 640 });
  await win.waitForTimeout(300);
  await win.screenshot({ path: path.join(out, '8-small-window.png') });
  console.log(path.join(out, '8-small-window.png'));
  await win.click('.clip.is-ready .thumb');
  await win.waitForSelector('dialog.player[open] video');
  await win.waitForTimeout(600);
  await win.screenshot({ path: path.join(out, '9-small-player.png') });
  console.log(path.join(out, '9-small-player.png'));
  await win.close();

  const empty = tempDir('lumaret-shots-empty-');
  const server2 = await startServer(empty);
  await page.goto(server2.url);
  await page.waitForSelector('#channel-empty:not([hidden])');
  await shot('7-empty');
  await server2.stop();
  await page.waitForSelector('#connection:not([hidden])', { timeout: 10000 });
  await shot('10-connection-lost');
} finally {
  if (seen.pageErrors.length) console.error('page errors:', seen.pageErrors);
  await browser.close();
  await server.stop();
}
