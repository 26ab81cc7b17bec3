// The clip editor, inside the clip dialog: the clip's source video with the
// in and out points on a timeline under it, the layout with its boxes drawn
// over the source picture and dragged into place, a preview of the vertical
// picture, the split ratio, the title, silence removal and saving the layout
// as the channel's preset. Saving sends only what changed; a change that
// needs a new render is then followed through "queued" and "rendering" to
// "ready" as the clip list's polls report it.
import { h, setText, setHidden, toggleClass } from './dom.js';
import { icon } from './icons.js';
import { api } from './api.js';
import { clock, clockTenths, clipStatus } from './format.js';
import { isBusy } from './clips.js';
import { busy as whileBusy } from './ui.js';

const LAYOUTS = [
  ['blur', 'Blur', 'The whole picture over a blurred copy of itself'],
  ['crop', 'Crop', 'A 9:16 cut of the picture: place the crop box'],
  ['split', 'Split', 'Face cam above, game below: place both boxes'],
];
const BOXES = { crop: ['crop_box'], split: ['face_box', 'game_box'], blur: [] };
const BOX_LABEL = { crop_box: 'Crop', face_box: 'Face cam', game_box: 'Game' };
const MIN_BOX = 0.05;
const TITLE_MAX = 90;

const round4 = (v) => Math.round(v * 1e4) / 1e4;
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const isBox = (b) => Array.isArray(b) && b.length === 4 && b.every((v) => typeof v === 'number' && Number.isFinite(v));
const sameBox = (a, b) => isBox(a) && isBox(b) && a.every((v, i) => Math.abs(v - b[i]) < 5e-5);
const num = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

// Where the program puts a layout's boxes for a source of this size, when the
// clip has none of its own.
export function defaultBoxes(srcW, srcH, ratio) {
  const a = (srcW || 1920) / (srcH || 1080);
  const r = ratio || 0.4;
  const cw = 0.5625 / a;
  const fh = Math.min(1, (0.26 * a) / (1080 / (1920 * r)));
  const gw = Math.min(1, (1080 / (1920 * (1 - r))) / a);
  return {
    crop_box: [round4(0.5 - cw / 2), 0, round4(cw), 1],
    face_box: [0, 0, 0.26, round4(fh)],
    game_box: [round4(0.5 - gw / 2), 0, round4(gw), 1],
  };
}

// A box kept inside the picture and no smaller than MIN_BOX.
function fitBox([x, y, w, hgt]) {
  const bw = clamp(w, MIN_BOX, 1);
  const bh = clamp(hgt, MIN_BOX, 1);
  return [round4(clamp(x, 0, 1 - bw)), round4(clamp(y, 0, 1 - bh)), round4(bw), round4(bh)];
}

export class ClipEditor {
  // onSaved(record): the answer of a save; onWatch(): back to the video.
  constructor({ onSaved, onWatch }) {
    this.onSaved = onSaved;
    this.onWatch = onWatch;
    this.clip = null;
    this.settings = null;
    this.base = null;      // the clip's values as they are stored (effective ones)
    this.draft = null;     // what the form shows
    this.touched = new Set();
    this.watching = null;  // {rendered} while a render asked for here is followed
    this.rangePlay = false;
    this.drag = null;
    this.buildStage();
    this.buildSide();
  }

  // ---- building ----

