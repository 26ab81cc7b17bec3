// The Scans view: a form that starts a scan of a past broadcast or of a
// video file (picked with the window's file dialog, or uploaded from the
// browser), a channel's past broadcasts to choose from, and the scan list,
// kept by id like the clip grid: each scan with its step and progress while it
// runs, its moments and the clips made from them, and "Clip this" at a time
// the user picks.
import { h, setText, setHidden, toggleClass, setAttr, placeInOrder } from './dom.js';
import { icon } from './icons.js';
import { api, uploadFile } from './api.js';
import { clock, ago, dateTime, parseTime, scanStatus, sourceKind, clipStatus, scanFailureHint, text } from './format.js';
import { toast, showError, armable, busy } from './ui.js';

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function sizeText(bytes) {
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let v = Number(bytes) || 0;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return `${i ? v.toFixed(v < 10 ? 1 : 0) : v} ${units[i]}`;
}

// The window's file dialog, when the page is shown in Lumaret's window.
function filePicker() {
  const b = window.api;
  return b && typeof b.pick_file === 'function' ? b : null;
}

function progressBar(label) {
  return h('div', { class: 'progress', attrs: { role: 'progressbar', 'aria-label': label, 'aria-valuemin': 0, 'aria-valuemax': 100 } },
    h('span', { class: 'progress-fill' }));
}

function setProgress(bar, share) {
  const pct = Math.round(Math.min(1, Math.max(0, share)) * 100);
  bar.firstChild.style.width = `${pct}%`;
  setAttr(bar, 'aria-valuenow', pct);
}

// ---------------------------------------------------------------------------

