// Numbers and times as the page shows them.

// A value the server sent as text, or '' when it is anything else.
export const text = (v) => (typeof v === 'string' ? v : '');

// 3725 -> "1:02:05", 37 -> "0:37"
export function clock(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const hh = Math.floor(s / 3600);
  const mm = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return hh ? `${hh}:${String(mm).padStart(2, '0')}:${ss}` : `${mm}:${ss}`;
}

// Seconds since the epoch -> "just now", "5 min ago", "3 h ago", "2 days ago", or a date.
export function ago(epochSeconds, nowMs = Date.now()) {
  const t = Number(epochSeconds);
  if (!Number.isFinite(t) || t <= 0) return '';
  const d = Math.max(0, nowMs / 1000 - t);
  if (d < 45) return 'just now';
  if (d < 3600) return `${Math.max(1, Math.round(d / 60))} min ago`;
  if (d < 86400) return `${Math.round(d / 3600)} h ago`;
  if (d < 7 * 86400) {
    const days = Math.round(d / 86400);
    return days === 1 ? 'yesterday' : `${days} days ago`;
  }
  return new Date(t * 1000).toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
}

export function dateTime(epochSeconds) {
  const t = Number(epochSeconds);
  if (!Number.isFinite(t) || t <= 0) return '';
  return new Date(t * 1000).toLocaleString(undefined, {
    day: 'numeric', month: 'short', year: 'numeric', hour: '2-digit', minute: '2-digit',
  });
}

export function rate(value) {
  const n = Number(value) || 0;
  return n >= 10 ? n.toFixed(0) : n.toFixed(1);
}

export const PLATFORMS = { twitch: 'Twitch', kick: 'Kick', youtube: 'YouTube' };
export const platformName = (p) => PLATFORMS[p] || (p ? String(p) : 'Channel');

// Channel status -> [label, tone]
export function channelStatus(status) {
  switch (status) {
    case 'recording': return ['Recording', 'rec'];
    case 'offline': return ['Offline', 'idle'];
    case 'starting': return ['Checking', 'info'];
    case 'error': return ['Error', 'bad'];
    case 'stopped': return ['Stopped', 'idle'];
    case 'paused': return ['Switched off', 'off'];
    default: return [status ? String(status) : 'Unknown', 'idle'];
  }
}

// The statuses in which a clip is still being made, in the order the render
// worker passes through them.
export const BUSY = ['waiting', 'cutting', 'captions', 'rendering', 'downloading', 'queued'];
// Those of them in which the render worker is at work on the clip.
export const WORKING = ['cutting', 'captions', 'rendering', 'downloading'];

// A clip of a live broadcast waits first for the recording to pass the end of
// its moment (the time after it); every other wait is for the render queue.
const isLive = (clip) => Boolean(clip && clip.origin && typeof clip.origin === 'object' && clip.origin.kind === 'live');

export function clipStatus(status, clip = null) {
  switch (status) {
    case 'waiting': return isLive(clip)
      ? { label: 'Waiting', long: 'Waiting for the broadcast to reach the end of the moment', step: 0, tone: 'info' }
      : { label: 'Waiting', long: 'Waiting for its turn', step: 0, tone: 'info' };
    case 'queued': return { label: 'Queued', long: 'Waiting for its turn', step: 0, tone: 'info' };
    case 'cutting': return { label: 'Cutting', long: 'Cutting the recording', step: 1, tone: 'info' };
    case 'downloading': return { label: 'Downloading', long: 'Downloading the section', step: 1, tone: 'info' };
    case 'captions': return { label: 'Captions', long: 'Writing captions', step: 2, tone: 'info' };
    case 'rendering': return { label: 'Rendering', long: 'Rendering the vertical video', step: 3, tone: 'info' };
    case 'ready': return { label: 'Ready', long: 'Ready', step: 4, tone: 'good' };
    case 'failed': return { label: 'Failed', long: 'Failed', step: -1, tone: 'bad' };
    default: return { label: status ? String(status) : 'Unknown', long: String(status || 'Unknown'), step: 0, tone: 'info' };
  }
}

export function momentSource(source) {
  switch (source) {
    case 'chat': return 'Chat burst';
    case 'audio': return 'Loud moment';
    case 'manual': return 'Clipped by you';
    case 'scan': return 'Found in a scan';
    default: return source ? String(source) : '';
  }
}

// Seconds with tenths: 62.46 -> "1:02.5".
export function clockTenths(seconds) {
  const t = Math.max(0, Math.round((Number(seconds) || 0) * 10) / 10);
  const whole = Math.floor(t);
  return `${clock(whole)}.${Math.round((t - whole) * 10) % 10}`;
}

// A time the user typed: "90", "1:30", "1:02:03" or "75.5"; null when it is
// not one. Empty text gives `empty`.
export function parseTime(text, empty = null) {
  const t = String(text ?? '').trim();
  if (!t) return empty;
  if (!/^\d+(\.\d+)?$|^\d+(:[0-5]?\d){1,2}(\.\d+)?$/.test(t)) return null;
  return t.split(':').reduce((sum, part) => sum * 60 + Number(part), 0);
}

// Scan status -> [label, tone]
export function scanStatus(status) {
  switch (status) {
    case 'queued': return ['Waiting', 'info'];
    case 'running': return ['Scanning', 'info'];
    case 'done': return ['Done', 'good'];
    case 'failed': return ['Failed', 'bad'];
    default: return [status ? String(status) : 'Unknown', 'idle'];
  }
}

export function sourceKind(scan) {
  if (scan.kind === 'file') return 'Video file';
  return PLATFORMS[scan.platform] ? `${PLATFORMS[scan.platform]} broadcast` : 'Past broadcast';
}

// What the user can do about a clip that failed: for a failure of the speech
// model (captions need it, and it is downloaded once), the way forward; else
// nothing.
export function failureHint(error) {
  if (!/speech model/i.test(text(error))) return '';
  return 'Captions need the speech model, which is downloaded once while you are online. '
    + 'Turn captions off in Settings, or let the model download, then render the clip again from its editor.';
}

// The same for a scan that failed for the speech model.
export function scanFailureHint(error) {
  if (!/speech model/i.test(text(error))) return '';
  return 'Transcribing speech needs the speech model, which is downloaded once while you are online. '
    + 'Start the scan again with “Transcribe speech” switched off, or once the model can download.';
}