  buildStage() {
    this.video = h('video', { class: 'edit-video', preload: 'auto', playsInline: true });
    this.video.addEventListener('loadedmetadata', () => { this.placeLayer(); this.showTimeline(); });
    this.video.addEventListener('loadeddata', () => this.drawPreview());
    this.video.addEventListener('seeked', () => this.drawPreview());
    this.video.addEventListener('timeupdate', () => this.onTime());
    this.video.addEventListener('play', () => { this.showPlaying(); this.loop(); });
    this.video.addEventListener('pause', () => this.showPlaying());
    this.video.addEventListener('error', () => this.sourceMissing());
    this.layer = h('div', { class: 'box-layer' });
    this.boxEls = {};
    for (const key of Object.keys(BOX_LABEL)) {
      const el = h('div', {
        class: `box box-${key.replace('_box', '')}`, tabIndex: 0, dataset: { key },
        attrs: { role: 'group', 'aria-label': `${BOX_LABEL[key]} box: drag to move, drag a corner to resize, or use the arrow keys` },
      }, h('span', { class: 'box-label', text: BOX_LABEL[key] }),
      ['nw', 'ne', 'sw', 'se'].map((c) => h('span', { class: `box-handle ${c}`, dataset: { corner: c } })));
      el.addEventListener('pointerdown', (e) => this.startBoxDrag(e, key));
      el.addEventListener('keydown', (e) => this.boxKey(e, key));
      this.boxEls[key] = el;
      this.layer.append(el);
    }
    this.noSource = h('div', { class: 'stage-placeholder edit-no-source', hidden: true }, icon('alert'),
      h('p', { text: 'The source video of this clip is not there, so its picture cannot be shown. The title, the favourite mark and silence removal can still be changed.' }));
    this.frame = h('div', { class: 'edit-frame' }, this.video, this.layer, this.noSource);
    this.resizeObserver = 'ResizeObserver' in window ? new ResizeObserver(() => this.placeLayer()) : null;
    if (this.resizeObserver) this.resizeObserver.observe(this.frame);

    this.playButton = h('button', { class: 'icon-button', type: 'button', title: 'Play', attrs: { 'aria-label': 'Play' },
      on: { click: () => this.togglePlay() } }, icon('play'), icon('pause'));
    this.timeText = h('span', { class: 'edit-time' });
    this.rangeButton = h('button', { class: 'button small', type: 'button', on: { click: () => this.playRange() } },
      icon('play'), h('span', { text: 'Play the clip' }));
    this.setInButton = h('button', { class: 'button small', type: 'button', title: 'The clip starts at the current time',
      on: { click: () => this.setPoint('in', this.video.currentTime) } }, h('span', { text: 'Set in here' }));
    this.setOutButton = h('button', { class: 'button small', type: 'button', title: 'The clip ends at the current time',
      on: { click: () => this.setPoint('out', this.video.currentTime) } }, h('span', { text: 'Set out here' }));

    this.range = h('div', { class: 'tl-range' });
    this.head = h('div', { class: 'tl-head' });
    this.inHandle = h('div', { class: 'tl-handle in', tabIndex: 0, dataset: { point: 'in' },
      attrs: { role: 'slider', 'aria-label': 'In point' } });
    this.outHandle = h('div', { class: 'tl-handle out', tabIndex: 0, dataset: { point: 'out' },
      attrs: { role: 'slider', 'aria-label': 'Out point' } });
    this.track = h('div', { class: 'tl-track' }, this.range, this.head, this.inHandle, this.outHandle);
    this.track.addEventListener('pointerdown', (e) => this.startTrackDrag(e));
    for (const handle of [this.inHandle, this.outHandle]) handle.addEventListener('keydown', (e) => this.pointKey(e, handle.dataset.point));
    this.tlStart = h('span', { text: '0:00' });
    this.tlEnd = h('span');
    this.timeline = h('div', { class: 'timeline' }, this.track, h('div', { class: 'tl-scale' }, this.tlStart, this.tlEnd));

    this.stage = h('div', { class: 'edit-stage' }, this.frame,
      h('div', { class: 'edit-transport' }, this.playButton, this.timeText, h('span', { class: 'grow' }),
        this.setInButton, this.setOutButton, this.rangeButton),
      this.timeline);
  }