class ScanCard {
  constructor(view, scan) {
    this.view = view;
    this.id = scan.id;
    this.sig = '';
    this.scan = scan;

    this.kindIcon = h('span', { class: 'scan-icon' });
    this.title = h('h3', { class: 'scan-title' });
    this.meta = h('div', { class: 'scan-meta' });
    this.pill = h('span', { class: 'pill' }, h('span', { class: 'pill-dot' }), h('span', { class: 'pill-text' }));
    this.remove = h('button', { class: 'icon-button danger', type: 'button', title: 'Delete scan', attrs: { 'aria-label': 'Delete scan' } }, icon('trash'));
    armable(this.remove, 'Delete?', () => this.view.remove(this.id, this.remove, this.message));

    this.bar = progressBar('Scan progress');
    this.stepText = h('span', { class: 'scan-step-text' });
    this.pctText = h('span', { class: 'scan-pct' });
    this.progress = h('div', { class: 'scan-progress' }, h('div', { class: 'scan-progress-text' }, this.stepText, h('span', { class: 'grow' }), this.pctText), this.bar);
    this.errorEl = h('p', { class: 'error-box' });
    // What the user can do about the failure, when there is something.
    this.failHint = h('p', { class: 'scan-fail-hint', hidden: true });
    this.summary = h('p', { class: 'scan-summary' });

    this.track = h('div', { class: 'scan-track', title: 'Click to pick a time' });
    this.track.addEventListener('click', (e) => {
      if (e.target.closest('.scan-marker')) return;
      const r = this.track.getBoundingClientRect();
      const [a, b] = this.section();
      if (b > a) this.pick(a + ((e.clientX - r.left) / r.width) * (b - a));
    });
    this.trackStart = h('span');
    this.trackEnd = h('span');
    this.timeline = h('div', { class: 'scan-timeline' }, this.track, h('div', { class: 'tl-scale' }, this.trackStart, this.trackEnd));
    this.momentList = h('ul', { class: 'moments', attrs: { 'aria-label': 'Moments' } });

    const timeId = `pick-${scan.id}`;
    this.timeInput = h('input', { type: 'text', id: timeId, class: 'time-input', placeholder: 'h:mm:ss', spellcheck: false,
      attrs: { inputmode: 'numeric', 'aria-describedby': `${timeId}-error` } });
    this.timeInput.addEventListener('input', () => { this.timeInput.removeAttribute('aria-invalid'); this.showPicked(); });
    this.timeInput.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); this.clipAt(); } });
    this.clipButton = h('button', { class: 'button small primary', type: 'button', on: { click: () => this.clipAt() } },
      icon('scissors'), h('span', { text: 'Clip this' }));
    this.message = h('p', { class: 'error-box', id: `${timeId}-error`, attrs: { role: 'alert' }, hidden: true });
    this.pickHelp = h('span', { class: 'muted scan-pick-help' });
    this.pickRow = h('div', { class: 'scan-pick' },
      h('label', { htmlFor: timeId, text: 'Clip at' }), this.timeInput, this.clipButton, this.pickHelp);

    this.el = h('li', { class: 'scan card', dataset: { id: scan.id } },
      h('div', { class: 'scan-head' }, this.kindIcon,
        h('div', { class: 'scan-head-text' }, this.title, this.meta), this.pill, this.remove),
      this.progress, this.errorEl, this.failHint, this.summary, this.timeline, this.momentList, this.pickRow, this.message);
    this.update(scan, []);
  }

  section() {
    const s = this.scan;
    const a = num(s.start);
    const b = num(s.end) || num(s.duration);
    return [a, b];
  }

  update(scan, clips) {
    const sig = JSON.stringify([scan, clips.map((c) => [c.id, c.status, c.origin && c.origin.t, c.source])]);
    if (sig === this.sig) return;
    this.sig = sig;
    this.scan = scan;
    const status = text(scan.status);
    this.el.dataset.status = status;
    const running = status === 'queued' || status === 'running';

    this.kindIcon.replaceChildren(icon(scan.kind === 'file' ? 'file' : 'tv'));
    setText(this.title, text(scan.title) || text(scan.url) || text(scan.path) || 'Scan');
    this.title.title = text(scan.kind === 'file' ? scan.path : scan.url);
    const [a, b] = this.section();
    const meta = [sourceKind(scan), text(scan.channel), ago(scan.created)];
    if (b > 0) meta.push(`${clock(a)}–${clock(b)}`);
    else if (a > 0) meta.push(`from ${clock(a)}`);
    if (scan.has_transcript) meta.push('transcript searchable');
    setText(this.meta, meta.filter(Boolean).join(' · '));
    this.meta.title = dateTime(scan.created);

    const [label, tone] = scanStatus(status);
    this.pill.className = `pill tone-${tone}`;
    setText(this.pill.lastChild, label);

    setHidden(this.progress, !running);
    setText(this.stepText, text(scan.step) || 'Waiting');
    const share = num(scan.progress);
    setText(this.pctText, `${Math.round(share * 100)}%`);
    setProgress(this.bar, share);
    const error = status === 'failed' ? text(scan.error) : '';
    setText(this.errorEl, error ? error : status === 'failed' ? 'The scan failed' : '');
    setHidden(this.errorEl, status !== 'failed');
    const hint = scanFailureHint(error);
    setText(this.failHint, hint);
    setHidden(this.failHint, !hint);
    setText(this.summary, status === 'done' ? text(scan.step) : '');
    setHidden(this.summary, status !== 'done');

    this.showMoments(scan, clips);
    this.showPicked();
  }

  // The scan's moments and the clips made from it, in time order.
  showMoments(scan, clips) {
    const [a, b] = this.section();
    const moments = Array.isArray(scan.moments) ? scan.moments.filter((m) => m && typeof m.time === 'number') : [];
    const rows = moments.map((m) => ({ time: m.time, moment: m, clip: null }));
    for (const clip of clips) {
      const t = clip.origin && typeof clip.origin.t === 'number' ? clip.origin.t : null;
      if (t === null) continue;
      const row = rows.find((r) => r.moment && !r.clip && Math.abs(r.time - t) < 0.01);
      if (row) row.clip = clip;
      else rows.push({ time: t, moment: null, clip });
    }
    rows.sort((x, y) => x.time - y.time);

    const bar = b > a && !(scan.status === 'failed' && !rows.length);
    setHidden(this.timeline, !bar);
    setText(this.pickHelp, bar ? 'Pick a moment, click the bar or type a time of the video' : 'Type a time of the video, such as 1:02:03');
    setText(this.trackStart, clock(a));
    setText(this.trackEnd, clock(b));
    const markers = rows.filter((r) => b > a && r.time >= a && r.time <= b).map((r) => {
      const m = h('button', {
        class: `scan-marker ${r.moment ? 'is-moment' : 'is-pick'}`, type: 'button',
        title: r.moment ? `${clock(r.time)} · score ${r.moment.score}` : `${clock(r.time)} · your pick`,
        attrs: { 'aria-label': `Pick ${clock(r.time)}` }, on: { click: () => this.pick(r.time) },
      });
      m.style.left = `${((r.time - a) / (b - a)) * 100}%`;
      return m;
    });
    this.pickMarker = h('span', { class: 'scan-marker is-picked', hidden: true });
    this.track.replaceChildren(...markers, this.pickMarker);

    this.momentList.replaceChildren(...rows.map((r) => this.momentRow(r)));
    setHidden(this.momentList, rows.length === 0);
  }

  momentRow({ time, moment, clip }) {
    const score = moment ? Number(moment.score) : null;
    const wordsList = moment && Array.isArray(moment.words) ? moment.words.filter((w) => typeof w === 'string' && w) : [];
    const clipPart = clip
      ? h('span', { class: 'moment-clip' },
        h('span', { class: `pill tone-${clipStatus(clip.status).tone}` },
          h('span', { class: 'pill-dot' }), h('span', { class: 'pill-text', text: clipStatus(clip.status).label })),
        h('button', { class: 'button small', type: 'button', on: { click: () => this.view.openClip(clip.id) } }, icon('play'), h('span', { text: 'Open clip' })))
      : h('span', { class: 'moment-clip muted', text: 'no clip' });
    return h('li', { class: 'moment', dataset: { time: String(time) } },
      h('button', { class: 'moment-time', type: 'button', title: 'Pick this time', on: { click: () => this.pick(time) } }, clock(time)),
      h('span', { class: 'moment-what' },
        moment ? h('span', { class: 'moment-score', title: 'Score out of 10' }, String(score)) : null,
        h('span', { class: 'moment-detail', text: moment ? text(moment.detail) : 'Picked by you' }),
        wordsList.slice(0, 4).map((w) => h('span', { class: 'chip', text: w }))),
      clipPart);
  }

  pick(time) {
    this.timeInput.value = clock(time);
    this.timeInput.removeAttribute('aria-invalid');
    showError(this.message, '');
    this.showPicked();
    this.timeInput.focus();
  }

  showPicked() {
    if (!this.pickMarker) return;
    const t = parseTime(this.timeInput.value);
    const [a, b] = this.section();
    const on = t !== null && b > a && t >= a && t <= b;
    setHidden(this.pickMarker, !on);
    if (on) this.pickMarker.style.left = `${((t - a) / (b - a)) * 100}%`;
  }

  async clipAt() {
    const t = parseTime(this.timeInput.value);
    const duration = num(this.scan.duration);
    let problem = '';
    if (t === null) problem = 'Enter a time such as 1:23:45, or pick a moment';
    else if (duration > 0 && t > duration) problem = `That time is past the end of the video (${clock(duration)})`;
    if (problem) {
      this.timeInput.setAttribute('aria-invalid', 'true');
      showError(this.message, problem, true);
      this.timeInput.focus();
      return;
    }
    await busy(this.clipButton, async () => {
      try {
        await api.clipFromScan(this.id, t);
        showError(this.message, '');
        toast(`Clip at ${clock(t)} started: it appears under Clips`);
        this.view.changed(true);
      } catch (err) {
        showError(this.message, err.message, true);
      }
    });
  }

  // Brings the card into view with a time picked (from a search hit).
  focus(time) {
    this.el.scrollIntoView({ block: 'center', behavior: 'smooth' });
    if (typeof time === 'number') this.pick(time);
    this.el.classList.remove('flash');
    void this.el.offsetWidth;
    this.el.classList.add('flash');
  }
}

