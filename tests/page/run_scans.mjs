#!/usr/bin/env node
// The page's scanning, search and clip editor in a real browser (Debian's
// Chromium through playwright-core), against the stand-in server or, with
// LUMARET_PAGE_PROGRAM set, the program itself (see README.md). Tests that
// steer what the server reports go through the stand-in's controls and are
// skipped against the program.
//
// A missing Chromium, FFmpeg or playwright-core skips the run (exit 77)
// outside CI and fails it in CI (CI=true).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { STANDIN, STANDIN_ONLY, XSS, api, eventually, launchBrowser, requireTools, startServer, tempDir, watchPage } from './harness.mjs';
import { makeClipMedia, clipRecord, writeClip, writeSettings, writeStandin, channel, ffmpeg } from './fixture.mjs';
import { makeSource, scanRecord, wordsOf, writeScan, writeCaptions } from './fixture_scans.mjs';

await requireTools();

const SLOW = { timeout: 60000 };

const clipOf = async (base, id) => (await api(base, 'GET', '/api/clips')).find((c) => c.id === id);

// Records the bodies the page sends to a route (method and path pattern).
function watchBodies(page, method, pattern) {
  const bodies = [];
  page.on('request', (r) => {
    if (r.method() === method && pattern.test(new URL(r.url()).pathname)) bodies.push(r.postDataJSON());
  });
  return bodies;
}

// Drags an element's centre (or a point inside it) by dx, dy pixels.
async function drag(page, selector, dx, dy, at = null) {
  const box = await (await page.$(selector)).boundingBox();
  const x = box.x + (at ? at[0] : box.width / 2);
  const y = box.y + (at ? at[1] : box.height / 2);
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx / 2, y + dy / 2, { steps: 4 });
  await page.mouse.move(x + dx, y + dy, { steps: 4 });
  await page.mouse.up();
}

const boxOf = (page, key) => page.$eval(`.box[data-key="${key}"]`, (el) => el.dataset.box.split(',').map(Number));

// ---------------------------------------------------------------------------