  buildSide() {
    this.layoutButtons = new Map();
    const seg = h('div', { class: 'segmented', attrs: { role: 'radiogroup', 'aria-label': 'Layout' } },
      LAYOUTS.map(([key, label, help]) => {
        const b = h('button', { class: 'segment', type: 'button', title: help, dataset: { layout: key },
          attrs: { role: 'radio', 'aria-checked': 'false' }, on: { click: () => this.set('layout', key) } }, label);
        this.layoutButtons.set(key, b);
        return b;
      }));
    this.layoutHelp = h('p', { class: 'field-help' });
    this.ratio = h('input', { type: 'range', min: 0.2, max: 0.7, step: 0.01, id: 'edit-ratio', attrs: { 'aria-describedby': 'edit-ratio-value' } });
    this.ratio.addEventListener('input', () => this.set('split_ratio', Number(this.ratio.value)));
    this.ratioValue = h('span', { class: 'unit', id: 'edit-ratio-value' });
    this.ratioRow = h('div', { class: 'edit-row' }, h('label', { htmlFor: 'edit-ratio', class: 'edit-label', text: 'Face cam height' }),
      this.ratio, this.ratioValue);
    this.canvas = h('canvas', { class: 'edit-preview', width: 216, height: 384, attrs: { 'aria-label': 'Preview of the vertical picture', role: 'img' } });

    this.inInput = h('input', { type: 'number', id: 'edit-in', min: 0, step: 0.1, attrs: { inputmode: 'decimal' } });
    this.outInput = h('input', { type: 'number', id: 'edit-out', min: 0, step: 0.1, attrs: { inputmode: 'decimal' } });
    for (const [point, input] of [['in', this.inInput], ['out', this.outInput]]) {
      input.addEventListener('change', () => {
        this.setPoint(point, input.value.trim() === '' ? NaN : Number(input.value));
        input.value = this.draft[point].toFixed(2);
      });
    }
    this.lengthText = h('span', { class: 'unit' });

    this.titleInput = h('input', { type: 'text', id: 'edit-title', maxLength: TITLE_MAX, spellcheck: true,
      placeholder: 'No title', attrs: { 'aria-describedby': 'edit-title-count' } });
    this.titleInput.addEventListener('input', () => this.set('title', this.titleInput.value, false));
    this.titleCount = h('span', { class: 'unit', id: 'edit-title-count' });

    this.silence = h('input', { type: 'checkbox', class: 'toggle', id: 'edit-silence' });
    this.silence.addEventListener('change', () => this.set('remove_silence', this.silence.checked));
    this.silenceNote = h('p', { class: 'field-help' });
    this.preset = h('input', { type: 'checkbox', id: 'edit-preset' });
    this.preset.addEventListener('change', () => this.showDirty());
    this.presetLabel = h('label', { htmlFor: 'edit-preset' });

    this.notice = h('p', { class: 'edit-notice', hidden: true });
    this.error = h('div', { class: 'edit-error', attrs: { role: 'alert' }, hidden: true }, icon('alert'), h('span'));
    this.renderBox = h('div', { class: 'render-status', hidden: true, attrs: { role: 'status' } },
      h('span', { class: 'spinner' }), h('span', { class: 'render-text' }),
      h('div', { class: 'steps', attrs: { 'aria-hidden': 'true' } }, h('span'), h('span'), h('span'), h('span')));
    this.watchButton = h('button', { class: 'button small', type: 'button', hidden: true, on: { click: () => this.onWatch() } },
      icon('play'), h('span', { text: 'Watch it' }));
    this.renderBox.append(this.watchButton);

    this.saveButton = h('button', { class: 'button primary', type: 'submit' }, h('span', { class: 'save-label', text: 'Save' }));
    this.discardButton = h('button', { class: 'button', type: 'button', text: 'Discard', on: { click: () => this.discard() } });
    this.backButton = h('button', { class: 'button', type: 'button', title: 'Back to the video', on: { click: () => this.onWatch() } },
      icon('back'), h('span', { text: 'Back' }));

    this.side = h('form', { class: 'edit-side', noValidate: true, on: { submit: (e) => { e.preventDefault(); this.save(); } } },
      h('section', { class: 'edit-section edit-layout' },
        h('div', { class: 'edit-layout-main' },
          h('h3', { text: 'Layout' }), seg, this.layoutHelp, this.ratioRow),
        this.canvas),
      h('section', { class: 'edit-section' },
        h('h3', { text: 'In and out' }),
        h('div', { class: 'edit-points' },
          h('label', { class: 'edit-point' }, h('span', { class: 'edit-label', text: 'In (s)' }), this.inInput),
          h('label', { class: 'edit-point' }, h('span', { class: 'edit-label', text: 'Out (s)' }), this.outInput),
          this.lengthText)),
      h('section', { class: 'edit-section' },
        h('div', { class: 'edit-row' }, h('label', { htmlFor: 'edit-title', class: 'edit-label', text: 'Title' }), h('span', { class: 'grow' }), this.titleCount),
        this.titleInput),
      h('section', { class: 'edit-section edit-switches' },
        h('div', { class: 'edit-row' },
          h('label', { class: 'toggle-wrap' }, this.silence, h('span', { class: 'toggle-track' }, h('span', { class: 'toggle-knob' }))),
          h('label', { htmlFor: 'edit-silence', class: 'edit-label', text: 'Remove silences' })),
        this.silenceNote,
        h('div', { class: 'edit-row' }, this.preset, this.presetLabel)),
      this.notice, this.error, this.renderBox,
      h('div', { class: 'edit-actions' }, this.backButton, h('span', { class: 'grow' }), this.discardButton, this.saveButton));
  }

