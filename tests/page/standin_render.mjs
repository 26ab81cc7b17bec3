// The stand-in's render worker and clip edit route: render jobs of the
// program's four kinds run one at a time, first in first out, with FFmpeg
// making small real media ("source.mp4", "vertical.mp4", "thumb.jpg"), and
// each status held a moment so that the page sees it. PATCH /api/clips/{cid}
// follows the program's edit rules.
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';

export const PAD = 8;
export const BUSY = ['waiting', 'cutting', 'captions', 'rendering', 'downloading', 'queued'];
const LAYOUT_KEYS = ['layout', 'crop_box', 'face_box', 'game_box', 'split_ratio'];
const W = 360;
const H = 640;

function run(cmd, args, cwd) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { cwd, maxBuffer: 1 << 20 }, (err, stdout, stderr) => {
      if (err) reject(new Error(String(stderr || err.message).trim().split('\n').slice(-3).join('\n') || `${cmd} failed`));
      else resolve(String(stdout));
    });
  });
}
const ffmpeg = (args, cwd) => run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], cwd);

export async function probe(file) {
  const out = await run('ffprobe', ['-v', 'error', '-show_entries', 'format=duration:stream=width,height,codec_type',
    '-of', 'json', file]);
  const info = JSON.parse(out);
  const video = (info.streams || []).find((s) => s.codec_type === 'video') || {};
  return { duration: Number(info.format && info.format.duration) || 0, width: video.width || 0, height: video.height || 0 };
}

const round = (v, d) => Number(Number(v).toFixed(d));
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export function defaultBoxes(srcW, srcH, ratio = 0.4) {
  const a = srcW / srcH;
  const cw = 0.5625 / a;
  const fh = Math.min(1, (0.26 * a) / (1080 / (1920 * ratio)));
  const gw = Math.min(1, (1080 / (1920 * (1 - ratio))) / a);
  return {
    crop_box: [round(0.5 - cw / 2, 4), 0, round(cw, 4), 1],
    face_box: [0, 0, 0.26, round(fh, 4)],
    game_box: [round(0.5 - gw / 2, 4), 0, round(gw, 4), 1],
    split_ratio: ratio,
  };
}

// The box rule of the edit: exactly 4 numbers, each clamped to 0..1 and
// rounded to 4 decimals; anything else is not taken.
export function checkedBox(v) {
  if (!Array.isArray(v) || v.length !== 4 || !v.every((n) => typeof n === 'number' && Number.isFinite(n))) return null;
  return v.map((n) => round(clamp(n, 0, 1), 4));
}

function cropFilter(box) {
  let [x, y, w, h] = box.map((n) => clamp(Number(n), 0, 1));
  w = Math.max(0.02, Math.min(w, 1 - x));
  h = Math.max(0.02, Math.min(h, 1 - y));
  return `crop=iw*${w.toFixed(4)}:ih*${h.toFixed(4)}:iw*${x.toFixed(4)}:ih*${y.toFixed(4)}`;
}
const fit = (w, h) => `scale=${w}:${h}:force_original_aspect_ratio=increase,crop=${w}:${h}`;

function layoutGraph(layout, clip, defaults) {
  const box = (k) => (Array.isArray(clip[k]) && clip[k].length === 4 ? clip[k] : defaults[k]);
  if (layout === 'crop') return `[0:v]${cropFilter(box('crop_box'))},${fit(W, H)}[vl]`;
  if (layout === 'split') {
    const r = clamp(Number(clip.split_ratio) || 0.4, 0.2, 0.7);
    const ht = Math.floor(Math.floor(H * r) / 2) * 2;
    return `[0:v]split[sa][sb];[sa]${cropFilter(box('face_box'))},${fit(W, ht)}[st];`
      + `[sb]${cropFilter(box('game_box'))},${fit(W, H - ht)}[sbt];[st][sbt]vstack[vl]`;
  }
  // The blurred background, cheaply: scaled far down and up again.
  return `[0:v]split[ba][bb];[ba]${fit(W / 10, H / 10)},scale=${W}:${H},eq=brightness=-0.12[bg];[bb]scale=${W}:-2[fg];`
    + `[bg][fg]overlay=0:(H-h)/2-${H / 16}[vl]`;
}