describe('the clip editor', () => {
  const data = tempDir('lumaret-page-edit-');
  const media = tempDir('lumaret-media-edit-');
  const now = Date.now() / 1000;
  const source = makeSource(path.join(media, 'source.mp4'), { seconds: 20, size: '640x360' });
  const vertical = makeClipMedia(path.join(media, 'v'), { seconds: 2 });
  const ready = (fields) => clipRecord({
    rendered: (fields.created ?? now) + 30, channel: 'rivermoth', source_duration: 20, source_w: 640, source_h: 360, in: 4, out: 16, duration: 12,
    layout: 'crop', crop_box: [0.3418, 0, 0.3164, 1], face_box: [0, 0, 0.26, 0.3], game_box: [0.2188, 0, 0.5625, 1],
    ...fields,
  });
  const clips = {
    layout: ready({ created: now - 60, title: 'Layout me' }),
    points: ready({ created: now - 120, title: 'Trim me' }),
    fields: ready({ created: now - 180, title: 'Name me' }),
    raced: ready({ created: now - 240, title: 'Raced' }),
    making: ready({ created: now - 300, title: 'Still making', status: 'rendering', standin_keep_status: true }),
    nosource: clipRecord({ created: now - 360, channel: 'saltmarsh', status: 'failed', error: 'The cut came out empty', duration: 0 }),
  };
  let server;
  let browser;

  before(async () => {
    writeSettings(data, { channels: [channel('twitch', 'rivermoth')], remove_silence: false, layout_presets: {} });
    writeStandin(data, { render_step_ms: 150, channels: { rivermoth: { status: 'offline' } } });
    for (const c of Object.values(clips)) {
      writeClip(data, c, c.status === 'ready' ? vertical : null);
      if (c.source_duration) fs.copyFileSync(source, path.join(data, 'clips', c.id, 'source.mp4'));
    }
    server = await startServer(data);
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
  });

  async function openEditor(clip) {
    const page = await browser.newPage();
    const seen = watchPage(page);
    await page.goto(server.url);
    await page.click(`.clip[data-id="${clip.id}"] .thumb`);
    await page.waitForSelector('dialog.player[open]');
    await page.click('dialog.player .player-actions button:has-text("Edit")');
    await page.waitForSelector('dialog.player.editing .edit-side');
    return { page, seen };
  }

  test('moving a box to make the layout "split" renders the clip again and follows it to "ready"', SLOW, async () => {
    const { page, seen } = await openEditor(clips.layout);
    const sent = watchBodies(page, 'PATCH', /^\/api\/clips\//);
    await page.waitForFunction(() => document.querySelector('.edit-video').readyState >= 2);
    // Crop shows the crop box only; split the face and game boxes.
    assert.equal(await page.isVisible('.box[data-key="crop_box"]'), true);
    assert.equal(await page.isVisible('.box[data-key="game_box"]'), false);
    await page.click('.segment[data-layout="split"]');
    assert.equal(await page.isVisible('.box[data-key="crop_box"]'), false);
    assert.equal(await page.isVisible('.box[data-key="face_box"]'), true);
    assert.deepEqual(await boxOf(page, 'game_box'), [0.2188, 0, 0.5625, 1]);

    const layer = await (await page.$('.box-layer')).boundingBox();
    assert.ok(layer.width > 300, 'the boxes lie over the picture');
    await drag(page, '.box[data-key="game_box"]', -layer.width * 0.1, 0);
    const moved = await boxOf(page, 'game_box');
    assert.ok(Math.abs(moved[0] - 0.1188) < 0.01, `moved to ${moved}`);
    assert.deepEqual(moved.slice(1), [0, 0.5625, 1]);
    // A corner resizes; a box never leaves the picture.
    await drag(page, '.box[data-key="face_box"]', layer.width, layer.height, [4, 4]);
    const face = await boxOf(page, 'face_box');
    assert.ok(face[0] + face[2] <= 1 && face[1] + face[3] <= 1 && face[0] > 0.2, `face box ${face}`);

    await page.click('.edit-actions button[type="submit"]');
    await page.waitForSelector('.render-status:not([hidden])');
    assert.equal(sent.length, 1);
    assert.deepEqual(Object.keys(sent[0]).sort(), ['face_box', 'game_box', 'layout']);
    assert.equal(sent[0].layout, 'split');
    assert.deepEqual(sent[0].game_box, moved);
    await page.waitForSelector('.render-status.done', SLOW);
    assert.equal(await page.textContent('.render-text'), 'Rendered again: the new video is in place');
    const stored = await clipOf(server.url, clips.layout.id);
    assert.equal(stored.status, 'ready');
    assert.equal(stored.layout, 'split');
    assert.deepEqual(stored.game_box, moved);
    assert.ok(stored.rendered > clips.layout.rendered);

    // Back to the video: the new render plays, the dialog shows the layout.
    await page.click('.render-status button:has-text("Watch it")');
    await page.waitForSelector('dialog.player:not(.editing) video');
    assert.match(await page.$eval('.player-video', (v) => v.src), new RegExp(`v=${String(stored.rendered).replace('.', '\\.')}`));
    assert.match(await page.textContent('.facts'), /Layoutsplit/);
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('in and out points: timeline handles, "Set in here" and the keyboard', async () => {
    const { page, seen } = await openEditor(clips.points);
    const sent = watchBodies(page, 'PATCH', /^\/api\/clips\//);
    await page.waitForFunction(() => document.querySelector('.edit-video').readyState >= 1);
    assert.equal(await page.inputValue('#edit-in'), '4.00');
    assert.equal(await page.inputValue('#edit-out'), '16.00');
    const track = await (await page.$('.tl-track')).boundingBox();
    // The out handle dragged to the end of the source stops there.
    await drag(page, '.tl-handle.out', track.width, 0);
    assert.equal(await page.inputValue('#edit-out'), '20.00');
    // The current time becomes the in point.
    await page.evaluate(() => { document.querySelector('.edit-video').currentTime = 6.5; });
    await page.waitForFunction(() => Math.abs(document.querySelector('.edit-video').currentTime - 6.5) < 0.01);
    await page.click('button:has-text("Set in here")');
    assert.equal(await page.inputValue('#edit-in'), '6.50');
    await page.focus('.tl-handle.in');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Shift+ArrowRight');
    assert.equal(await page.inputValue('#edit-in'), '7.60');
    // An out point typed before the in point keeps a second after it.
    await page.fill('#edit-out', '3');
    await page.press('#edit-out', 'Tab');
    assert.equal(await page.inputValue('#edit-out'), '8.60');
    assert.equal(await page.textContent('.edit-points .unit'), 'Length 0:01.0');
    await page.fill('#edit-out', '15');
    await page.press('#edit-out', 'Tab');
    await page.click('.edit-actions button[type="submit"]');
    await page.waitForSelector('.render-status:not([hidden])');
    assert.deepEqual(sent, [{ start: 7.6, end: 15 }]);
    const stored = await clipOf(server.url, clips.points.id);
    assert.deepEqual([stored.in, stored.out], [7.6, 15]);
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('title, silence removal and the channel preset; outside text stays text', async () => {
    const { page, seen } = await openEditor(clips.fields);
    const sent = watchBodies(page, 'PATCH', /^\/api\/clips\//);
    assert.match(await page.textContent('.edit-switches .field-help'), /Follows your setting \(off\)/);
    assert.equal(await page.isDisabled('.edit-actions button[type="submit"]'), true, 'nothing to save yet');
    await page.fill('#edit-title', `  ${XSS}  `);
    assert.equal(await page.textContent('#edit-title-count'), `${XSS.length + 4}/90`);
    await page.click('label.toggle-wrap:has(#edit-silence)');
    await page.check('#edit-preset');
    assert.equal(await page.textContent('label[for="edit-preset"]'), 'Save this layout as the preset of rivermoth');
    assert.equal(await page.textContent('.edit-actions button[type="submit"]'), 'Save and render');
    await page.click('.edit-actions button[type="submit"]');
    await page.waitForFunction((t) => document.querySelector('.player-title').textContent === t, XSS);
    assert.deepEqual(sent, [{ title: `  ${XSS}  `, remove_silence: true, save_preset: true }]);
    assert.equal(await page.inputValue('#edit-title'), XSS, 'the stored, trimmed title');
    assert.equal(await page.isChecked('#edit-preset'), false);
    const settings = await api(server.url, 'GET', '/api/settings');
    assert.deepEqual(settings.layout_presets.rivermoth, {
      layout: 'crop', crop_box: [0.3418, 0, 0.3164, 1], face_box: [0, 0, 0.26, 0.3], game_box: [0.2188, 0, 0.5625, 1], split_ratio: 0.4,
    });
    await page.waitForSelector('.render-status.done', SLOW);
    await page.keyboard.press('Escape');
    assert.equal(await page.textContent(`.clip[data-id="${clips.fields.id}"] .clip-title`), XSS);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('a clip still being made: the editor says so, and the refusal of the program shows clearly', { ...SLOW, skip: STANDIN_ONLY }, async () => {
    let { page } = await openEditor(clips.making);
    assert.match(await page.textContent('.edit-notice'), /still being made/);
    await page.click('.segment[data-layout="blur"]');
    assert.equal(await page.isDisabled('.edit-actions button[type="submit"]'), true);
    // The favourite mark is taken in any status, and asks for no render.
    const sent = watchBodies(page, 'PATCH', /^\/api\/clips\//);
    await page.click('.fav-toggle');
    await page.waitForSelector('.fav-toggle[aria-pressed="true"]');
    assert.deepEqual(sent, [{ favorite: true }]);
    assert.equal((await clipOf(server.url, clips.making.id)).status, 'rendering');
    await page.close();

    // The page saw the clip ready, but it went back to work before the save.
    ({ page } = await openEditor(clips.raced));
    await page.fill('#edit-title', 'A new title');
    await api(server.url, 'POST', `/__standin/clips/${clips.raced.id}`, { status: 'queued' });
    await page.click('.edit-actions button[type="submit"]');
    await page.waitForSelector('.edit-error:not([hidden])');
    assert.equal(await page.textContent('.edit-error'), 'This clip is still being made');
    assert.equal(await page.getAttribute('.edit-error', 'role'), 'alert');
    assert.equal(await page.inputValue('#edit-title'), 'A new title', 'the edit is kept');
    assert.equal((await clipOf(server.url, clips.raced.id)).title, 'Raced');
    await page.close();
  });

  test('unsaved edits are not dropped by the first Esc or Back', async () => {
    const { page, seen } = await openEditor(clips.points);
    await page.fill('#edit-title', 'Half typed');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('dialog.player.editing'), true);
    assert.match(await page.textContent('.edit-error'), /not saved/);
    await page.keyboard.press('Escape');
    await page.waitForSelector('dialog.player', { state: 'hidden' });

    await page.click(`.clip[data-id="${clips.points.id}"] .thumb`);
    await page.click('dialog.player .player-actions button:has-text("Edit")');
    assert.equal(await page.inputValue('#edit-title'), 'Trim me', 'a new edit starts from the stored clip');
    await page.fill('#edit-title', 'Half typed');
    await page.click('.edit-actions button:has-text("Back")');
    assert.equal(await page.isVisible('dialog.player.editing'), true);
    await page.click('.edit-actions button:has-text("Discard")');
    await page.click('.edit-actions button:has-text("Back")');
    await page.waitForSelector('dialog.player:not(.editing) .player-actions');
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('a clip without its source: no picture, the changes are stored and nothing renders', async () => {
    const { page, seen } = await openEditor(clips.nosource);
    assert.equal(await page.isVisible('.edit-no-source'), true);
    assert.equal(await page.isVisible('.timeline'), false);
    await page.fill('#edit-title', 'Kept anyway');
    await page.click('.edit-actions button[type="submit"]');
    await page.waitForSelector('.edit-notice:not([hidden])');
    assert.match(await page.textContent('.edit-notice'), /source video of this clip is gone/);
    const stored = await clipOf(server.url, clips.nosource.id);
    assert.equal(stored.title, 'Kept anyway');
    assert.equal(stored.status, 'failed');
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });
});

// ---------------------------------------------------------------------------

describe('scans and search', () => {
  const data = tempDir('lumaret-page-scans-');
  const media = tempDir('lumaret-media-scans-');
  const now = Date.now() / 1000;
  // Quiet noise with three loud bursts, so that a real scanner finds moments too.
  const video = path.join(media, 'match night.mp4');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=150',
    '-f', 'lavfi', '-i', "aevalsrc='0.02*(random(0)-0.5)+if(between(mod(t,50),30,34),0.8*sin(2*PI*440*t),0)':s=16000:d=150",
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-movflags', '+faststart', video]);
  const prepared = scanRecord({
    created: now - 7200, title: 'Finals day (VOD)', duration: 5400, end: 5400, has_transcript: true, step: 'Found 0 moments',
  });
  const transcript = [
    ...wordsOf('welcome back everyone to the finals', 30),
    ...wordsOf('and he jumps the gap oh my goodness what a play', 2400),
    ...wordsOf(`chat says ${XSS} again`, 3000),
  ];
  const captioned = clipRecord({ created: now - 600, channel: 'rivermoth', title: 'Gap jump', in: 8, out: 20, source_duration: 24 });
  const failed = scanRecord({
    created: now - 86400, kind: 'file', url: null, path: '/videos/old.mkv', platform: 'file', title: `old ${XSS}.mkv`,
    status: 'failed', step: 'Failed', progress: 0.05, error: XSS, transcribe: false,
  });
  // A scan that could not get the speech model.
  const noModel = scanRecord({
    created: now - 90000, kind: 'file', url: null, path: '/videos/talk.mp4', platform: 'file', title: 'talk.mp4',
    status: 'failed', step: 'Failed', progress: 0.4, duration: 600, end: 600,
    error: 'Downloading the speech model "base" failed: cannot connect to huggingface.co',
  });
  let server;
  let browser;

  before(async () => {
    // Small renders: the picked clip waits behind the scan's own two, one render at a time.
    writeSettings(data, {
      channels: [channel('twitch', 'rivermoth'), channel('kick', 'emberfox')], scan_max_clips: 2, captions: false,
      export_height: 640,
    });
    writeStandin(data, {
      render_step_ms: 150, scan_step_ms: 250,
      channels: {
        rivermoth: {
          status: 'offline',
          vods: [
            { url: 'https://www.twitch.tv/videos/100', title: XSS, duration: 3725, timestamp: now - 86400, thumbnail: null },
            { url: 'https://www.twitch.tv/videos/101', title: 'Sunday chill', duration: 600, timestamp: now - 3 * 86400, thumbnail: null },
          ],
        },
        emberfox: { status: 'offline', vods_error: 'HTTP Error 503: Service Unavailable' },
      },
    });
    writeScan(data, prepared, transcript);
    writeScan(data, failed);
    writeScan(data, noModel);
    writeClip(data, captioned, makeClipMedia(path.join(media, 'v'), { seconds: 6 }));
    writeCaptions(data, captioned.id, wordsOf('he jumps the gap and lands it', 9));
    server = await startServer(data);
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
  });

  async function open(hash = '#scans') {
    const page = await browser.newPage();
    const seen = watchPage(page);
    await page.goto(`${server.url}${hash}`);
    return { page, seen };
  }

  test('the whole road: upload, scan, moments, a clip of a chosen time, its layout edited, and search', { timeout: 240000 }, async () => {
    // Steps longer than the page's 2-second poll, so that it sees several.
    if (STANDIN) await api(server.url, 'POST', '/__standin/runtime', { scan_step_ms: 3000 });
    const { page, seen } = await open();
    await page.click('.segment[data-mode="file"]');
    await page.setInputFiles('#scan-file', video);
    assert.match(await page.textContent('.file-name'), /^match night\.mp4 \(\d+(\.\d)? [KM]B\)$/);
    await page.click('label.toggle-wrap:has(#scan-transcribe)');
    assert.equal(await page.isChecked('#scan-transcribe'), false);
    const scansSent = watchBodies(page, 'POST', /^\/api\/scans$/);
    const uploaded = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/upload');
    await page.click('.scan-form button[type="submit"]');
    const upload = await uploaded;
    assert.equal(upload.status(), 200);
    assert.equal(new URL(upload.url()).searchParams.get('name'), 'match night.mp4');

    // The scan runs: its card shows the step and progress as they move.
    const card = '.scan:has(.scan-title:text-is("match night.mp4"))';
    await page.waitForSelector(card);
    const stored = path.join(data, 'uploads', 'match night.mp4');
    assert.deepEqual(scansSent, [{ start: 0, end: null, transcribe: false, max_clips: null, path: stored }]);
    assert.deepEqual(fs.readFileSync(stored), fs.readFileSync(video), 'the upload stored the same bytes');
    const seenSteps = [];
    for (let i = 0; i < 1200 && !(await page.$(`${card}[data-status="done"]`)); i++) {
      const [status, step, pct] = await page.$eval(card, (el) => [el.dataset.status, el.querySelector('.scan-step-text').textContent,
        Number(el.querySelector('.progress').getAttribute('aria-valuenow'))]);
      const last = seenSteps[seenSteps.length - 1];
      if (status === 'running' && (!last || last[0] !== step)) seenSteps.push([step, pct]);
      await page.waitForTimeout(100);
    }
    if (STANDIN) await api(server.url, 'POST', '/__standin/runtime', { scan_step_ms: 250 });
    if (STANDIN) assert.ok(seenSteps.length >= 2, `steps seen: ${JSON.stringify(seenSteps)}`);
    for (let i = 1; i < seenSteps.length; i++) assert.ok(seenSteps[i][1] >= seenSteps[i - 1][1], `progress rises: ${JSON.stringify(seenSteps)}`);
    assert.equal(seenSteps.some(([step]) => step === 'Transcribing speech'), false);
    await page.waitForSelector(`${card} .moment`, SLOW);
    const moments = await page.$$eval(`${card} .moment .moment-time`, (els) => els.map((e) => e.textContent));
    assert.ok(moments.length > 0, 'moments are listed');

    // A clip at a time the user picks.
    await page.fill(`${card} .time-input`, '1:10');
    await page.click(`${card} .scan-pick button`);
    await page.waitForSelector('.toast:has-text("Clip at 1:10 started")');
    const row = `${card} .moment[data-time="70"]`;
    await page.waitForSelector(`${row} .moment-clip .pill-text`, SLOW);
    assert.equal(await page.textContent(`${row} .moment-detail`), 'Picked by you');
    await page.waitForSelector(`${row} .pill-text:text-is("Ready")`, { timeout: 120000 });

    // Its layout edited to "split" by moving a box, and rendered again.
    await page.click(`${row} button:has-text("Open clip")`);
    await page.waitForSelector('dialog.player[open] video');
    await page.click('dialog.player .player-actions button:has-text("Edit")');
    await page.waitForFunction(() => document.querySelector('.edit-video').readyState >= 2, null, SLOW);
    await page.click('.segment[data-layout="split"]');
    await drag(page, '.box[data-key="face_box"]', 40, 20);
    await page.click('.edit-actions button[type="submit"]');
    await page.waitForSelector('.render-status.done', { timeout: 120000 });
    await page.keyboard.press('Escape');

    // What was said, found through search, leads to its time in the scan.
    await page.click('a.tab[data-view="search"]');
    await page.fill('#search-q', 'jumps the g');
    await page.waitForSelector('.hit');
    const hits = await page.$$eval('.hit', (els) => els.map((e) => [e.dataset.kind, e.querySelector('.hit-time').textContent]));
    assert.deepEqual(hits, [['scan', '40:00'], ['clip', '0:09']]);
    assert.equal(await page.textContent('.hit[data-kind="scan"] mark'), 'jumps the gap');
    await page.click('.hit[data-kind="scan"] .hit-button');
    await page.waitForSelector('#view-scans:not([hidden])');
    const pick = `.scan[data-id="${prepared.id}"] .time-input`;
    await page.waitForFunction((s) => document.querySelector(s) && document.querySelector(s).value === '40:00', pick);
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('a file chosen with the window\'s dialog is scanned by its path, without an upload', async () => {
    const page = await browser.newPage();
    await page.addInitScript((file) => {
      const ok = () => Promise.resolve(null);
      window.api = { minimize: ok, toggle_max: ok, close: ok, drag: ok, pick_file: () => Promise.resolve(window.__pick ?? file) };
    }, video);
    const uploads = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/upload') uploads.push(r.url()); });
    const sent = watchBodies(page, 'POST', /^\/api\/scans$/);
    await page.goto(`${server.url}#scans`);
    await page.click('.segment[data-mode="file"]');
    await page.click('.scan-form button:has-text("Choose a video")');
    assert.equal(await page.textContent('.file-name'), video);
    await page.fill('#scan-from', '0:20');
    await page.fill('#scan-to', '2:00');
    await page.fill('#scan-max', '2');
    await page.click('.scan-form button[type="submit"]');
    await page.waitForSelector('.toast:has-text("Scan of match night.mp4 started")');
    assert.deepEqual(sent, [{ start: 20, end: 120, transcribe: true, max_clips: 2, path: video }]);
    assert.deepEqual(uploads, []);
    // A path where nothing is: the program's refusal, by the form.
    await page.evaluate(() => { window.__pick = '/nowhere/gone.mp4'; });
    await page.click('.scan-form button:has-text("Choose a video")');
    await page.click('.scan-form button[type="submit"]');
    await page.waitForFunction(() => document.querySelector('#scan-error').textContent === "That file doesn't exist");
    await page.close();
  });

  test('an upload shows its progress, and stopping it leaves no file behind', SLOW, async () => {
    const { page } = await open();
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 256 * 1024 });
    const big = path.join(tempDir('lumaret-big-'), 'long stream.mkv');
    fs.writeFileSync(big, Buffer.alloc(4 * 1024 * 1024, 7));
    await page.click('.segment[data-mode="file"]');
    await page.setInputFiles('#scan-file', big);
    await page.click('.scan-form button[type="submit"]');
    await page.waitForSelector('.upload:not([hidden])');
    await page.waitForFunction(() => Number(document.querySelector('.upload .progress').getAttribute('aria-valuenow')) >= 10, null, SLOW);
    assert.match(await page.textContent('.upload-text'), /^Uploading long stream\.mkv: \d+% of 4\.0 MB$/);
    await page.click('.upload button:has-text("Stop")');
    await page.waitForFunction(() => document.querySelector('#scan-error').textContent === 'The upload was stopped');
    assert.equal(await page.isVisible('.upload'), false);
    // Nothing under the name, and no piece of it left in the uploads folder.
    await eventually(() => !fs.readdirSync(path.join(data, 'uploads')).some((n) => n.endsWith('.part')), 5000);
    assert.deepEqual(fs.readdirSync(path.join(data, 'uploads')).filter((n) => n !== 'match night.mp4'), []);
    await page.close();
  });

  test('the scan form refuses what cannot be scanned, and says why', async () => {
    const { page } = await open();
    const cases = [
      [async () => {}, 'Paste a link or choose a file'],
      [() => page.fill('#scan-url', '   '), 'Paste a link or choose a file'],
      [async () => { await page.fill('#scan-url', 'https://www.twitch.tv/videos/5'); await page.fill('#scan-from', '1:2x'); },
        'From: enter a time such as 1:02:03, or leave it empty for the start'],
      [async () => { await page.fill('#scan-from', '10:00'); await page.fill('#scan-to', '5:00'); }, 'To must come after From'],
      [async () => { await page.fill('#scan-to', ''); await page.fill('#scan-max', '0'); }, 'Clips: enter a whole number of at least 1, or leave it empty'],
    ];
    for (const [fill, message] of cases) {
      await fill();
      await page.click('.scan-form button[type="submit"]');
      await page.waitForFunction((m) => document.querySelector('#scan-error').textContent === m, message);
    }
    // A file that is not a video: the program refuses the upload.
    await page.fill('#scan-max', '');
    await page.click('.segment[data-mode="file"]');
    const notes = path.join(tempDir('lumaret-notes-'), 'notes.txt');
    fs.writeFileSync(notes, 'not a video');
    await page.setInputFiles('#scan-file', notes);
    await page.click('.scan-form button[type="submit"]');
    await page.waitForFunction(() => document.querySelector('#scan-error').textContent === "That doesn't look like a video file");
    await page.close();
  });

  test('past broadcasts of a channel fill the link; a listing that fails says why', async () => {
    const { page, seen } = await open();
    await page.waitForSelector('#vod-channel option[value="rivermoth"]', { state: 'attached' });
    await page.selectOption('#vod-channel', 'rivermoth');
    await page.waitForSelector('.vod');
    const titles = await page.$$eval('.vod-title', (els) => els.map((e) => e.textContent));
    assert.deepEqual(titles, [XSS, 'Sunday chill']);
    await page.click('.vod:nth-child(2) button:has-text("Scan this")');
    assert.equal(await page.inputValue('#scan-url'), 'https://www.twitch.tv/videos/101');
    await page.selectOption('#vod-channel', 'emberfox');
    await page.waitForSelector('.vod-card .field-error:not([hidden])');
    assert.equal(await page.textContent('.vod-card .field-error'), "Couldn't load past streams: HTTP Error 503: Service Unavailable");
    assert.equal(await page.$$eval('.vod', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('the scan list: a failure as text, the running count in the tab, deletion after a second press', { skip: STANDIN_ONLY }, async () => {
    const { page, seen } = await open();
    const card = `.scan[data-id="${failed.id}"]`;
    await page.waitForSelector(card);
    assert.equal(await page.textContent(`${card} .error-box:not([role])`), XSS);
    assert.equal(await page.textContent(`${card} .scan-title`), `old ${XSS}.mkv`);
    assert.equal(await page.textContent(`${card} .pill-text`), 'Failed');

    await api(server.url, 'POST', '/__standin/runtime', { scan_step_ms: 3000 });
    await api(server.url, 'POST', '/api/scans', { url: 'https://www.twitch.tv/videos/101' });
    await page.waitForFunction(() => document.querySelector('#tab-scan-count').textContent === '1', null, SLOW);
    await page.waitForSelector('.scan[data-status="running"] .progress[aria-valuenow]');
    await api(server.url, 'POST', '/__standin/runtime', { scan_step_ms: 250 });

    await page.click(`${card} button[aria-label="Delete scan"]`);
    assert.equal(await page.isVisible(card), true, 'one press only arms the button');
    await page.click(`${card} button.armed`);
    await page.waitForSelector(card, { state: 'detached' });
    assert.equal((await api(server.url, 'GET', '/api/scans')).some((s) => s.id === failed.id), false);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('a scan that failed on the speech model shows the way forward; other failures show none', async () => {
    const { page, seen } = await open();
    const card = `.scan[data-id="${noModel.id}"]`;
    await page.waitForSelector(card);
    assert.equal(await page.textContent(`${card} .error-box:not([role])`), noModel.error);
    assert.equal(await page.textContent(`${card} .scan-fail-hint`),
      'Transcribing speech needs the speech model, which is downloaded once while you are online. '
      + 'Start the scan again with “Transcribe speech” switched off, or once the model can download.');
    assert.equal(await page.isVisible(`${card} .scan-fail-hint`), true);
    assert.equal(await page.isVisible(`.scan[data-id="${failed.id}"] .scan-fail-hint`), false);
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('search: short queries, no match, marked words as text, and a clip hit opens the clip at its time', async () => {
    const { page, seen } = await open('#search');
    const searched = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/search') searched.push(new URL(r.url()).searchParams.get('q')); });
    await page.fill('#search-q', 'a');
    await page.press('#search-q', 'Enter');
    assert.equal(await page.textContent('.search-status'), 'Type at least two characters.');
    assert.deepEqual(searched, []);
    await page.fill('#search-q', 'zebra crossing');
    await page.press('#search-q', 'Enter');
    await page.waitForFunction(() => document.querySelector('.search-status').textContent.startsWith('Nothing was said'));
    await page.fill('#search-q', 'says <img');
    await page.press('#search-q', 'Enter');
    await page.waitForSelector('.hit');
    assert.equal(await page.textContent('.hit mark'), 'says <img');
    assert.match(await page.textContent('.hit-text'), /chat says <img src=x onerror=/);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);

    await page.fill('#search-q', 'lands');
    await page.press('#search-q', 'Enter');
    await page.waitForSelector('.hit[data-kind="clip"]');
    await page.click('.hit[data-kind="clip"] .hit-button');
    await page.waitForSelector('dialog.player[open] video');
    // "lands" is said 11.0 s into the source, 3.0 s into the clip.
    await page.waitForFunction(() => Math.abs(document.querySelector('.player-video').currentTime - 3) < 0.3);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });
});