  // ---- the clip ----

  open(clip) {
    this.clip = clip;
    this.touched.clear();
    this.watching = null;
    this.rangePlay = false;
    this.base = this.valuesOf(clip);
    this.draft = { ...this.base };
    this.preset.checked = false;
    this.showError('');
    this.showNotice('');
    const hasSource = Number(clip.source_duration) > 0;
    setHidden(this.noSource, hasSource);
    setHidden(this.video, !hasSource);
    toggleClass(this.stage, 'no-source', !hasSource);
    if (hasSource) this.video.src = api.mediaUrl(clip.id, 'source.mp4', clip.source_duration);
    else {
      this.video.removeAttribute('src');
      this.video.load();
    }
    if (!this.settings) {
      api.settings().then((s) => {
        this.settings = s;
        if (this.clip && !this.touched.size) { this.base = this.valuesOf(this.clip); this.draft = { ...this.base }; }
        this.show();
      }).catch(() => {});
    }
    this.show();
  }

  // A newer record of the open clip, from a poll or an answer.
  refresh(clip) {
    if (!this.clip || clip.id !== this.clip.id) return;
    this.clip = clip;
    const next = this.valuesOf(clip);
    for (const key of Object.keys(next)) if (!this.touched.has(key)) this.draft[key] = next[key];
    this.base = next;
    this.show();
  }

  close() {
    this.video.pause();
    this.video.removeAttribute('src');
    this.video.load();
    this.clip = null;
    this.drag = null;
  }

  // The values the form edits, as they stand for this record: the layout
  // and silence removal that will apply, the boxes the render will use.
  valuesOf(clip) {
    const s = this.settings || {};
    const ratio = clamp(num(clip.split_ratio, 0.4) || 0.4, 0.2, 0.7);
    const defaults = defaultBoxes(clip.source_w, clip.source_h, num(clip.split_ratio, 0.4) || 0.4);
    const dur = this.duration(clip);
    const inPt = num(clip.in, 0);
    return {
      in: inPt,
      out: num(clip.out, Math.min(dur || inPt + 1, inPt + 30)),
      layout: ['blur', 'crop', 'split'].includes(clip.layout) ? clip.layout
        : (['blur', 'crop', 'split'].includes(s.layout) ? s.layout : 'blur'),
      crop_box: isBox(clip.crop_box) ? clip.crop_box : defaults.crop_box,
      face_box: isBox(clip.face_box) ? clip.face_box : defaults.face_box,
      game_box: isBox(clip.game_box) ? clip.game_box : defaults.game_box,
      split_ratio: ratio,
      title: typeof clip.title === 'string' ? clip.title : '',
      remove_silence: typeof clip.remove_silence === 'boolean' ? clip.remove_silence : s.remove_silence === true,
    };
  }

  duration(clip = this.clip) {
    const d = Number(clip && clip.source_duration);
    if (d > 0) return d;
    const v = this.video && this.video.duration;
    return Number.isFinite(v) && v > 0 ? v : 0;
  }

  // ---- changes ----

  set(key, value, redraw = true) {
    this.draft[key] = value;
    this.touched.add(key);
    this.showError('');
    if (redraw) this.show();
    else {
      setText(this.titleCount, `${[...this.draft.title].length}/${TITLE_MAX}`);
      this.showDirty();
    }
  }