export class RenderWorker {
  // ctx: {clips, saveClip, settings, clipDir(id), stepMs()}
  constructor(ctx) {
    this.ctx = ctx;
    this.jobs = [];
    this.busy = false;
  }

  waiting() { return this.jobs.length; }

  submit(kind, cid, args = {}) {
    this.jobs.push({ kind, cid, args });
    // Taken up later, as the program's worker thread does: never inside the
    // request that queued it.
    if (!this.busy) {
      this.busy = true;
      setTimeout(() => this.next(), 0);
    }
  }

  update(cid, fields) {
    const clip = this.ctx.clips.get(cid);
    if (!clip) return null;
    Object.assign(clip, fields);
    this.ctx.saveClip(clip);
    return clip;
  }

  pause() { return new Promise((r) => setTimeout(r, this.ctx.stepMs())); }

  async next() {
    const job = this.jobs.shift();
    if (!job) { this.busy = false; return; }
    this.busy = true;
    if (this.ctx.clips.has(job.cid)) {
      try {
        await this.work(job);
      } catch (err) {
        this.update(job.cid, { status: 'failed', error: String(err.message || err).slice(0, 400) });
      }
    }
    this.next();
  }

  async work({ kind, cid, args }) {
    const dir = this.ctx.clipDir(cid);
    if (kind !== 'render') {
      await this.pause();
      if (kind === 'cutfile') {
        this.update(cid, { status: 'cutting' });
        if (!fs.existsSync(args.path)) throw new Error(`No such video file: ${args.path}`);
        await ffmpeg(['-ss', args.start.toFixed(2), '-to', args.end.toFixed(2), '-i', `file:${path.resolve(args.path)}`,
          '-vf', 'scale=-2:240', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
          '-movflags', '+faststart', 'source.mp4'], dir);
      } else {
        // A past broadcast: the download is stood in for by a test picture.
        this.update(cid, { status: kind === 'fetch' ? 'downloading' : 'cutting' });
        const secs = Math.max(1, (args.end ?? 30) - (args.start ?? 0));
        await ffmpeg(['-f', 'lavfi', '-i', `testsrc2=size=426x240:rate=25:duration=${secs}`, '-f', 'lavfi',
          '-i', `sine=frequency=330:duration=${secs}`, '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
          '-c:a', 'aac', '-shortest', '-movflags', '+faststart', 'source.mp4'], dir);
      }
      await this.pause();
      const pr = await probe(path.join(dir, 'source.mp4'));
      if (pr.duration <= 1) throw new Error('The cut came out empty');
      const clip = this.ctx.clips.get(cid);
      if (!clip) return;
      const settings = this.ctx.settings;
      const inPt = Math.min(Number(clip.in) || 0, Math.max(0, pr.duration - 3));
      const out0 = clip.out === null || clip.out === undefined
        ? Math.min(pr.duration, inPt + settings.clip_before + settings.clip_after) : Number(clip.out);
      const fields = { source_duration: pr.duration, source_w: pr.width, source_h: pr.height, in: inPt, out: Math.max(out0, inPt + 3) };
      const boxes = defaultBoxes(pr.width, pr.height, Number(clip.split_ratio) || 0.4);
      for (const [k, v] of Object.entries(boxes)) if (clip[k] === null || clip[k] === undefined) fields[k] = v;
      this.update(cid, fields);
      if (settings.captions) {
        this.update(cid, { status: 'captions' });
        await this.pause();
      }
    }
    await this.render(cid, dir);
  }