// ---------------------------------------------------------------------------

export class ScanView {
  // onOpenClip(id), onChanged(clipsToo): refresh the lists after a change.
  constructor(root, { onOpenClip, onChanged }) {
    this.root = root;
    this.onOpenClip = onOpenClip;
    this.onChanged = onChanged;
    this.cards = new Map();
    this.scans = [];
    this.clips = [];
    this.loaded = false;
    this.channelNames = [];
    this.file = null;        // a File chosen in the browser, uploaded when the scan starts
    this.picked = '';        // a path chosen with the window's file dialog
    this.upload = null;
    this.pendingFocus = null;

    this.buildForm();
    this.buildVods();
    this.list = h('ul', { class: 'scan-list', attrs: { 'aria-label': 'Scans' } });
    this.countEl = h('span', { class: 'count' });
    this.empty = h('div', { class: 'empty small', hidden: true },
      h('p', { class: 'empty-title', text: 'No scans yet' }),
      h('p', { text: 'Scan a past broadcast or a video file above: Lumaret listens for the loud and lively parts, clips the best of them and keeps what was said searchable.' }));
    this.loading = h('div', { class: 'loading' }, h('span', { class: 'spinner' }), 'Loading scans…');
    this.error = h('p', { class: 'error-box banner', attrs: { role: 'alert' }, hidden: true });

    root.append(
      h('div', { class: 'view-head' }, h('h1', { text: 'Scans' }),
        h('p', { class: 'muted', text: 'Find the best moments of a past broadcast or a video file, and clip any moment of it.' })),
      h('div', { class: 'scan-top' }, this.form, this.vodCard),
      h('h2', { class: 'section-title' }, 'Your scans ', this.countEl),
      this.error, this.loading, this.list, this.empty);
  }