  setPoint(which, value) {
    const dur = this.duration();
    if (!Number.isFinite(value)) { this.show(); return; }
    let { in: a, out: b } = this.draft;
    if (which === 'in') {
      a = clamp(value, 0, Math.max(0, (dur || b) - 1));
      if (b < a + 1) b = dur ? Math.min(dur, a + 1) : a + 1;
    } else {
      b = clamp(value, Math.min(a + 1, dur || a + 1), dur || Math.max(value, a + 1));
    }
    this.draft.in = Math.round(a * 100) / 100;
    this.draft.out = Math.round(b * 100) / 100;
    this.touched.add('in');
    this.touched.add('out');
    this.showError('');
    this.show();
  }

  // What a save sends: only the fields that differ from the stored record.
  changes() {
    const c = {};
    const d = this.draft;
    const b = this.base;
    if (Math.abs(d.in - b.in) > 0.005) c.start = d.in;
    if (Math.abs(d.out - b.out) > 0.005) c.end = d.out;
    if (d.layout !== b.layout) c.layout = d.layout;
    for (const key of ['crop_box', 'face_box', 'game_box']) if (!sameBox(d[key], b[key])) c[key] = d[key];
    if (Math.abs(d.split_ratio - b.split_ratio) > 0.0005) c.split_ratio = d.split_ratio;
    if (d.title !== b.title) c.title = d.title;
    if (d.remove_silence !== b.remove_silence) c.remove_silence = d.remove_silence;
    return c;
  }

  // Changes on the form that are not saved yet.
  unsaved() {
    return Boolean(this.clip) && (Object.keys(this.changes()).length > 0 || this.preset.checked);
  }

  discard() {
    this.touched.clear();
    this.draft = { ...this.base };
    this.preset.checked = false;
    this.showError('');
    this.show();
  }

  // A failed clip whose source is there may be rendered again as it is (for
  // example once the speech model can be had, or captions are off): its in
  // point, sent unchanged, asks for the render.
  mayRenderAgain() {
    return Boolean(this.clip) && this.clip.status === 'failed' && Number(this.clip.source_duration) > 0
      && typeof this.clip.in === 'number';
  }

  async save() {
    let changes = this.changes();
    const preset = this.preset.checked;
    if (!Object.keys(changes).length && !preset) {
      if (!this.mayRenderAgain()) return;
      changes = { start: this.clip.in };
    }
    const body = preset ? { ...changes, save_preset: true } : changes;
    const id = this.clip.id;
    const rendered = this.clip.rendered;
    await whileBusy(this.saveButton, async () => {
      try {
        const record = await api.editClip(id, body);
        if (!this.clip || this.clip.id !== id) return;
        this.touched.clear();
        this.preset.checked = false;
        this.clip = record;
        this.base = this.valuesOf(record);
        this.draft = { ...this.base };
        const rerender = Object.keys(changes).length > 0;
        const queued = isBusy(record);
        this.watching = rerender && queued ? { rendered } : null;
        if (rerender && !queued) {
          this.showNotice('Saved. The source video of this clip is gone, so it cannot be rendered again.', true);
        }
        if (this.onSaved) this.onSaved(record, { preset });
        this.show();
      } catch (err) {
        this.showError(err.message);
      }
    });
    this.showDirty();
  }

  // ---- showing ----

  show() {
    if (!this.clip) return;
    const d = this.draft;
    for (const [key, b] of this.layoutButtons) b.setAttribute('aria-checked', key === d.layout ? 'true' : 'false');
    setText(this.layoutHelp, LAYOUTS.find(([k]) => k === d.layout)[2]);
    setHidden(this.ratioRow, d.layout !== 'split');
    if (Number(this.ratio.value) !== d.split_ratio) this.ratio.value = String(d.split_ratio);
    setText(this.ratioValue, `${Math.round(d.split_ratio * 100)}%`);

    if (document.activeElement !== this.inInput) this.inInput.value = d.in.toFixed(2);
    if (document.activeElement !== this.outInput) this.outInput.value = d.out.toFixed(2);
    setText(this.lengthText, `Length ${clockTenths(d.out - d.in)}`);
    if (this.titleInput.value !== d.title) this.titleInput.value = d.title;
    setText(this.titleCount, `${[...d.title].length}/${TITLE_MAX}`);
    this.silence.checked = d.remove_silence;
    const followsSetting = typeof this.clip.remove_silence !== 'boolean' && !this.touched.has('remove_silence');
    setText(this.silenceNote, followsSetting ? `Follows your setting (${d.remove_silence ? 'on' : 'off'}) until you change it here.` : 'Cuts out the quiet stretches of the clip.');
    setText(this.presetLabel, `Save this layout as the preset of ${this.clip.channel || 'this channel'}`);
    this.presetLabel.title = 'New clips of this channel start with this layout and these boxes';

    this.placeBoxes();
    this.showTimeline();
    this.drawPreview();
    this.showStatus();
    this.showDirty();
  }

