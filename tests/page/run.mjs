#!/usr/bin/env node
// The page in a real browser: Debian's Chromium, driven by playwright-core,
// against the stand-in server (standin.mjs) or, with LUMARET_PAGE_PROGRAM set
// to the lumaret executable, against the program itself (CTest runs both).
// Each group of tests prepares its own data folder with FFmpeg-made media and
// starts its server on it. Tests that change what the sites would report (a
// channel that records, a clip moving through its statuses) need the
// stand-in's controls and are skipped against the program.
//
// A missing Chromium, FFmpeg or playwright-core skips the run (exit 77)
// outside CI and fails it in CI (CI=true).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { PROGRAM_ONLY, STANDIN, STANDIN_ONLY, XSS, api, launchBrowser, requireTools, startServer, tempDir, watchPage } from './harness.mjs';
import { makeClipMedia, makePicture, clipRecord, writeClip, writeSettings, writeStandin, channel } from './fixture.mjs';
import { makeSource } from './fixture_scans.mjs';

await requireTools();

const nextResponse = (page, suffix) => page.waitForResponse((r) => new URL(r.url()).pathname === suffix, { timeout: 15000 });

// ---------------------------------------------------------------------------

describe('the page with a few channels and clips', () => {
  const data = tempDir('lumaret-page-');
  const media = makeClipMedia(tempDir('lumaret-media-'), { seconds: 4 });
  const now = Date.now() / 1000;
  const clips = {
    play: clipRecord({ created: now - 60, channel: 'rivermoth', title: 'Clutch round', words: ['clutch', XSS], quote: XSS }),
    xss: clipRecord({ created: now - 120, channel: 'rivermoth', title: XSS, detail: XSS }),
    failed: clipRecord({ created: now - 180, channel: 'rivermoth', status: 'failed', error: XSS, duration: 0 }),
    busy: clipRecord({ created: now - 240, channel: 'saltmarsh', status: 'waiting', duration: 0, standin_keep_status: true }),
    doomed: clipRecord({ created: now - 300, channel: 'river.otter', title: '' }),
  };
  let server;
  let browser;

  before(async () => {
    writeSettings(data, {
      channels: [channel('twitch', 'rivermoth'), channel('twitch', 'saltmarsh'), { ...channel('kick', 'nightowl'), enabled: false }],
      min_gap: 45,
    });
    writeStandin(data, {
      channels: {
        rivermoth: {
          status: 'recording', recording_seconds: 125, title: XSS, chat_connected: true, chat_rate: 2.5,
          last_check: now - 125, frame: makePicture(path.join(data, 'frame.jpg')),
        },
        saltmarsh: { status: 'offline', last_check: now - 20, error: XSS },
      },
    });
    for (const c of Object.values(clips)) writeClip(data, c, c.status === 'ready' ? media : null);
    server = await startServer(data);
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
  });

  async function open() {
    const page = await browser.newPage();
    const seen = watchPage(page);
    await page.goto(server.url);
    await page.waitForSelector(`.clip[data-id="${clips.play.id}"]`);
    await page.waitForSelector('.channel[data-name="rivermoth"]');
    return { page, seen };
  }

  test('loads with no console error', async () => {
    const { page, seen } = await open();
    await nextResponse(page, '/api/clips');
    await nextResponse(page, '/api/state');
    assert.deepEqual(seen.pageErrors, []);
    assert.deepEqual(seen.consoleErrors, []);
    assert.equal(await page.title(), 'Lumaret');
    // No window bridge in a plain browser: no window controls.
    assert.equal(await page.isVisible('#window-controls'), false);
    await page.close();
  });

  test('lists every clip, newest first, with its status', async () => {
    const { page, seen } = await open();
    const listed = await api(server.url, 'GET', '/api/clips');
    const shown = await page.$$eval('.clip', (els) => els.map((e) => [e.dataset.id, e.dataset.status]));
    assert.deepEqual(shown, listed.map((c) => [c.id, c.status]));
    assert.equal(await page.textContent(`.clip[data-id="${clips.play.id}"] .clip-title`), 'Clutch round');
    assert.match(await page.textContent(`.clip[data-id="${clips.failed.id}"] .overlay.failed`), /Failed/);
    assert.equal(await page.isVisible(`.clip[data-id="${clips.play.id}"] .duration`), true);
    // Ready clips show their thumbnail.
    await page.waitForFunction((id) => document.querySelector(`.clip[data-id="${id}"] .thumb-img.loaded`), clips.play.id);
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('outside text stays text', async () => {
    const { page, seen } = await open();
    await nextResponse(page, '/api/state');
    await page.click(`.clip[data-id="${clips.xss.id}"] .thumb`);
    await page.waitForSelector('dialog.player[open]');
    assert.equal(await page.textContent('.player-title'), XSS);
    await page.keyboard.press('Escape');
    assert.equal(await page.textContent(`.clip[data-id="${clips.xss.id}"] .clip-title`), XSS);
    assert.equal(await page.textContent(`.clip[data-id="${clips.failed.id}"] .fail-text`), XSS);
    const chips = await page.$$eval(`.clip[data-id="${clips.play.id}"] .chip`, (els) => els.map((e) => e.textContent));
    assert.deepEqual(chips, ['clutch', XSS]);
    // A channel's error is the site's text (the program's watcher keeps what
    // its streamlink said); a broadcast title needs a recording channel.
    await page.waitForFunction((x) => document.querySelector('.channel[data-name="saltmarsh"] .channel-error-text')?.textContent === x, XSS);
    if (STANDIN) assert.equal(await page.textContent('.channel[data-name="rivermoth"] .broadcast-title'), XSS);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('plays a clip in the page, and a poll leaves the playing video alone', async () => {
    const { page, seen } = await open();
    await page.click(`.clip[data-id="${clips.play.id}"] .thumb`);
    await page.waitForSelector('dialog.player[open] video');
    await page.waitForFunction(() => {
      const v = document.querySelector('dialog.player video');
      return v && !v.paused && v.currentTime > 0.2;
    }, null, { timeout: 15000 });
    const before = await page.evaluate(() => {
      const v = document.querySelector('dialog.player video');
      v.dataset.mark = 'first';
      return v.currentTime;
    });
    await nextResponse(page, '/api/clips');
    await page.waitForTimeout(100);
    const afterPoll = await page.evaluate(() => {
      const v = document.querySelector('dialog.player video');
      return { mark: v.dataset.mark, time: v.currentTime, paused: v.paused, ended: v.ended };
    });
    assert.equal(afterPoll.mark, 'first');
    assert.ok(afterPoll.time > before || afterPoll.ended, `playback went on (${before} -> ${afterPoll.time})`);
    await page.click('.player-close');
    assert.equal(await page.isVisible('dialog.player'), false);
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('downloads a clip under its title', { skip: PROGRAM_ONLY }, async () => {
    const { page } = await open();
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.click(`.clip[data-id="${clips.play.id}"] a[aria-label="Download"]`),
    ]);
    assert.equal(download.suggestedFilename(), `Clutch round-${clips.play.id.slice(-4)}.mp4`);
    const saved = path.join(tempDir('lumaret-saved-'), 'clip.mp4');
    await download.saveAs(saved);
    assert.deepEqual(fs.readFileSync(saved), fs.readFileSync(media.video));
    await page.close();
  });

  test('shows a clip in its folder', async () => {
    const { page } = await open();
    // The request is answered here, so that no file manager opens.
    const asked = [];
    await page.route('**/api/clips/*/reveal', (route) => {
      asked.push([route.request().method(), new URL(route.request().url()).pathname]);
      return route.fulfill({ json: { ok: true } });
    });
    await page.click(`.clip[data-id="${clips.play.id}"] button[aria-label="Show in folder"]`);
    await page.waitForSelector('.toast');
    assert.deepEqual(asked, [['POST', `/api/clips/${clips.play.id}/reveal`]]);
    assert.equal(await page.isDisabled(`.clip[data-id="${clips.busy.id}"] button[aria-label="Show in folder"]`), true,
      'a clip without a video has nothing to show');
    await page.close();
  });

  test('deletes a clip after a second press', { skip: PROGRAM_ONLY }, async () => {
    const { page, seen } = await open();
    const card = `.clip[data-id="${clips.doomed.id}"]`;
    // A failed delete says why on the card and keeps it.
    await page.route('**/api/clips/*', (route) => (route.request().method() === 'DELETE'
      ? route.fulfill({ status: 500, contentType: 'text/plain', body: 'Internal Server Error' })
      : route.fallback()));
    await page.click(`${card} button[aria-label="Delete clip"]`);
    await page.click(`${card} button.armed`);
    await page.waitForSelector(`${card} .error-box:not([hidden])`);
    assert.match(await page.textContent(`${card} .error-box`), /went wrong inside Lumaret/);
    await page.unrouteAll();

    await page.click(`${card} button[aria-label="Delete clip"]`);
    assert.equal(await page.isVisible(card), true, 'one press only arms the button');
    await page.click(`${card} button.armed`);
    await page.waitForSelector(card, { state: 'detached' });
    const listed = await api(server.url, 'GET', '/api/clips');
    assert.equal(listed.some((c) => c.id === clips.doomed.id), false);
    assert.equal(fs.existsSync(path.join(data, 'clips', clips.doomed.id)), false);
    await nextResponse(page, '/api/clips');
    assert.equal(await page.$(card), null);
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('shows a channel added through the form', async () => {
    const { page, seen } = await open();
    await page.fill('#add-channel-url', '  https://www.twitch.tv/Lumaret_Test  ');
    await page.click('#add-channel button[type="submit"]');
    const row = '.channel[data-name="lumaret_test"]';
    await page.waitForSelector(row);
    assert.equal(await page.inputValue('#add-channel-url'), '');
    assert.equal(await page.textContent(`${row} .channel-name`), 'lumaret_test');
    assert.equal(await page.textContent(`${row} .platform`), 'Twitch');
    // The state report has it too, and a poll keeps the same row.
    await page.$eval(row, (el) => { el.dataset.mark = 'added'; });
    await nextResponse(page, '/api/state');
    await nextResponse(page, '/api/state');
    assert.equal(await page.$eval(row, (el) => el.dataset.mark), 'added');
    const state = await api(server.url, 'GET', '/api/state');
    assert.ok(state.channels.some((c) => c.name === 'lumaret_test' && c.url === 'https://www.twitch.tv/lumaret_test'));
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('an add that the program refuses shows its detail by the form', async () => {
    const { page } = await open();
    const cases = [
      ['https://example.com/somebody', 'Paste a Twitch, Kick or YouTube channel link'],
      ['twitch.tv/rivermoth', 'That channel is already in your list'],
    ];
    for (const [link, detail] of cases) {
      await page.fill('#add-channel-url', link);
      await page.click('#add-channel button[type="submit"]');
      await page.waitForFunction((d) => document.querySelector('#add-channel-error').textContent === d, detail);
      assert.equal(await page.isVisible('#add-channel-error'), true);
      assert.equal(await page.inputValue('#add-channel-url'), link, 'the link stays for the user to fix');
    }
    // Typing again clears the error.
    await page.type('#add-channel-url', 'x');
    assert.equal(await page.isVisible('#add-channel-error'), false);
    await page.close();
  });

  test('changes settings and reads them back', async () => {
    const { page, seen } = await open();
    await page.click('a.tab[data-view="settings"]');
    await page.waitForSelector('.settings-form:not([hidden])');
    assert.equal(await page.inputValue('#setting-min_gap'), '45');
    assert.equal(await page.isVisible('.save-bar'), false, 'nothing to save yet');

    // A value the form cannot send is refused by the field, and nothing is sent.
    await page.fill('#setting-min_gap', '12.5');
    await page.click('.save-bar button[type="submit"]');
    assert.equal(await page.textContent('#setting-min_gap-error'), 'Enter a whole number of at least 0');
    assert.equal((await api(server.url, 'GET', '/api/settings')).min_gap, 45);

    // The program's refusal shows in the save bar, and the form keeps the edit.
    await page.fill('#setting-min_gap', '30');
    await page.route('**/api/settings', (route) => (route.request().method() === 'PUT'
      ? route.fulfill({ status: 400, json: { detail: 'min_gap: the value is refused' } })
      : route.fallback()));
    await page.click('.save-bar button[type="submit"]');
    // The bar already shows the form's own message: wait for the program's.
    await page.waitForFunction(() => {
      const e = document.querySelector('.save-error');
      return e && !e.hidden && e.textContent === 'min_gap: the value is refused';
    });
    assert.equal(await page.inputValue('#setting-min_gap'), '30');
    await page.unrouteAll();

    await page.selectOption('#setting-caption_style', 'clean');
    await page.click('label.toggle-wrap:has(#setting-captions)');
    await page.fill('#setting-sensitivity', '2.5');
    await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/api/settings'),
      page.click('.save-bar button[type="submit"]'),
    ]);
    await page.waitForSelector('.save-bar', { state: 'hidden' });
    const stored = await api(server.url, 'GET', '/api/settings');
    assert.equal(stored.min_gap, 30);
    assert.equal(stored.caption_style, 'clean');
    assert.equal(stored.captions, false);
    assert.equal(stored.sensitivity, 2.5);
    assert.equal('channels' in stored, false);

    await page.reload();
    await page.waitForSelector('.settings-form:not([hidden])');
    assert.equal(await page.inputValue('#setting-min_gap'), '30');
    assert.equal(await page.inputValue('#setting-caption_style'), 'clean');
    assert.equal(await page.isChecked('#setting-captions'), false);
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('switches a channel off and on, and removes one', { skip: PROGRAM_ONLY }, async () => {
    const { page, seen } = await open();
    const row = '.channel[data-name="saltmarsh"]';
    await page.click(`${row} .switch`);
    await page.waitForFunction((r) => document.querySelector(`${r} .switch`).getAttribute('aria-checked') === 'false', row);
    assert.equal(await page.textContent(`${row} .pill-text`), 'Switched off');
    let state = await api(server.url, 'GET', '/api/state');
    assert.deepEqual(state.channels.find((c) => c.name === 'saltmarsh').status, 'paused');
    await page.click(`${row} .switch`);
    await page.waitForFunction((r) => document.querySelector(`${r} .switch`).getAttribute('aria-checked') === 'true', row);
    state = await api(server.url, 'GET', '/api/state');
    assert.equal(state.channels.find((c) => c.name === 'saltmarsh').enabled, true);

    await page.click('.channel[data-name="nightowl"] .remove');
    await page.click('.channel[data-name="nightowl"] .remove.armed');
    await page.waitForSelector('.channel[data-name="nightowl"]', { state: 'detached' });
    state = await api(server.url, 'GET', '/api/state');
    assert.equal(state.channels.some((c) => c.name === 'nightowl'), false);
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('a recording channel shows its preview, and "Clip now" makes a clip', { skip: STANDIN_ONLY }, async () => {
    const { page, seen } = await open();
    const row = '.channel[data-name="rivermoth"]';
    await page.waitForSelector(`${row} .preview.has-frame`);
    assert.equal(await page.textContent(`${row} .pill-text`), 'Recording');
    assert.match(await page.textContent(`${row} .rec-time`), /^2:\d\d$/);
    assert.match(await page.textContent(`${row} .chat-text`), /2\.5 messages\/s/);
    // A refusal shows its detail by the row.
    await page.route('**/api/channels/rivermoth/clip', (route) => route.fulfill({
      status: 400, json: { detail: 'That channel is not recording right now' },
    }));
    await page.click(`${row} .clip-now`);
    await page.waitForSelector(`${row} .error-box:not([hidden])`);
    assert.equal(await page.textContent(`${row} .error-box`), 'That channel is not recording right now');
    await page.unrouteAll();

    const before = (await api(server.url, 'GET', '/api/clips')).length;
    await page.click(`${row} .clip-now`);
    await page.waitForFunction((n) => document.querySelectorAll('.clip').length === n + 1, before);
    assert.equal(await page.$eval('.clip-grid .clip', (el) => el.dataset.status), 'waiting');

    // A channel that stops recording loses the button.
    await api(server.url, 'POST', '/__standin/channels/rivermoth', { status: 'offline' });
    await page.waitForSelector(`${row} .clip-now`, { state: 'hidden' });
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('a clip moves through its statuses on the same card', { skip: STANDIN_ONLY }, async () => {
    const { page, seen } = await open();
    const card = `.clip[data-id="${clips.busy.id}"]`;
    await page.$eval(card, (el) => { el.dataset.mark = 'same'; });
    const steps = [['cutting', 'Cutting the recording'], ['captions', 'Writing captions'], ['rendering', 'Rendering the vertical video']];
    for (const [status, label] of steps) {
      await api(server.url, 'POST', `/__standin/clips/${clips.busy.id}`, { status });
      await page.waitForFunction(([c, s]) => document.querySelector(c).dataset.status === s, [card, status], { timeout: 15000 });
      assert.equal(await page.textContent(`${card} .busy-label`), label);
    }
    fs.copyFileSync(media.video, path.join(data, 'clips', clips.busy.id, 'vertical.mp4'));
    fs.copyFileSync(media.thumb, path.join(data, 'clips', clips.busy.id, 'thumb.jpg'));
    await api(server.url, 'POST', `/__standin/clips/${clips.busy.id}`, { status: 'ready', duration: 4, rendered: Date.now() / 1000 });
    await page.waitForSelector(`${card}.is-ready .thumb-img.loaded`, { timeout: 15000 });
    assert.equal(await page.isVisible(`${card} .overlay.busy`), false);
    assert.equal(await page.$eval(card, (el) => el.dataset.mark), 'same');
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('stops polling while the page is hidden, and polls at once when it shows again', async () => {
    const { page } = await open();
    await nextResponse(page, '/api/state');
    const polls = [];
    page.on('request', (r) => { if (/\/api\/(state|clips)$/.test(new URL(r.url()).pathname)) polls.push(Date.now()); });
    const setHidden = (hidden) => page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { value: h, configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    await setHidden(true);
    const hiddenAt = Date.now();
    // Longer than two state intervals: a poll still under way may end, none starts.
    await page.waitForTimeout(4500);
    assert.deepEqual(polls.filter((t) => t > hiddenAt + 500), []);
    const shown = nextResponse(page, '/api/state');
    await setHidden(false);
    await shown;
    await page.close();
  });

  test('in the window, the title bar drives the window through the bridge', async () => {
    const page = await browser.newPage();
    const seen = watchPage(page);
    await page.addInitScript(() => {
      window.__calls = [];
      const call = (name) => (...args) => { window.__calls.push([name, ...args]); return Promise.resolve(null); };
      window.api = { minimize: call('minimize'), toggle_max: call('toggle_max'), close: call('close'), drag: call('drag'), pick_file: call('pick_file') };
    });
    await page.goto(server.url);
    await page.waitForSelector('#window-controls:not([hidden])');
    await page.click('#window-controls [data-action="minimize"]');
    await page.click('#window-controls [data-action="toggle_max"]');
    await page.waitForFunction(() => document.querySelector('[data-action="toggle_max"]').getAttribute('aria-label') === 'Restore');
    await page.click('#window-controls [data-action="toggle_max"]');
    await page.click('#window-controls [data-action="close"]');
    const space = await page.$('.appbar-space');
    const box = await space.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    await page.mouse.move(1438, 898);
    await page.mouse.down();
    await page.mouse.up();
    await page.mouse.move(1, 450);
    await page.mouse.down();
    await page.mouse.up();
    // A press on a tab is not a drag.
    await page.click('a.tab[data-view="settings"]');
    const calls = await page.evaluate(() => window.__calls);
    assert.deepEqual(calls, [['minimize'], ['toggle_max'], ['toggle_max'], ['close'], ['drag', 2], ['drag', 17], ['drag', 10]]);
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });
});

// ---------------------------------------------------------------------------

describe('the page with 20 channels and 500 clips', () => {
  const data = tempDir('lumaret-page-many-');
  const now = Date.now() / 1000;
  let server;
  let browser;

  before(async () => {
    const media = makeClipMedia(tempDir('lumaret-media-'), { seconds: 1 });
    const names = Array.from({ length: 20 }, (_, i) => `channel_${String(i).padStart(2, '0')}`);
    // Against the program every channel is watched and found offline by the
    // stand-in streamlink.
    writeSettings(data, { channels: names.map((n) => channel('twitch', n)) });
    const runtime = {};
    names.forEach((n, i) => {
      runtime[n] = i % 4 === 0
        ? { status: 'recording', recording_seconds: 60 * i, title: `Stream ${i}`, chat_connected: true, chat_rate: i / 3 }
        : { status: 'offline', last_check: now - i * 7 };
    });
    writeStandin(data, { channels: runtime });
    const statuses = ['ready', 'ready', 'ready', 'ready', 'failed', 'rendering'];
    for (let i = 0; i < 500; i++) {
      const status = statuses[i % statuses.length];
      const rec = clipRecord({
        created: now - i * 90, channel: names[i % 20], status, title: i % 3 ? `Moment number ${i}` : '',
        quote: i % 3 ? '' : `something said in clip ${i}`, words: i % 2 ? ['gg', 'wow'] : [],
        error: status === 'failed' ? 'The cut came out empty' : '', standin_keep_status: true,
      });
      writeClip(data, rec);
      if (status === 'ready') fs.copyFileSync(media.thumb, path.join(data, 'clips', rec.id, 'thumb.jpg'));
    }
    server = await startServer(data);
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
  });

  test('renders them all, loads only the thumbnails in view, and a poll rebuilds nothing', async () => {
    const page = await browser.newPage();
    const seen = watchPage(page);
    const thumbs = new Set();
    page.on('request', (r) => { if (r.url().includes('/thumb.jpg')) thumbs.add(r.url()); });
    await page.addInitScript(() => {
      window.__long = [];
      new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__long.push(e.duration); })
        .observe({ entryTypes: ['longtask'] });
    });
    const started = Date.now();
    await page.goto(server.url);
    await page.waitForFunction(() => document.querySelectorAll('.clip').length === 500
      && document.querySelectorAll('.channel').length === 20, null, { timeout: 30000 });
    console.log(`# 500 clips and 20 channels shown ${Date.now() - started} ms after the page was opened`);

    await page.evaluate(() => {
      window.__long = [];
      window.__nodes = [...document.querySelectorAll('.clip, .channel')];
      window.__moves = 0;
      const count = (records) => { for (const r of records) window.__moves += r.addedNodes.length + r.removedNodes.length; };
      window.__observers = [document.querySelector('.clip-grid'), document.querySelector('.channel-list')]
        .map((el) => { const o = new MutationObserver(count); o.observe(el, { childList: true }); return o; });
    });
    await nextResponse(page, '/api/clips');
    await nextResponse(page, '/api/state');
    await nextResponse(page, '/api/clips');
    await page.waitForTimeout(200);
    const kept = await page.evaluate(() => {
      const now = [...document.querySelectorAll('.clip, .channel')];
      return { same: now.length === window.__nodes.length && now.every((n, i) => n === window.__nodes[i]), moves: window.__moves };
    });
    assert.deepEqual(kept, { same: true, moves: 0 });
    const longest = await page.evaluate(() => Math.max(0, ...window.__long));
    console.log(`# longest main-thread task during three polls: ${Math.round(longest)} ms (0: none over 50 ms)`);
    assert.ok(thumbs.size > 0 && thumbs.size < 120, `thumbnails requested: ${thumbs.size} of ${500 * 4 / 6 | 0}`);

    // Scrolling to the end loads the thumbnails there.
    await page.evaluate(() => document.querySelector('.content').scrollTo(0, 1e9));
    await page.waitForFunction(() => {
      const cards = [...document.querySelectorAll('.clip.is-ready')];
      return cards[cards.length - 1].querySelector('.thumb-img.loaded');
    }, null, { timeout: 15000 });
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('a new clip is added at the top without touching the others', { skip: STANDIN_ONLY }, async () => {
    const page = await browser.newPage();
    await page.goto(server.url);
    await page.waitForFunction(() => document.querySelectorAll('.clip').length === 500, null, { timeout: 30000 });
    await page.evaluate(() => { window.__nodes = [...document.querySelectorAll('.clip')]; });
    await api(server.url, 'POST', '/api/channels/channel_00/clip');
    await page.waitForFunction(() => document.querySelectorAll('.clip').length === 501, null, { timeout: 15000 });
    const kept = await page.evaluate(() => {
      const now = [...document.querySelectorAll('.clip')];
      return !window.__nodes.includes(now[0]) && now.slice(1).every((n, i) => n === window.__nodes[i]);
    });
    assert.equal(kept, true);
    await page.close();
  });
});

// ---------------------------------------------------------------------------

// What the page says when things are not as they should be: settings the
// program cannot use, a render that runs, a live clip that waits for its
// recording, a search with nothing to search, a clip that failed on the speech
// model, a download from the window. LUMARET_PAGE_SHOTS=DIR keeps a
// screenshot of each.
describe('the page tells the truth', () => {
  const data = tempDir('lumaret-truth-');
  const now = Date.now() / 1000;
  const SLOW = { timeout: 180000 };
  const source = makeSource(path.join(tempDir('lumaret-truth-media-'), 'source.mp4'), { seconds: 40 });
  // A clip whose render failed on the speech model; its source is there.
  const failed = clipRecord({
    created: now - 60, channel: 'brightfen', status: 'failed', duration: 0, source: 'manual', detail: 'clipped by you',
    error: 'Downloading the speech model "small" failed: cannot connect to huggingface.co',
    source_duration: 40, source_w: 640, source_h: 360, in: 2, out: 40, origin: { kind: 'live', t: now - 400 },
  });
  const settingsFile = {
    channels: [channel('twitch', 'brightfen')], captions: false, export_fps: 60, clip_before: 8, clip_after: 20,
  };
  let server;
  let browser;

  const shot = async (page, name) => {
    if (!process.env.LUMARET_PAGE_SHOTS) return;
    fs.mkdirSync(process.env.LUMARET_PAGE_SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(process.env.LUMARET_PAGE_SHOTS, `${name}.png`) });
  };

  before(async () => {
    writeSettings(data, settingsFile);
    // The stand-in reports the channel as recording; the program records the
    // fake streamlink's live broadcast.
    writeStandin(data, { render_step_ms: 5000, channels: { brightfen: { status: 'recording', live: true, last_check: now } } });
    writeClip(data, failed);
    fs.copyFileSync(source, path.join(data, 'clips', failed.id, 'source.mp4'));
    server = await startServer(data);
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
  });

  async function open(hash = '') {
    const page = await browser.newPage();
    const seen = watchPage(page);
    // Every text the render queue's figure shows, as it changes.
    await page.addInitScript(() => {
      window.__queue = [];
      document.addEventListener('DOMContentLoaded', () => {
        const el = document.querySelector('#stat-queue .stat-text');
        new MutationObserver(() => window.__queue.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
      });
    });
    await page.goto(server.url + hash);
    await page.waitForSelector(`.clip[data-id="${failed.id}"]`, { state: 'attached' });
    return { page, seen };
  }

  test('settings the program cannot use are refused by their fields, and nothing is sent', async () => {
    const { page, seen } = await open('#settings');
    await page.waitForSelector('.settings-form:not([hidden])');
    const puts = [];
    page.on('request', (r) => { if (r.method() === 'PUT') puts.push(r.url()); });
    const stored = await api(server.url, 'GET', '/api/settings');
    const cases = [
      ['export_fps', '0', 'Enter a whole number from 1 to 240'],
      ['export_height', '1', 'Enter a whole number from 144 to 4320'],
      ['keep_hours', '-5', 'Enter a whole number of at least 1'],
      ['check_interval', '1', 'Enter a whole number of at least 5'],
      ['min_gap', '-1', 'Enter a whole number of at least 0'],
      ['max_clips_per_hour', '-3', 'Enter a whole number of at least 0'],
    ];
    for (const [key, value] of cases) await page.fill(`#setting-${key}`, value);
    await page.click('.save-bar button[type="submit"]');
    for (const [key, , message] of cases) {
      assert.equal(await page.textContent(`#setting-${key}-error`), message, key);
      assert.equal(await page.isVisible(`#setting-${key}-error`), true, key);
    }
    assert.equal(await page.textContent('.save-error'), 'Some values need a fix before they can be saved');
    await shot(page, 'settings-refused');
    assert.deepEqual(puts, []);
    assert.deepEqual(await api(server.url, 'GET', '/api/settings'), stored);

    // Keep hours 0 is refused by the page; the least values it allows are taken.
    await page.fill('#setting-keep_hours', '0');
    await page.click('.save-bar button[type="submit"]');
    assert.equal(await page.textContent('#setting-keep_hours-error'), 'Enter a whole number of at least 1');
    for (const [key, value] of [['export_fps', '60'], ['export_height', '1920'], ['keep_hours', '1'], ['check_interval', '5'],
      ['min_gap', String(stored.min_gap)], ['max_clips_per_hour', String(stored.max_clips_per_hour)]]) {
      await page.fill(`#setting-${key}`, value);
    }
    await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/api/settings'),
      page.click('.save-bar button[type="submit"]'),
    ]);
    await page.waitForSelector('.save-bar', { state: 'hidden' });
    const after = await api(server.url, 'GET', '/api/settings');
    assert.equal(after.keep_hours, 1);
    assert.equal(after.check_interval, 5);

    // A value the program refuses is shown by its field, named in the refusal.
    await page.fill('#setting-export_fps', '30');
    await page.route('**/api/settings', (route) => (route.request().method() === 'PUT'
      ? route.fulfill({ status: 400, json: { detail: 'Setting "export_fps" must be a whole number from 1 to 240, not 300' } })
      : route.fallback()));
    await page.click('.save-bar button[type="submit"]');
    await page.waitForFunction(() => document.querySelector('#setting-export_fps-error').textContent.startsWith('Setting "export_fps"'));
    await page.unrouteAll();
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('a search with nothing searchable says so, and why', async () => {
    const { page, seen } = await open('#search');
    await page.fill('#search-q', 'hello there');
    await page.press('#search-q', 'Enter');
    await page.waitForFunction(() => document.querySelector('.search-status').textContent.startsWith('Nothing can be searched yet'));
    assert.equal(await page.textContent('.search-status'),
      'Nothing can be searched yet: no scan has a transcript and no clip has captions. '
      + 'Scans made with “Transcribe speech” and clips made with captions on are searched.');
    await shot(page, 'search-nothing-searchable');
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('"Open Settings" in the speech-model hint shows the settings at the captions switch', async () => {
    const { page, seen } = await open();
    await page.setViewportSize({ width: 1000, height: 500 });
    await page.click(`.clip[data-id="${failed.id}"] .thumb`);
    await page.waitForSelector('.player-hint:not([hidden])');
    await page.click('.player-hint button:has-text("Open Settings")');
    await page.waitForFunction(() => document.activeElement && document.activeElement.name === 'captions');
    assert.equal(await page.evaluate(() => location.hash), '#settings');
    const shown = await page.$eval('[data-key="captions"]', (el) => {
      const r = el.getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight;
    });
    assert.equal(shown, true, 'the captions switch is in view');
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('a clip that failed on the speech model shows the way forward and renders again from the editor', SLOW, async () => {
    const { page, seen } = await open();
    const card = `.clip[data-id="${failed.id}"]`;
    assert.match(await page.textContent(`${card} .fail-hint`), /^Captions need the speech model/);
    await shot(page, 'speech-model-card');
    await page.click(`${card} .thumb`);
    await page.waitForSelector('.player-hint:not([hidden])');
    assert.equal(await page.textContent('.player .error-box:not([role])'), failed.error);
    assert.equal(await page.textContent('.player-hint-text'),
      'Captions need the speech model, which is downloaded once while you are online. '
      + 'Turn captions off in Settings, or let the model download, then render the clip again from its editor.');
    await shot(page, 'speech-model-hint');

    const sent = [];
    page.on('request', (r) => { if (r.method() === 'PATCH') sent.push(JSON.parse(r.postData())); });
    await page.click('.player-hint button:has-text("Render again in the editor")');
    await page.waitForFunction(() => document.querySelector('.edit-actions button[type="submit"]').textContent === 'Render again');
    await page.click('.edit-actions button[type="submit"]');
    await page.waitForSelector('.render-status:not([hidden])');
    assert.deepEqual(sent, [{ start: 2 }]);
    // While it renders, the queue says so (the state report counts only what
    // waits), here and in another tab.
    const other = await open();
    await page.waitForFunction(() => window.__queue.some((t) => t === 'Render queue: 1 rendering, 0 waiting'), null, SLOW);
    await other.page.waitForFunction(() => window.__queue.some((t) => t === 'Render queue: 1 rendering, 0 waiting'), null, SLOW);
    await shot(other.page, 'queue-rendering');
    await page.waitForSelector('.render-status.done', SLOW);
    const stored = (await api(server.url, 'GET', '/api/clips')).find((c) => c.id === failed.id);
    assert.equal(stored.status, 'ready');
    await page.waitForFunction(() => document.querySelector('#stat-queue .stat-text').textContent === 'Render queue empty', null, SLOW);
    assert.deepEqual(seen.pageErrors, []);
    assert.deepEqual(other.seen.pageErrors, []);
    await other.page.close();
    await page.close();
  });

  test('a download in the window is told in the page, with the file and its folder', async () => {
    const { page, seen } = await open();
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('lumaret-download',
      { detail: { name: 'Night Stream (2).mp4', folder: '/home/u/Downloads', error: '' } })));
    await page.waitForSelector('.toast:has-text("Saved “Night Stream (2).mp4” in /home/u/Downloads")');
    await shot(page, 'download-notice');
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('lumaret-download',
      { detail: { name: '', folder: '', error: 'No space left on device' } })));
    await page.waitForSelector('.toast-bad:has-text("The download failed: No space left on device")');
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });

  test('a live clip waits for the broadcast to reach the end of its moment', SLOW, async () => {
    const { page, seen } = await open();
    const row = '.channel[data-name="brightfen"]';
    await page.waitForFunction((r) => document.querySelector(`${r} .pill-text`)?.textContent === 'Recording', row, SLOW);
    const before = (await api(server.url, 'GET', '/api/clips')).map((c) => c.id);
    await page.click(`${row} .clip-now`);
    await page.waitForFunction((ids) => [...document.querySelectorAll('.clip')].some((c) => !ids.includes(c.dataset.id)), before, SLOW);
    const id = await page.$eval('.clip-grid .clip', (el) => el.dataset.id);
    assert.ok(!before.includes(id));
    const card = `.clip[data-id="${id}"]`;
    await page.waitForFunction((c) => document.querySelector(`${c} .busy-label`).textContent
      === 'Waiting for the broadcast to reach the end of the moment', card);
    assert.equal(await page.$eval(card, (el) => el.dataset.status), 'waiting');
    await page.waitForFunction(() => document.querySelector('#stat-queue .stat-text').textContent === 'Render queue: 0 rendering, 1 waiting');
    await shot(page, 'live-clip-waiting');
    assert.deepEqual(seen.pageErrors, []);
    await page.close();
  });
});