  // ---- the form ----

  buildForm() {
    this.modeButtons = new Map();
    const modes = h('div', { class: 'segmented', attrs: { role: 'radiogroup', 'aria-label': 'What to scan' } },
      [['link', 'Past broadcast link'], ['file', 'Video file']].map(([key, label]) => {
        const b = h('button', { class: 'segment', type: 'button', dataset: { mode: key }, attrs: { role: 'radio', 'aria-checked': 'false' },
          on: { click: () => this.setMode(key) } }, icon(key === 'link' ? 'link' : 'file'), label);
        this.modeButtons.set(key, b);
        return b;
      }));
    this.urlInput = h('input', { type: 'url', id: 'scan-url', spellcheck: false, placeholder: 'Paste a link to a past broadcast',
      attrs: { inputmode: 'url', 'aria-describedby': 'scan-error' } });
    this.urlRow = h('div', { class: 'scan-source' }, h('label', { class: 'visually-hidden', htmlFor: 'scan-url', text: 'Past broadcast link' }), this.urlInput);

    this.fileInput = h('input', { type: 'file', id: 'scan-file', class: 'visually-hidden', tabIndex: -1,
      accept: 'video/*,.mp4,.mkv,.mov,.ts,.webm,.flv,.avi,.m4v', attrs: { 'aria-hidden': 'true' } });
    this.fileInput.addEventListener('change', () => {
      this.file = this.fileInput.files && this.fileInput.files[0] ? this.fileInput.files[0] : null;
      this.picked = '';
      this.showFile();
    });
    this.chooseButton = h('button', { class: 'button', type: 'button', on: { click: () => this.chooseFile() } },
      icon('file'), h('span', { text: 'Choose a video…' }));
    this.fileName = h('span', { class: 'file-name muted', text: 'No file chosen' });
    this.uploadBar = progressBar('Upload');
    this.uploadText = h('span', { class: 'upload-text' });
    this.stopUpload = h('button', { class: 'button small', type: 'button', text: 'Stop', on: { click: () => this.upload && this.upload.abort() } });
    this.uploadBox = h('div', { class: 'upload', hidden: true }, h('div', { class: 'upload-line' }, icon('upload'), this.uploadText, h('span', { class: 'grow' }), this.stopUpload), this.uploadBar);
    this.fileRow = h('div', { class: 'scan-source', hidden: true },
      h('div', { class: 'file-row' }, this.chooseButton, this.fileName, this.fileInput), this.uploadBox);

    const field = (id, label, input, help) => h('div', { class: 'scan-field' },
      h('label', { htmlFor: id, class: 'edit-label', text: label }), input, help ? h('span', { class: 'field-help', text: help }) : null);
    this.fromInput = h('input', { type: 'text', id: 'scan-from', class: 'time-input', placeholder: '0:00', spellcheck: false });
    this.toInput = h('input', { type: 'text', id: 'scan-to', class: 'time-input', placeholder: 'the end', spellcheck: false });
    this.maxInput = h('input', { type: 'number', id: 'scan-max', min: 1, step: 1, placeholder: '8', attrs: { inputmode: 'numeric' } });
    this.transcribe = h('input', { type: 'checkbox', class: 'toggle', id: 'scan-transcribe', checked: true });
    for (const input of [this.urlInput, this.fromInput, this.toInput, this.maxInput]) {
      input.addEventListener('input', () => { input.removeAttribute('aria-invalid'); showError(this.formError, ''); });
    }

    this.formError = h('p', { class: 'field-error', id: 'scan-error', attrs: { role: 'alert' }, hidden: true });
    this.startButton = h('button', { class: 'button primary', type: 'submit' }, icon('pulse'), h('span', { text: 'Start scan' }));
    this.form = h('form', { class: 'card scan-form', noValidate: true, autocomplete: 'off', on: { submit: (e) => { e.preventDefault(); this.start(); } } },
      h('h2', { text: 'New scan' }),
      modes, this.urlRow, this.fileRow,
      h('div', { class: 'scan-fields' },
        field('scan-from', 'From', this.fromInput),
        field('scan-to', 'To', this.toInput),
        field('scan-max', 'Clips', this.maxInput),
        h('div', { class: 'scan-field scan-transcribe' },
          h('div', { class: 'edit-row' },
            h('label', { class: 'toggle-wrap' }, this.transcribe, h('span', { class: 'toggle-track' }, h('span', { class: 'toggle-knob' }))),
            h('label', { htmlFor: 'scan-transcribe', class: 'edit-label', text: 'Transcribe speech' })),
          h('span', { class: 'field-help', text: 'Finds excited talk and makes what was said searchable; takes longer.' }))),
      this.formError,
      h('div', { class: 'scan-form-actions' }, this.startButton));
    this.setMode('link');
  }

