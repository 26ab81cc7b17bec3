#!/usr/bin/env node
// Screenshots of the Scans and Search views and of the clip editor at
// 1440x900, on a made-up but lifelike data folder served by the stand-in:
//   node tests/page/shots_scans.mjs OUT_DIR
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, startServer, tempDir, watchPage } from './harness.mjs';
import { makeClipMedia, makePicture, clipRecord, writeClip, writeSettings, writeStandin, channel } from './fixture.mjs';
import { makeSource, scanRecord, wordsOf, writeScan, writeCaptions } from './fixture_scans.mjs';

const out = path.resolve(process.argv[2] || 'build/page-shots');
fs.mkdirSync(out, { recursive: true });

const data = tempDir('lumaret-shots-scans-');
const media = tempDir('lumaret-shots-scans-media-');
const now = Date.now() / 1000;
const DAY = 86400;

writeSettings(data, {
  channels: [channel('twitch', 'rivermoth'), channel('youtube', '@QuillHarbor'), channel('kick', 'emberfox')],
  layout_presets: {},
});
const vods = [
  ['Ranked grind to Immortal — road to 500 wins', 2 * DAY, 6 * 3600 + 1240],
  ['Chill Sunday: viewer games and a new keyboard', 3 * DAY, 3 * 3600 + 610],
  ['24h charity stream (part 2)', 6 * DAY, 11 * 3600 + 25],
  ['Patch day! Trying every new agent', 8 * DAY, 4 * 3600 + 2002],
  ['Late night scrims with the team', 11 * DAY, 2 * 3600 + 3500],
].map(([title, age, duration], i) => ({
  url: `https://www.twitch.tv/videos/22170012${30 + i}`, title, duration, timestamp: now - age, thumbnail: null,
}));
writeStandin(data, {
  channels: {
    rivermoth: { vods, status: 'recording', recordingSince: now - 3130, title: 'Ranked grind — day 41', chat_connected: true, chat_rate: 2.8, frame: makePicture(path.join(media, 'f1.jpg'), { source: 'mandelbrot' }) },
    '@QuillHarbor': { status: 'offline', last_check: now - 40 },
    emberfox: { status: 'offline', last_check: now - 70 },
  },
  vod_info: { [vods[0].url]: { title: vods[0].title, channel: 'rivermoth', duration: vods[0].duration } },
});

// A done scan of a past broadcast, with a transcript and clips of its moments.
const said = 'okay okay they are pushing B again and no way he hits that shot oh my god what a clutch '
  + 'chat did you see that no way no way I am shaking right now let us go';
const doneScan = scanRecord({
  created: now - 3 * 3600, title: vods[1].title, url: vods[1].url, duration: vods[1].duration, end: vods[1].duration,
  step: 'Found 4 moments', has_transcript: true, has_chat: false,
  moments: [
    { time: 1260, score: 9.4, source: 'scan', detail: 'loud + excited speech', words: [] },
    { time: 3905, score: 7.2, source: 'scan', detail: 'loud', words: [] },
    { time: 6130, score: 10, source: 'scan', detail: 'loud + excited speech', words: [] },
    { time: 9020, score: 6.1, source: 'scan', detail: 'excited speech', words: [] },
  ],
});
const source = makeSource(path.join(media, 'source.mp4'), { seconds: 53, size: '1280x720', source: 'mandelbrot' });
const vertical = makeClipMedia(path.join(media, 'v1'), { seconds: 3, source: 'mandelbrot' });
const vertical2 = makeClipMedia(path.join(media, 'v2'), { seconds: 3, source: 'gradients=seed=11:speed=0.02' });
const scanClips = doneScan.moments.map((m, i) => clipRecord({
  created: now - 3 * 3600 + 60 + i, channel: 'rivermoth', source: 'scan', detail: m.detail, score: m.score,
  moment_time: m.time, status: i === 3 ? 'rendering' : 'ready', standin_keep_status: true, title: i === 0 ? 'No way he hits that' : '',
  origin: { kind: 'vod', scan: doneScan.id, url: doneScan.url, path: null, t: m.time, title: doneScan.title },
  layout: 'split', face_box: [0.02, 0.04, 0.24, 0.3], game_box: [0.2188, 0, 0.5625, 1], crop_box: [0.3418, 0, 0.3164, 1],
  split_ratio: 0.4, source_duration: 53, source_w: 1280, source_h: 720, in: 8, out: 45, duration: 37,
}));
doneScan.clips = scanClips.map((c) => c.id);
writeScan(data, doneScan, [...wordsOf(said, 1249), ...wordsOf('that was the craziest round of the whole stream honestly no way', 6125)]);
scanClips.forEach((c, i) => {
  writeClip(data, c, c.status === 'ready' ? (i % 2 ? vertical2 : vertical) : null);
  fs.copyFileSync(source, path.join(data, 'clips', c.id, 'source.mp4'));
});
writeCaptions(data, scanClips[0].id, wordsOf('no way he hits that shot oh my god', 20));

