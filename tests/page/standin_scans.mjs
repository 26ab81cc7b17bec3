// The stand-in's scanning side: scan jobs stored as the program keeps them
// (DATA/scans/<id>/job.json), run one at a time through the program's steps
// with made-up moments, clips made from scan results, uploads, the search of
// transcripts and captions, and a channel's past broadcasts.
//
// From DATA/standin.json it reads:
//   "channels": {"<name>": {"vods": [<past broadcast records>] or "vods_error": "<text>"}}
//   "vod_info": {"<link>": {"title", "channel", "duration"}}   what a scan learns of a link
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { PAD, probe } from './standin_render.mjs';

const VIDEO_TYPES = ['.mp4', '.mkv', '.mov', '.ts', '.webm', '.flv', '.avi', '.m4v'];
const ID_RE = /^\d{8}-\d{6}-[0-9a-f]{4}$/;

export function platformOf(url) {
  const t = String(url || '');
  if (t.includes('twitch.tv')) return 'twitch';
  if (t.includes('kick.com')) return 'kick';
  if (t.includes('youtube.com') || t.includes('youtu.be')) return 'youtube';
  return 'other';
}

// The upload's stored name: the last component, every character outside
// letters, numbers, "_", ".", "-" and the blank replaced by "_", at most 120
// characters; "video.mp4" when nothing is left.
export function cleanUploadName(name) {
  let last = String(name).split(/[/\\]/).pop();
  last = last.replace(/^[A-Za-z]:/, '');
  const kept = [...last].map((c) => (/[\p{L}\p{N}_. -]/u.test(c) ? c : '_')).slice(0, 120).join('');
  return kept || 'video.mp4';
}