  async render(cid, dir) {
    const clip = this.update(cid, { status: 'rendering', error: '' });
    if (!clip) return;
    await this.pause();
    const layout = clip.layout || this.ctx.settings.layout;
    const tIn = Number(clip.in);
    const tOut = Number(clip.out);
    if (!Number.isFinite(tIn) || !Number.isFinite(tOut)) throw new Error('The clip has no range to render');
    const defaults = defaultBoxes(clip.source_w || 1920, clip.source_h || 1080, Number(clip.split_ratio) || 0.4);
    const graph = `${layoutGraph(layout, clip, defaults)};[vl]setsar=1,fps=25[vout]`;
    await ffmpeg(['-ss', tIn.toFixed(2), '-t', (tOut - tIn).toFixed(2), '-i', 'source.mp4', '-filter_complex', graph,
      '-map', '[vout]', '-map', '0:a?', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
      '-movflags', '+faststart', 'vertical.tmp.mp4'], dir);
    fs.renameSync(path.join(dir, 'vertical.tmp.mp4'), path.join(dir, 'vertical.mp4'));
    const dur = Math.max(1, tOut - tIn);
    await ffmpeg(['-ss', Math.min(dur / 2, 3).toFixed(2), '-i', 'vertical.mp4', '-frames:v', '1', '-vf', 'scale=360:-2', 'thumb.jpg'], dir);
    this.update(cid, { status: 'ready', duration: round(dur, 1), layout, rendered: Date.now() / 1000 });
  }
}

// PATCH /api/clips/{cid}, with the program's rules.
export function addEditRoute({ route, clips, saveClip, settings, saveSettings, clipDir, worker, jsonBody, HttpError }) {
  route('PATCH', '/api/clips/{cid}', async (req, p) => {
    const body = await jsonBody(req);
    const given = (k) => body[k] !== undefined && body[k] !== null;

    const clip = clips.get(p.cid);
    if (!clip) throw new HttpError(404, { detail: 'Not Found' });
    const changes = {};
    let rerender = false;
    if (given('favorite')) changes.favorite = body.favorite;
    const dur = Number(clip.source_duration) || 0;
    if (given('start')) {
      changes.in = Math.max(0, Math.min(body.start, dur - 1));
      rerender = true;
      if (!given('end') && typeof clip.out === 'number' && changes.in + 1 > clip.out) {
        changes.out = dur > 0 ? Math.min(changes.in + 1, dur) : changes.in + 1;
      }
    }
    if (given('end')) {
      const base = given('start') ? changes.in : Number(clip.in) || 0;
      changes.out = Math.max(base + 1, Math.min(body.end, dur));
      rerender = true;
    }
    if (['blur', 'crop', 'split'].includes(body.layout)) { changes.layout = body.layout; rerender = true; }
    for (const k of ['crop_box', 'face_box', 'game_box']) {
      const box = given(k) ? checkedBox(body[k]) : null;
      if (box) { changes[k] = box; rerender = true; }
    }
    if (given('split_ratio')) { changes.split_ratio = clamp(body.split_ratio, 0.2, 0.7); rerender = true; }
    if (given('title')) { changes.title = [...body.title.trim()].slice(0, 90).join(''); rerender = true; }
    if (given('remove_silence')) { changes.remove_silence = body.remove_silence; rerender = true; }

    if (rerender && BUSY.includes(clip.status)) throw new HttpError(400, { detail: 'This clip is still being made' });
    Object.assign(clip, changes);
    saveClip(clip);
    if (body.save_preset === true) {
      const preset = {};
      for (const k of LAYOUT_KEYS) preset[k] = clip[k] === undefined ? null : clip[k];
      settings.layout_presets = { ...(settings.layout_presets || {}), [clip.channel]: preset };
      saveSettings();
    }
    if (rerender && fs.existsSync(path.join(clipDir(clip.id), 'source.mp4'))) {
      clip.status = 'queued';
      saveClip(clip);
      worker.submit('render', clip.id);
    }
    return { ...clip };
  });
}