writeScan(data, scanRecord({
  created: now - DAY, kind: 'file', url: null, path: '/home/me/Videos/tournament final.mkv', platform: 'file',
  title: 'tournament final.mkv', channel: 'My videos', duration: 0, start: 0, end: null, status: 'failed', step: 'Failed',
  progress: 0.05, error: 'That section is too short to scan', transcribe: false,
}));

const live = clipRecord({ created: now - 600, channel: 'rivermoth', title: '1v4 clutch on the last round', source_duration: 53,
  source_w: 1280, source_h: 720, layout: 'crop', crop_box: [0.33, 0, 0.3164, 1] });
writeClip(data, live, vertical);
fs.copyFileSync(source, path.join(data, 'clips', live.id, 'source.mp4'));

const file = makeSource(path.join(media, 'my match.mp4'), { seconds: 240, size: '640x360', source: 'testsrc2' });

const server = await startServer(data);
const browser = await launchBrowser();
const page = browser.pages()[0] || await browser.newPage();
const seen = watchPage(page);
const shot = async (name) => {
  await page.waitForTimeout(500);
  await page.screenshot({ path: path.join(out, `${name}.png`) });
  console.log(path.join(out, `${name}.png`));
};
const post = (route, body) => fetch(new URL(route, server.url), {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
}).then((r) => r.json());

try {
  // A scan that runs slowly, so that it shows its step and progress.
  await post('/__standin/runtime', { scan_step_ms: 4000 });
  await post('/api/scans', { path: file, transcribe: true });

  await page.goto(`${server.url}#scans`);
  await page.waitForSelector('.scan[data-status="running"]');
  await page.selectOption('#vod-channel', 'rivermoth');
  await page.waitForSelector('.vod');
  await shot('20-scans');

  await page.evaluate(() => document.querySelector('.content').scrollTo(0, 10000));
  await page.click('.scan[data-status="done"] .moment-time');
  await shot('21-scans-moments');

  await page.click('a.tab[data-view="search"]');
  await page.fill('#search-q', 'no way');
  await page.waitForSelector('.hit');
  await shot('22-search');

  await page.click('a.tab[data-view="clips"]');
  await page.click(`.clip[data-id="${scanClips[0].id}"] .thumb`);
  await page.waitForSelector('dialog.player[open] video');
  await page.click('dialog.player .player-actions button:has-text("Edit")');
  await page.waitForFunction(() => document.querySelector('.edit-video').readyState >= 2);
  await page.evaluate(() => { const v = document.querySelector('.edit-video'); v.currentTime = 20; });
  await shot('23-editor-split');

  await page.click('.segment[data-layout="crop"]');
  await page.fill('#edit-title', 'No way he hits that — 1v3 clutch');
  await shot('24-editor-crop');

  await page.click('.edit-actions button[type="submit"]');
  await page.waitForSelector('.render-status:not([hidden])');
  await shot('25-editor-rendering');

  await page.keyboard.press('Escape');
  await page.click(`.clip[data-id="${scanClips[3].id}"] .thumb`);
  await page.click('dialog.player .player-actions button:has-text("Edit")');
  await page.click('.segment[data-layout="blur"]');
  await page.evaluate(() => { document.querySelector('.edit-actions button[type="submit"]').disabled = false; });
  await page.click('.edit-actions button[type="submit"]');
  await page.waitForSelector('.edit-error:not([hidden])');
  await shot('26-editor-still-being-made');
} finally {
  if (seen.pageErrors.length || seen.consoleErrors.length) console.error('page errors:', seen.pageErrors, seen.consoleErrors);
  await browser.close();
  await server.stop();
}