  setMode(mode) {
    this.mode = mode;
    for (const [key, b] of this.modeButtons) b.setAttribute('aria-checked', key === mode ? 'true' : 'false');
    setHidden(this.urlRow, mode !== 'link');
    setHidden(this.fileRow, mode !== 'file');
    showError(this.formError, '');
  }

  async chooseFile() {
    const picker = filePicker();
    if (!picker) { this.fileInput.click(); return; }
    try {
      const path = await picker.pick_file();
      if (typeof path === 'string' && path) {
        this.picked = path;
        this.file = null;
        this.showFile();
      }
    } catch (err) {
      showError(this.formError, `The file dialog failed: ${err && err.message ? err.message : err}`);
    }
  }

  showFile() {
    const name = this.picked ? this.picked : this.file ? `${this.file.name} (${sizeText(this.file.size)})` : 'No file chosen';
    setText(this.fileName, name);
    this.fileName.title = name;
    toggleClass(this.fileName, 'muted', !this.picked && !this.file);
    showError(this.formError, '');
  }

  setMaxDefault(n) {
    if (Number.isInteger(n) && n > 0) this.maxInput.placeholder = String(n);
  }

  fail(message, input) {
    if (input) {
      input.setAttribute('aria-invalid', 'true');
      input.focus();
    }
    showError(this.formError, message, true);
  }