  showDirty() {
    if (!this.clip) return;
    const changes = this.changes();
    const n = Object.keys(changes).length;
    const stillMaking = isBusy(this.clip);
    const again = !n && !this.preset.checked && this.mayRenderAgain();
    setText(this.saveButton.querySelector('.save-label'),
      n ? 'Save and render' : this.preset.checked ? 'Save the preset' : again ? 'Render again' : 'Save');
    this.saveButton.disabled = (!n && !this.preset.checked && !again) || (n > 0 && stillMaking);
    this.discardButton.disabled = !n && !this.preset.checked;
    toggleClass(this.side, 'dirty', n > 0);
  }

  showStatus() {
    const clip = this.clip;
    const stillMaking = isBusy(clip);
    const following = this.watching !== null;
    if (stillMaking && !following) {
      this.showNotice('This clip is still being made. Changes that need a new render can be saved once it is ready; the favourite mark and the preset can be saved now.');
    } else if (!this.notice.dataset.sticky) {
      this.showNotice('');
    }
    const status = clipStatus(clip.status, clip);
    setHidden(this.renderBox, !following);
    if (!following) return;
    const done = clip.status === 'ready' && clip.rendered !== this.watching.rendered;
    const failed = clip.status === 'failed';
    this.renderBox.className = `render-status ${done ? 'done' : failed ? 'failed' : 'working'}`;
    this.renderBox.dataset.step = String(status.step);
    setText(this.renderBox.querySelector('.render-text'),
      done ? 'Rendered again: the new video is in place' : failed ? `The render failed: ${clip.error || 'no reason given'}` : `${status.long}…`);
    setHidden(this.watchButton, !done);
  }

  showNotice(text, sticky = false) {
    setText(this.notice, text);
    setHidden(this.notice, !text);
    if (sticky) this.notice.dataset.sticky = '1';
    else delete this.notice.dataset.sticky;
  }

  showError(text) {
    setText(this.error.lastChild, text);
    setHidden(this.error, !text);
  }

  // ---- the source picture and its boxes ----

  // The part of the frame the picture takes (the video keeps its proportions).
  pictureRect() {
    const fw = this.frame.clientWidth;
    const fh = this.frame.clientHeight;
    const vw = this.video.videoWidth || Number(this.clip && this.clip.source_w) || 16;
    const vh = this.video.videoHeight || Number(this.clip && this.clip.source_h) || 9;
    const scale = Math.min(fw / vw, fh / vh);
    const w = vw * scale;
    const hgt = vh * scale;
    return { left: (fw - w) / 2, top: (fh - hgt) / 2, width: w, height: hgt };
  }

  placeLayer() {
    if (!this.clip) return;
    const r = this.pictureRect();
    Object.assign(this.layer.style, { left: `${r.left}px`, top: `${r.top}px`, width: `${r.width}px`, height: `${r.height}px` });
  }

  placeBoxes() {
    this.placeLayer();
    const shown = Number(this.clip.source_duration) > 0 ? BOXES[this.draft.layout] : [];
    for (const [key, el] of Object.entries(this.boxEls)) {
      const on = shown.includes(key);
      setHidden(el, !on);
      if (!on) continue;
      const [x, y, w, hgt] = this.draft[key];
      Object.assign(el.style, { left: `${x * 100}%`, top: `${y * 100}%`, width: `${w * 100}%`, height: `${hgt * 100}%` });
      el.dataset.box = this.draft[key].join(',');
    }
  }

