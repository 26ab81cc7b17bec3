// Data for the scan, search and editor tests: scan folders laid out as the
// program keeps them (scans/<id>/job.json, transcript.json), landscape source
// videos made by FFmpeg, and transcripts with word times.
import fs from 'node:fs';
import path from 'node:path';
import { ffmpeg, clipId, lavfi } from './fixture.mjs';

// A landscape video as a clip's "source.mp4" or a file to scan (H.264 + AAC).
export function makeSource(file, { seconds = 20, size = '640x360', source = 'testsrc2', tone = 440 } = {}) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  ffmpeg(['-f', 'lavfi', '-i', lavfi(source, `size=${size}:rate=25`), '-f', 'lavfi', '-i', `sine=frequency=${tone}:duration=${seconds}`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25', '-c:a', 'aac', '-b:a', '64k',
    '-movflags', '+faststart', '-t', String(seconds), file]);
  return file;
}

// A scan job record with the program's 21 keys in their order.
export function scanRecord(fields) {
  const created = fields.created ?? Date.now() / 1000;
  const job = {
    id: fields.id ?? clipId(created), created, kind: 'vod', url: 'https://www.twitch.tv/videos/2217001234', path: null,
    platform: 'twitch', title: 'Past broadcast', channel: 'rivermoth', duration: 7200, start: 0, end: 7200,
    transcribe: true, max_clips: 8, status: 'done', step: 'Found 0 moments', progress: 1.0, error: '', moments: [],
    clips: [], has_transcript: false, has_chat: false,
  };
  for (const [k, v] of Object.entries(fields)) if (k !== 'id' && k !== 'created') job[k] = v;
  return job;
}

// Words of a transcript from a sentence, one every `gap` seconds from `at`.
export function wordsOf(sentence, at, gap = 0.4) {
  return sentence.split(' ').filter(Boolean).map((w, i) => {
    const s = Math.round((at + i * gap) * 100) / 100;
    return { w, s, e: Math.round((s + gap * 0.8) * 100) / 100 };
  });
}

export function writeScan(dataDir, job, words) {
  const dir = path.join(dataDir, 'scans', job.id);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'job.json'), JSON.stringify(job, null, 2));
  if (words) fs.writeFileSync(path.join(dir, 'transcript.json'), JSON.stringify({ language: 'en', words }, null, 2));
  return job;
}

export function writeCaptions(dataDir, clipIdValue, words) {
  const dir = path.join(dataDir, 'clips', clipIdValue);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'captions.json'), JSON.stringify({ language: 'en', words }, null, 2));
}