  async start() {
    const start = parseTime(this.fromInput.value, 0);
    const end = parseTime(this.toInput.value, null);
    if (start === null) return this.fail('From: enter a time such as 1:02:03, or leave it empty for the start', this.fromInput);
    if (this.toInput.value.trim() && end === null) return this.fail('To: enter a time such as 1:02:03, or leave it empty for the end', this.toInput);
    if (end !== null && end <= start) return this.fail('To must come after From', this.toInput);
    const maxText = this.maxInput.value.trim();
    const max = maxText ? Number(maxText) : null;
    if (maxText && !(Number.isInteger(max) && max > 0)) return this.fail('Clips: enter a whole number of at least 1, or leave it empty', this.maxInput);
    const body = { start, end, transcribe: this.transcribe.checked, max_clips: max };
    if (this.mode === 'link') {
      const url = this.urlInput.value.trim();
      if (!url) return this.fail('Paste a link or choose a file', this.urlInput);
      body.url = url;
    } else if (!this.picked && !this.file) {
      return this.fail('Paste a link or choose a file', this.chooseButton);
    }
    return busy(this.startButton, async () => {
      try {
        if (this.mode === 'file') body.path = this.picked || await this.sendFile(this.file);
        const job = await api.newScan(body);
        this.urlInput.value = '';
        this.fromInput.value = '';
        this.toInput.value = '';
        showError(this.formError, '');
        toast(`Scan of ${text(job.title) || 'the video'} started`);
        this.changed(false);
      } catch (err) {
        if (err.status !== -1) showError(this.formError, err.message, true);
        else showError(this.formError, err.message);
      }
    });
  }

  // Uploads a file chosen in the browser; resolves to its path for the scan.
  async sendFile(file) {
    setHidden(this.uploadBox, false);
    this.chooseButton.disabled = true;
    const show = (share) => {
      setProgress(this.uploadBar, share);
      setText(this.uploadText, `Uploading ${file.name}: ${Math.round(share * 100)}% of ${sizeText(file.size)}`);
    };
    show(0);
    this.upload = uploadFile(file, show);
    try {
      const { path } = await this.upload.promise;
      // The file is kept: a second scan of it needs no new upload.
      this.picked = path;
      this.file = null;
      this.showFile();
      return path;
    } finally {
      this.upload = null;
      this.chooseButton.disabled = false;
      setHidden(this.uploadBox, true);
    }
  }

  // ---- past broadcasts ----

  buildVods() {
    this.channelSelect = h('select', { id: 'vod-channel' });
    this.channelSelect.addEventListener('change', () => this.loadVods());
    this.vodList = h('ul', { class: 'vod-list', attrs: { 'aria-label': 'Past broadcasts' } });
    this.vodNote = h('p', { class: 'muted vod-note', text: 'Add a channel to list its past broadcasts here.' });
    this.vodError = h('p', { class: 'field-error', attrs: { role: 'alert' }, hidden: true });
    this.vodLoading = h('div', { class: 'loading small', hidden: true }, h('span', { class: 'spinner' }), 'Loading past broadcasts…');
    this.vodCard = h('section', { class: 'card vod-card' },
      h('h2', { text: 'Past broadcasts' }),
      h('div', { class: 'control' }, h('label', { class: 'visually-hidden', htmlFor: 'vod-channel', text: 'Channel' }), this.channelSelect),
      this.vodNote, this.vodLoading, this.vodError, this.vodList);
  }

  setChannels(names) {
    const list = names.filter((n) => typeof n === 'string');
    if (list.join('\u0000') === this.channelNames.join('\u0000')) return;
    this.channelNames = list;
    const current = this.channelSelect.value;
    this.channelSelect.replaceChildren(h('option', { value: '', text: list.length ? 'Choose a channel…' : 'No channels' }),
      ...list.map((n) => h('option', { value: n, text: n })));
    this.channelSelect.value = list.includes(current) ? current : '';
    this.channelSelect.disabled = !list.length;
    if (!list.includes(current)) this.showVods(null);
  }

  async loadVods() {
    const name = this.channelSelect.value;
    this.showVods(null);
    if (!name) return;
    setHidden(this.vodNote, true);
    setHidden(this.vodLoading, false);
    try {
      const vods = await api.vods(name);
      if (this.channelSelect.value !== name) return;
      this.showVods(Array.isArray(vods) ? vods : []);
    } catch (err) {
      if (this.channelSelect.value !== name) return;
      setHidden(this.vodNote, true);
      showError(this.vodError, err.message, true);
    } finally {
      if (this.channelSelect.value === name) setHidden(this.vodLoading, true);
    }
  }