  startBoxDrag(e, key) {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    const el = this.boxEls[key];
    el.focus({ preventScroll: true });
    el.setPointerCapture(e.pointerId);
    const rect = this.layer.getBoundingClientRect();
    this.drag = { key, corner: e.target.dataset.corner || null, x: e.clientX, y: e.clientY, box: [...this.draft[key]], rect };
    const move = (ev) => {
      if (!this.drag) return;
      const dx = (ev.clientX - this.drag.x) / this.drag.rect.width;
      const dy = (ev.clientY - this.drag.y) / this.drag.rect.height;
      const [x, y, w, hgt] = this.drag.box;
      let next;
      switch (this.drag.corner) {
        case 'se': next = [x, y, clamp(w + dx, MIN_BOX, 1 - x), clamp(hgt + dy, MIN_BOX, 1 - y)]; break;
        case 'sw': { const nx = clamp(x + dx, 0, x + w - MIN_BOX); next = [nx, y, w + x - nx, clamp(hgt + dy, MIN_BOX, 1 - y)]; break; }
        case 'ne': { const ny = clamp(y + dy, 0, y + hgt - MIN_BOX); next = [x, ny, clamp(w + dx, MIN_BOX, 1 - x), hgt + y - ny]; break; }
        case 'nw': {
          const nx = clamp(x + dx, 0, x + w - MIN_BOX);
          const ny = clamp(y + dy, 0, y + hgt - MIN_BOX);
          next = [nx, ny, w + x - nx, hgt + y - ny];
          break;
        }
        default: next = [x + dx, y + dy, w, hgt];
      }
      this.set(key, fitBox(next));
    };
    const end = () => {
      el.removeEventListener('pointermove', move);
      el.removeEventListener('pointerup', end);
      el.removeEventListener('pointercancel', end);
      this.drag = null;
    };
    el.addEventListener('pointermove', move);
    el.addEventListener('pointerup', end);
    el.addEventListener('pointercancel', end);
  }

  boxKey(e, key) {
    const step = e.shiftKey ? 0.05 : 0.005;
    const moves = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
    const m = moves[e.key];
    if (!m) return;
    e.preventDefault();
    const [x, y, w, hgt] = this.draft[key];
    this.set(key, fitBox([x + m[0], y + m[1], w, hgt]));
  }

  // The vertical picture as the layout will make it, from the current frame.
  drawPreview() {
    const ctx = this.canvas.getContext('2d');
    const W = this.canvas.width;
    const H = this.canvas.height;
    ctx.clearRect(0, 0, W, H);  // the preview's own background (the stage colour) shows
    const v = this.video;
    if (!this.clip || v.hidden || v.readyState < 2 || !v.videoWidth) return;
    const vw = v.videoWidth;
    const vh = v.videoHeight;
    // The box's part of the picture, scaled to cover dw x dh and cut in the
    // middle, as the render's crop and fit do.
    const cover = (box, dx, dy, dw, dh) => {
      const [bx, by, bw, bh] = box.map((n) => clamp(n, 0, 1));
      const sw = Math.max(0.02, Math.min(bw, 1 - bx)) * vw;
      const sh = Math.max(0.02, Math.min(bh, 1 - by)) * vh;
      const scale = Math.max(dw / sw, dh / sh);
      const cw = dw / scale;
      const ch = dh / scale;
      ctx.drawImage(v, bx * vw + (sw - cw) / 2, by * vh + (sh - ch) / 2, cw, ch, dx, dy, dw, dh);
    };
    const d = this.draft;
    if (d.layout === 'crop') cover(d.crop_box, 0, 0, W, H);
    else if (d.layout === 'split') {
      const top = Math.floor((H * d.split_ratio) / 2) * 2;
      cover(d.face_box, 0, 0, W, top);
      cover(d.game_box, 0, top, W, H - top);
    } else {
      // The blurred background: the picture drawn tiny, then stretched back
      // (canvas filters are not there in every web view), and darkened.
      const small = this.smallCanvas || (this.smallCanvas = document.createElement('canvas'));
      small.width = Math.ceil(W / 14);
      small.height = Math.ceil(H / 14);
      cover([0, 0, 1, 1], 0, 0, W, H);
      small.getContext('2d').drawImage(this.canvas, 0, 0, small.width, small.height);
      ctx.imageSmoothingEnabled = true;
      ctx.drawImage(small, 0, 0, W, H);
      ctx.fillStyle = 'rgba(0, 0, 0, 0.22)';
      ctx.fillRect(0, 0, W, H);
      const fh = (W * vh) / vw;
      ctx.drawImage(v, 0, (H - fh) / 2 - H / 16, W, fh);
    }
  }

