// Data folders for the page tests: settings, channels and clip folders laid
// out as the program keeps them, with small media made by FFmpeg.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';

export function ffmpeg(args) {
  try {
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (err) {
    throw new Error(`ffmpeg ${args.join(' ')} failed: ${err.stderr ? err.stderr.toString() : err.message}`);
  }
}

// A lavfi source with further options: "testsrc2" or "gradients=seed=3".
export const lavfi = (source, options) => `${source}${source.includes('=') ? ':' : '='}${options}`;

// A vertical clip video (H.264 + AAC, 360x640) and its still, made from one
// of FFmpeg's test sources.
export function makeClipMedia(dir, { seconds = 4, source = 'testsrc2', tone = 440 } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const video = path.join(dir, 'vertical.mp4');
  const thumb = path.join(dir, 'thumb.jpg');
  ffmpeg(['-f', 'lavfi', '-i', lavfi(source, 'size=360x640:rate=30'),
    '-f', 'lavfi', '-i', `sine=frequency=${tone}:duration=${seconds}`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '64k',
    '-movflags', '+faststart', '-t', String(seconds), video]);
  ffmpeg(['-ss', String(Math.min(1, seconds / 2)), '-i', video, '-frames:v', '1', '-q:v', '4', thumb]);
  return { video, thumb };
}

// A still picture, for a channel's preview ("live.jpg").
export function makePicture(file, { source = 'testsrc2', size = '640x360' } = {}) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  ffmpeg(['-f', 'lavfi', '-i', lavfi(source, `size=${size}:rate=1`), '-frames:v', '1', '-q:v', '4', file]);
  return file;
}

let idCounter = 0;
// A clip id of the program's form, made unique within this process.
export function clipId(epochSeconds) {
  const d = new Date(epochSeconds * 1000);
  const p = (n, w = 2) => String(n).padStart(w, '0');
  idCounter++;
  return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}-${(idCounter & 0xffff).toString(16).padStart(4, '0')}`;
}

// A clip record with the program's 22 keys in their order, then the keys a
// finished render adds.
export function clipRecord(fields) {
  const created = fields.created ?? Date.now() / 1000;
  const rec = {
    id: fields.id ?? clipId(created),
    channel: 'rivermoth', created, moment_time: created - 30, score: 6.4, source: 'chat', detail: 'chat x4.2',
    words: [], status: 'ready', error: '', in: 8, out: 45, layout: null, crop_box: null, face_box: null,
    game_box: null, split_ratio: 0.4, title: '', remove_silence: null, favorite: false, duration: 37,
    origin: { kind: 'live', t: created - 30 },
  };
  for (const [k, v] of Object.entries(fields)) if (k !== 'id' && k !== 'created') rec[k] = v;
  if (rec.status === 'ready' && rec.rendered === undefined) {
    rec.source_duration = 53; rec.source_w = 1280; rec.source_h = 720; rec.rendered = created + 60;
    if (rec.layout === null) rec.layout = 'blur';
  }
  return rec;
}

export function writeClip(dataDir, record, media) {
  const dir = path.join(dataDir, 'clips', record.id);
  fs.mkdirSync(dir, { recursive: true });
  // Working statuses survive a start of the stand-in only when it is told so;
  // the program marks them failed at start, as a restart would.
  fs.writeFileSync(path.join(dir, 'meta.json'), JSON.stringify(record, null, 2));
  if (media) {
    fs.copyFileSync(media.video, path.join(dir, 'vertical.mp4'));
    fs.copyFileSync(media.thumb, path.join(dir, 'thumb.jpg'));
  }
  return record;
}

export function writeSettings(dataDir, values) {
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify(values, null, 2));
}

// What the stand-in reports of each channel's watcher (the program learns it
// from the sites).
export function writeStandin(dataDir, value) {
  fs.writeFileSync(path.join(dataDir, 'standin.json'), JSON.stringify(value, null, 2));
}

export function channel(platform, name) {
  const url = platform === 'twitch' ? `https://www.twitch.tv/${name}`
    : platform === 'kick' ? `https://kick.com/${name}` : `https://www.youtube.com/${name}/live`;
  return { url, name, platform, enabled: true };
}