  showVods(vods) {
    showError(this.vodError, '');
    const name = this.channelSelect.value;
    setHidden(this.vodNote, vods !== null && vods.length > 0);
    setText(this.vodNote, vods === null
      ? (this.channelNames.length ? 'Choose one of your channels to list its past broadcasts.' : 'Add a channel to list its past broadcasts here.')
      : `${name} has no past broadcasts to list.`);
    this.vodList.replaceChildren(...(vods || []).filter((v) => v && typeof v === 'object').map((v) => {
      const url = text(v.url);
      const meta = [dateTime(v.timestamp), num(v.duration) ? clock(v.duration) : ''].filter(Boolean).join(' · ');
      return h('li', { class: 'vod' },
        h('div', { class: 'vod-text' }, h('span', { class: 'vod-title', text: text(v.title) || 'Untitled stream', title: text(v.title) }),
          h('span', { class: 'muted', text: meta })),
        h('button', { class: 'button small', type: 'button', disabled: !url, on: { click: () => this.useVod(url) } }, 'Scan this'));
    }));
  }

  useVod(url) {
    this.setMode('link');
    this.urlInput.value = url;
    this.urlInput.removeAttribute('aria-invalid');
    this.form.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
    this.fromInput.focus();
  }

  // ---- the list ----

  setClips(list) {
    this.clips = Array.isArray(list) ? list.filter((c) => c && c.origin && typeof c.origin === 'object' && c.origin.scan) : [];
    if (this.loaded) this.update(this.scans);
  }

  update(list) {
    this.loaded = true;
    this.loading.hidden = true;
    this.error.hidden = true;
    const scans = Array.isArray(list) ? list.filter((s) => s && typeof s.id === 'string') : [];
    this.scans = scans;
    const seen = new Set();
    const ordered = [];
    for (const scan of scans) {
      if (seen.has(scan.id)) continue;
      seen.add(scan.id);
      const clips = this.clips.filter((c) => c.origin.scan === scan.id);
      let card = this.cards.get(scan.id);
      if (card) card.update(scan, clips);
      else {
        card = new ScanCard(this, scan);
        card.update(scan, clips);
        this.cards.set(scan.id, card);
      }
      ordered.push(card.el);
    }
    for (const [id, card] of [...this.cards]) {
      if (!seen.has(id)) { card.el.remove(); this.cards.delete(id); }
    }
    placeInOrder(this.list, ordered);
    setText(this.countEl, this.cards.size ? String(this.cards.size) : '');
    setHidden(this.empty, this.cards.size > 0);
    if (this.pendingFocus && this.cards.has(this.pendingFocus.id)) {
      const { id, time } = this.pendingFocus;
      this.pendingFocus = null;
      this.cards.get(id).focus(time);
    }
  }

  showError(message) {
    if (this.loaded) return;
    this.loading.hidden = true;
    this.error.textContent = message;
    this.error.hidden = false;
  }

  // Shows a scan with a time picked; waits for the list when it is not loaded yet.
  focus(id, time) {
    const card = this.cards.get(id);
    if (card) card.focus(time);
    else if (!this.loaded) this.pendingFocus = { id, time };
    else toast('That scan is gone: it may have been deleted', 'bad');
  }

  openClip(id) { if (this.onOpenClip) this.onOpenClip(id); }

  changed(clipsToo) { if (this.onChanged) this.onChanged(clipsToo); }

  async remove(id, button, messageEl) {
    await busy(button, async () => {
      try {
        await api.deleteScan(id);
        const card = this.cards.get(id);
        if (card) { card.el.remove(); this.cards.delete(id); }
        this.scans = this.scans.filter((s) => s.id !== id);
        setText(this.countEl, this.cards.size ? String(this.cards.size) : '');
        setHidden(this.empty, this.cards.size > 0);
        toast('Scan deleted; its clips stay');
        this.changed(false);
      } catch (err) {
        showError(messageEl, err.message);
      }
    });
  }
}