  sourceMissing() {
    if (!this.clip) return;
    setHidden(this.noSource, false);
    setHidden(this.video, true);
    toggleClass(this.stage, 'no-source', true);
    this.placeBoxes();
  }

  // ---- playing and the timeline ----

  togglePlay() {
    this.rangePlay = false;
    if (this.video.paused) this.video.play().catch(() => {});
    else this.video.pause();
  }

  playRange() {
    this.rangePlay = true;
    this.video.currentTime = this.draft.in;
    this.video.play().catch(() => {});
  }

  showPlaying() {
    const playing = !this.video.paused;
    this.playButton.querySelector('.icon-play').toggleAttribute('hidden', playing);
    this.playButton.querySelector('.icon-pause').toggleAttribute('hidden', !playing);
    const label = playing ? 'Pause' : 'Play';
    this.playButton.setAttribute('aria-label', label);
    this.playButton.title = label;
  }

  loop() {
    if (this.video.paused || !this.clip) return;
    this.onTime();
    this.drawPreview();
    requestAnimationFrame(() => this.loop());
  }

  onTime() {
    const t = this.video.currentTime || 0;
    if (this.rangePlay && t >= this.draft.out) {
      this.video.pause();
      this.rangePlay = false;
    }
    const dur = this.duration();
    setText(this.timeText, `${clockTenths(t)} / ${clock(dur)}`);
    if (dur) this.head.style.left = `${(clamp(t, 0, dur) / dur) * 100}%`;
  }

  showTimeline() {
    if (!this.clip) return;
    const dur = this.duration();
    setHidden(this.timeline, !dur);
    this.showPlaying();
    this.onTime();
    if (!dur) return;
    const a = clamp(this.draft.in / dur, 0, 1);
    const b = clamp(this.draft.out / dur, 0, 1);
    this.range.style.left = `${a * 100}%`;
    this.range.style.width = `${Math.max(0, b - a) * 100}%`;
    this.inHandle.style.left = `${a * 100}%`;
    this.outHandle.style.left = `${b * 100}%`;
    this.inHandle.setAttribute('aria-valuenow', this.draft.in.toFixed(2));
    this.inHandle.setAttribute('aria-valuetext', clockTenths(this.draft.in));
    this.outHandle.setAttribute('aria-valuenow', this.draft.out.toFixed(2));
    this.outHandle.setAttribute('aria-valuetext', clockTenths(this.draft.out));
    setText(this.tlEnd, clock(dur));
  }

  startTrackDrag(e) {
    if (e.button !== 0) return;
    const dur = this.duration();
    if (!dur) return;
    e.preventDefault();
    const point = e.target.dataset.point || null;
    const rect = this.track.getBoundingClientRect();
    const at = (ev) => clamp((ev.clientX - rect.left) / rect.width, 0, 1) * dur;
    this.track.setPointerCapture(e.pointerId);
    if (point) e.target.focus({ preventScroll: true });
    const apply = (ev) => {
      if (point) this.setPoint(point, at(ev));
      else {
        this.video.currentTime = at(ev);
        this.onTime();
      }
    };
    apply(e);
    const end = () => {
      this.track.removeEventListener('pointermove', apply);
      this.track.removeEventListener('pointerup', end);
      this.track.removeEventListener('pointercancel', end);
    };
    this.track.addEventListener('pointermove', apply);
    this.track.addEventListener('pointerup', end);
    this.track.addEventListener('pointercancel', end);
  }

  pointKey(e, point) {
    const step = e.shiftKey ? 1 : 0.1;
    const delta = { ArrowLeft: -step, ArrowDown: -step, ArrowRight: step, ArrowUp: step }[e.key];
    if (delta === undefined) return;
    e.preventDefault();
    this.setPoint(point, this.draft[point] + delta);
    this.video.currentTime = this.draft[point];
  }
}