const TRIM = /^[.,!?"']+|[.,!?"']+$/g;
function searchWords(words, base, terms, out, limit) {
  if (!Array.isArray(words)) throw new Error('words is not a list');
  const tokens = words.map((w) => {
    if (!w || typeof w.w !== 'string' || w.s === undefined) throw new Error('a word without "w" or "s"');
    return w.w.toLowerCase().replace(TRIM, '');
  });
  const n = terms.length;
  for (let i = 0; i + n <= tokens.length; i++) {
    let ok = true;
    for (let k = 0; k < n && ok; k++) ok = k === n - 1 ? tokens[i + k].startsWith(terms[k]) : tokens[i + k] === terms[k];
    if (!ok) continue;
    const text = words.slice(Math.max(0, i - 8), Math.min(words.length, i + n + 10)).map((w) => w.w).join(' ');
    out.push({ ...base, time: words[i].s, text });
    if (out.length >= limit) return true;
  }
  return false;
}

export function addScanRoutes(ctx) {
  const { route, DATA, settings, clips, saveClip, newClipId, runtime, worker, jsonBody, HttpError, InputError } = ctx;
  const SCAN_DIR = path.join(DATA, 'scans');
  const UPLOAD_DIR = path.join(DATA, 'uploads');
  fs.mkdirSync(SCAN_DIR, { recursive: true });
  fs.mkdirSync(UPLOAD_DIR, { recursive: true });
  const jobs = new Map();
  const queue = [];
  let running = false;

  for (const entry of fs.readdirSync(SCAN_DIR, { withFileTypes: true })) {
    try {
      const job = JSON.parse(fs.readFileSync(path.join(SCAN_DIR, entry.name, 'job.json'), 'utf8'));
      if (!job || typeof job.id !== 'string' || !ID_RE.test(job.id) || !('status' in job)) continue;
      if (!['done', 'failed'].includes(job.status)) {
        job.status = 'failed';
        job.error = 'App was closed during the scan';
      }
      jobs.set(job.id, job);
    } catch { /* skipped, as the program does */ }
  }

  const save = (job) => {
    if (jobs.get(job.id) !== job) return;
    const dir = path.join(SCAN_DIR, job.id);
    fs.writeFileSync(path.join(dir, 'job.json.tmp'), JSON.stringify(job, null, 2));
    fs.renameSync(path.join(dir, 'job.json.tmp'), path.join(dir, 'job.json'));
  };
  const set = (job, fields) => { Object.assign(job, fields); save(job); };
  const list = () => [...jobs.values()].map((j) => JSON.parse(JSON.stringify(j)))
    .sort((a, b) => (Number(b.created) || 0) - (Number(a.created) || 0));
  const stepMs = () => Number(runtime.scan_step_ms ?? 350);
  const pause = () => new Promise((r) => setTimeout(r, stepMs()));

  function newScanId() {
    for (;;) {
      const id = newClipId();
      if (!jobs.has(id) && !fs.existsSync(path.join(SCAN_DIR, id))) return id;
    }
  }

  function makeClip(job, t, moment) {
    const before = Number(settings.clip_before) || 0;
    const after = Number(settings.clip_after) || 0;
    const t0 = Math.max(0, t - before - PAD);
    let t1 = t + after + PAD;
    if (Number(job.duration)) t1 = Math.min(t1, Number(job.duration));
    const m = moment && Object.keys(moment).length ? moment
      : { time: t, score: 0, source: 'manual', detail: 'picked by you', words: [] };
    const channel = job.channel || 'Scan';
    const preset = (settings.layout_presets || {})[channel] || {};
    const now = Date.now() / 1000;
    const rec = {
      id: newClipId(), channel, created: now, moment_time: m.time, score: m.score ?? 0, source: m.source ?? 'manual',
      detail: m.detail ?? '', words: m.words ?? [], status: 'waiting', error: '', in: PAD, out: null, layout: null,
      crop_box: null, face_box: null, game_box: null, split_ratio: 0.4, title: '', remove_silence: null,
      favorite: false, duration: 0, origin: null,
    };
    for (const k of ['layout', 'crop_box', 'face_box', 'game_box', 'split_ratio']) if (preset[k] !== undefined && preset[k] !== null) rec[k] = preset[k];
    rec.origin = { kind: job.kind, scan: job.id, url: job.url, path: job.path, t, title: job.title };
    rec.in = Math.max(0, t - before - t0);
    clips.set(rec.id, rec);
    saveClip(rec);
    job.clips.push(rec.id);
    save(job);
    if (job.kind === 'vod') worker.submit('fetch', rec.id, { url: job.url, start: t0, end: t1 });
    else worker.submit('cutfile', rec.id, { path: job.path, start: t0, end: t1 });
    return rec;
  }

  async function scan(job) {
    set(job, { status: 'running', step: 'Reading video info', progress: 0.02 });
    await pause();
    if (job.kind === 'vod') {
      const info = (runtime.vod_info || {})[job.url] || {};
      job.title = info.title || job.url;
      job.channel = info.channel || '';
      job.duration = Number(info.duration) || 0;
      job.thumbnail = info.thumbnail ?? null;
    } else {
      job.duration = (await probe(job.path)).duration;
      job.channel = 'My videos';
    }
    let end = job.end || job.duration;
    if (job.duration) end = Math.min(end, job.duration);
    const start = end ? Math.max(0, Math.min(job.start, end - 30)) : job.start;
    set(job, { start, end });
    set(job, { step: 'Getting the audio', progress: 0.05 });
    await pause();
    if (job.kind === 'vod') { set(job, { progress: 0.2 }); await pause(); }
    const secs = Math.floor((end || start + 600) - start);
    if (secs < 20) throw new Error('That section is too short to scan');
    set(job, { step: 'Listening for loud moments', progress: 0.35 });
    await pause();
    if (job.transcribe) {
      set(job, { step: 'Transcribing speech', progress: 0.4 });
      await pause();
      set(job, { progress: 0.6 });
      await pause();
      const file = path.join(SCAN_DIR, job.id, 'transcript.json');
      fs.writeFileSync(file, JSON.stringify({ language: 'en', words: [] }, null, 2));
      set(job, { has_transcript: true, progress: 0.8 });
    }
    if (job.kind === 'vod' && job.platform === 'youtube') {
      set(job, { step: 'Reading the chat replay', progress: 0.82 });
      await pause();
    }
    set(job, { step: 'Picking the best moments', progress: 0.9 });
    await pause();
    const n = Math.min(job.max_clips, Math.max(0, Math.floor(secs / 45)));
    const picks = [];
    for (let k = 0; k < n; k++) {
      picks.push({
        time: start + Math.round((secs * (k + 1)) / (n + 1)), score: Math.round((9.6 - ((k * 7) % 5) * 0.9) * 10) / 10,
        source: 'scan', detail: k % 2 ? 'loud' : 'loud + speech', words: [],
      });
    }
    set(job, { moments: picks, step: 'Making clips', progress: 0.95 });
    for (const m of [...picks].sort((a, b) => b.score - a.score)) makeClip(job, m.time, m);
    set(job, { status: 'done', step: `Found ${picks.length} moments`, progress: 1.0 });
  }

  async function runQueue() {
    if (running) return;
    running = true;
    while (queue.length) {
      const job = jobs.get(queue.shift());
      if (!job) continue;
      try {
        await scan(job);
      } catch (err) {
        set(job, { status: 'failed', error: String(err.message || '').slice(0, 400), step: 'Failed' });
      }
    }
    running = false;
  }

  // A scan request with the program's defaults for what it leaves out.
  function scanIn(body) {
    const out = { url: null, path: null, start: 0, end: null, transcribe: true, max_clips: null };
    for (const k of Object.keys(out)) if (body[k] !== undefined && body[k] !== null) out[k] = body[k];
    return out;
  }

  route('GET', '/api/scans', () => list());
  route('POST', '/api/scans', async (req) => {
    const b = scanIn(await jsonBody(req));
    const url = b.url === null ? null : (b.url.trim() || null);
    const file = b.path || null;
    if (!url && !file) throw new InputError('Paste a link or choose a file');
    const id = newScanId();
    const job = {
      id, created: Date.now() / 1000, kind: file ? 'file' : 'vod', url, path: file,
      platform: file ? 'file' : platformOf(url), title: file ? file.split(/[/\\]/).pop() : url, channel: '', duration: 0,
      start: b.start ? Number(b.start) : 0.0, end: b.end ? Number(b.end) : null, transcribe: Boolean(b.transcribe),
      max_clips: b.max_clips ? b.max_clips : Number(settings.scan_max_clips) || 8, status: 'queued', step: 'Waiting',
      progress: 0.0, error: '', moments: [], clips: [], has_transcript: false, has_chat: false,
    };
    if (file && !fs.existsSync(file)) throw new InputError("That file doesn't exist");
    fs.mkdirSync(path.join(SCAN_DIR, id), { recursive: true });
    jobs.set(id, job);
    save(job);
    queue.push(id);
    setTimeout(runQueue, 0);
    return job;
  });
  route('DELETE', '/api/scans/{sid}', (req, p) => {
    if (jobs.has(p.sid)) {
      jobs.delete(p.sid);
      const i = queue.indexOf(p.sid);
      if (i >= 0) queue.splice(i, 1);
      fs.rmSync(path.join(SCAN_DIR, p.sid), { recursive: true, force: true });
    }
    return { ok: true };
  });
  route('POST', '/api/scans/{sid}/clip', async (req, p) => {
    const body = await jsonBody(req);
    const job = jobs.get(p.sid);
    if (!job) throw new HttpError(404, { detail: 'Not Found' });
    return { ...makeClip(job, body.time, null) };
  });

  route('PUT', '/api/upload', (req) => new Promise((resolve, reject) => {
    const q = new URL(req.url, 'http://x').searchParams;
    const name = cleanUploadName(q.get('name'));
    if (!VIDEO_TYPES.some((t) => name.toLowerCase().endsWith(t))) {
      req.resume();
      reject(new InputError("That doesn't look like a video file"));
      return;
    }
    const target = path.join(UPLOAD_DIR, name);
    const temp = path.join(UPLOAD_DIR, `.upload-${crypto.randomBytes(6).toString('hex')}.part`);
    const out = fs.createWriteStream(temp);
    let done = false;
    const drop = (err) => {
      if (done) return;
      done = true;
      out.destroy();
      fs.rmSync(temp, { force: true });
      reject(err);
    };
    req.on('aborted', () => drop(new Error('the upload was cut off')));
    req.on('error', drop);
    out.on('error', drop);
    req.pipe(out);
    out.on('finish', () => {
      if (done) return;
      done = true;
      fs.renameSync(temp, target);
      resolve({ path: target });
    });
  }));

  route('GET', '/api/search', (req) => {
    const q = new URL(req.url, 'http://x').searchParams;
    const norm = q.get('q').trim().toLowerCase();
    if ([...norm].length < 2) return [];
    const terms = norm.split(/\s+/u);
    const out = [];
    const folders = fs.readdirSync(SCAN_DIR).filter((n) => fs.existsSync(path.join(SCAN_DIR, n, 'transcript.json')))
      .sort((a, b) => (a.toLowerCase() < b.toLowerCase() ? 1 : a.toLowerCase() > b.toLowerCase() ? -1 : 0));
    for (const folder of folders) {
      let job;
      let words;
      try {
        job = JSON.parse(fs.readFileSync(path.join(SCAN_DIR, folder, 'job.json'), 'utf8'));
        words = JSON.parse(fs.readFileSync(path.join(SCAN_DIR, folder, 'transcript.json'), 'utf8')).words;
      } catch { continue; }
      if (searchWords(words, { kind: 'scan', scan: job.id, title: job.title, channel: job.channel }, terms, out, 40)) return out;
    }
    const sorted = [...clips.values()].sort((a, b) => (Number(b.created) || 0) - (Number(a.created) || 0));
    for (const clip of sorted) {
      const file = path.join(DATA, 'clips', clip.id, 'captions.json');
      if (!fs.existsSync(file)) continue;
      let words;
      try { words = JSON.parse(fs.readFileSync(file, 'utf8')).words; } catch { continue; }
      const title = typeof clip.title === 'string' && clip.title ? clip.title : clip.channel;
      if (searchWords(words, { kind: 'clip', clip: clip.id, title, channel: clip.channel }, terms, out, 40)) break;
    }
    return out;
  });

  route('GET', '/api/channels/{name}/vods', (req, p) => {
    if (!settings.channels.some((r) => r.name === p.name)) throw new HttpError(404, { detail: 'Not Found' });
    const info = (runtime.channels || {})[p.name] || {};
    if (info.vods_error) throw new InputError(`Couldn't load past streams: ${[...String(info.vods_error)].slice(0, 160).join('')}`);
    return Array.isArray(info.vods) ? info.vods.slice(0, 12) : [];
  });

  return {
    // The state report's "scanning".
    scanning: () => list().filter((j) => j.status === 'queued' || j.status === 'running')
      .map((j) => ({ id: j.id, title: j.title, step: j.step, progress: j.progress })),
  };
}
