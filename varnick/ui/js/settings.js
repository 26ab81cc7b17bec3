// The settings form: every public setting, grouped, with the layout presets
// below. Saving sends only what changed; the answer (the whole table) is shown
// again as stored.
import { h, setText, setHidden } from './dom.js';
import { icon } from './icons.js';
import { api } from './api.js';
import { toast, showError, armable, busy } from './ui.js';

const MODELS = ['tiny', 'base', 'small', 'medium', 'large-v3-turbo', 'large-v3',
  'tiny.en', 'base.en', 'small.en', 'medium.en'];

// kind: int | real | bool | text | choice
const GROUPS = [
  {
    title: 'Watching channels',
    fields: [
      { key: 'check_interval', kind: 'int', label: 'Check for a live broadcast every', unit: 'seconds', min: 5,
        help: 'How often each channel is checked while it is offline.' },
      { key: 'max_height', kind: 'choice', label: 'Highest recording quality', number: true,
        options: [[360, '360p'], [480, '480p'], [720, '720p'], [1080, '1080p'], [1440, '1440p'], [2160, '2160p']],
        help: 'The best stream up to this height is recorded. Also used when a section of a past broadcast is downloaded.' },
      { key: 'keep_hours', kind: 'int', label: 'Keep recordings for', unit: 'hours', min: 1,
        help: 'Older recordings are removed; clips are kept.' },
    ],
  },
  {
    title: 'Finding moments',
    fields: [
      { key: 'sensitivity', kind: 'real', label: 'Chat burst threshold', unit: '× usual rate', min: 0, step: 0.1,
        help: 'A moment is found when chat runs this many times faster than usual. Lower finds more.' },
      { key: 'audio_sensitivity', kind: 'real', label: 'Loudness threshold', unit: 'dB above usual', min: 0, step: 0.5,
        help: 'A moment is found when the sound gets this much louder than usual. Lower finds more.' },
      { key: 'min_gap', kind: 'int', label: 'Least time between two clips', unit: 'seconds', min: 0,
        help: 'Per channel. Clips you make yourself are not held back.' },
      { key: 'max_clips_per_hour', kind: 'int', label: 'Most clips per hour', unit: 'per channel', min: 0 },
    ],
  },
  {
    title: 'Clips',
    fields: [
      { key: 'clip_before', kind: 'int', label: 'Time before the moment', unit: 'seconds', min: 0 },
      { key: 'clip_after', kind: 'int', label: 'Time after the moment', unit: 'seconds', min: 0 },
      { key: 'layout', kind: 'choice', label: 'Layout',
        options: [['blur', 'Blur: the whole picture over a blurred copy'], ['crop', 'Crop: a 9:16 cut of the picture'],
          ['split', 'Split: face cam above, game below']],
        help: 'For clips whose own layout is not set.' },
      { key: 'remove_silence', kind: 'bool', label: 'Remove silences', help: 'For clips whose own choice is not set.' },
      { key: 'export_height', kind: 'int', label: 'Video height', unit: 'pixels', min: 144, max: 4320, help: 'The width follows at 9:16.' },
      { key: 'export_fps', kind: 'int', label: 'Frame rate', unit: 'frames/s', min: 1, max: 240 },
    ],
  },
  {
    title: 'Captions',
    fields: [
      { key: 'captions', kind: 'bool', label: 'Burn in captions', help: 'Speech recognition runs on each clip.' },
      { key: 'caption_model', kind: 'choice', label: 'Speech model', options: MODELS.map((m) => [m, m]),
        help: 'Larger models are more accurate and slower. A model is downloaded the first time it is used.' },
      { key: 'caption_language', kind: 'text', label: 'Language', placeholder: 'auto', required: 'Enter a language code, or auto',
        help: 'A language code such as en or de, or auto to detect it.' },
      { key: 'caption_style', kind: 'choice', label: 'Caption style', options: [['bold', 'Bold'], ['clean', 'Clean']] },
    ],
  },
  {
    title: 'Scanning',
    fields: [
      { key: 'scan_max_clips', kind: 'int', label: 'Clips per scan', unit: 'clips', min: 1,
        help: 'How many clips a scan of a past broadcast or file makes when you do not say.' },
    ],
  },
];

const INT_TEXT = /^\s*[+-]?\d+\s*$/;

// What a number field allows, as the field says it when a value is outside.
export function allowedText({ kind, min, max }) {
  const what = kind === 'int' ? 'a whole number' : 'a number';
  if (min !== undefined && max !== undefined) return `Enter ${what} from ${min} to ${max}`;
  if (min !== undefined) return `Enter ${what} of at least ${min}`;
  if (max !== undefined) return `Enter ${what} of at most ${max}`;
  return `Enter ${what}`;
}

// The setting a refusal of the program names ('Setting "export_fps" must ...').
const refusedKey = (message) => (/^Setting "([^"]+)"/.exec(String(message || '')) || [])[1];

class Field {
  constructor(def) {
    this.def = def;
    this.key = def.key;
    this.value = undefined;   // as stored
    const id = `setting-${def.key}`;
    this.error = h('p', { class: 'field-error', id: `${id}-error`, attrs: { role: 'alert' }, hidden: true });
    if (def.kind === 'bool') {
      this.input = h('input', { type: 'checkbox', id, class: 'toggle', attrs: { 'aria-describedby': `${id}-help` } });
    } else if (def.kind === 'choice') {
      this.input = h('select', { id, attrs: { 'aria-describedby': `${id}-help` } },
        def.options.map(([v, label]) => h('option', { value: String(v), text: label })));
    } else {
      this.input = h('input', {
        id, type: def.kind === 'text' ? 'text' : 'number', spellcheck: false,
        attrs: {
          inputmode: def.kind === 'int' ? 'numeric' : def.kind === 'real' ? 'decimal' : null,
          step: def.kind === 'int' ? 1 : def.kind === 'real' ? (def.step || 'any') : null,
          min: def.min, max: def.max, placeholder: def.placeholder, 'aria-describedby': `${id}-help ${id}-error`,
        },
      });
    }
    this.input.name = def.key;
    const control = def.kind === 'bool'
      ? h('label', { class: 'toggle-wrap' }, this.input, h('span', { class: 'toggle-track' }, h('span', { class: 'toggle-knob' })))
      : h('div', { class: 'control' }, this.input, def.unit ? h('span', { class: 'unit', text: def.unit }) : null);
    this.el = h('div', { class: `field field-${def.kind}`, dataset: { key: def.key } },
      h('div', { class: 'field-text' },
        h('label', { class: 'field-label', htmlFor: id, text: def.label }),
        h('p', { class: 'field-help', id: `${id}-help`, text: def.help || '' })),
      h('div', { class: 'field-control' }, control, this.error));
  }

  set(value) {
    this.value = value;
    const s = this.def;
    if (s.kind === 'bool') this.input.checked = value === true;
    else if (s.kind === 'choice') {
      const v = value === null || value === undefined ? '' : String(value);
      if (![...this.input.options].some((o) => o.value === v)) {
        this.input.append(h('option', { value: v, text: v || '(not set)' }));
      }
      this.input.value = v;
    } else this.input.value = value === null || value === undefined ? '' : String(value);
    this.clearError();
  }

  // [ok, value to send or error text]
  read() {
    const s = this.def;
    if (s.kind === 'bool') return [true, this.input.checked];
    if (s.kind === 'choice') {
      const v = this.input.value;
      return [true, s.number && INT_TEXT.test(v) ? Number(v) : v];
    }
    if (s.kind === 'text') {
      const v = this.input.value.trim();
      return v === '' && s.required ? [false, s.required] : [true, v];
    }
    const raw = this.input.value;
    if (this.input.validity && this.input.validity.badInput) return [false, 'Enter a number'];
    if (raw.trim() === '') return [false, 'Enter a number'];
    if (s.kind === 'int' && !INT_TEXT.test(raw)) return [false, allowedText(s)];
    const n = Number(raw);
    if (!Number.isFinite(n)) return [false, 'Enter a number'];
    if ((s.min !== undefined && n < s.min) || (s.max !== undefined && n > s.max)) return [false, allowedText(s)];
    return [true, n];
  }

  dirty() {
    // A stored value the page would not take itself (a hand-edited file) is
    // left alone until it is changed.
    if ((this.def.kind === 'int' || this.def.kind === 'real') && this.input.value.trim() === String(this.value)) return false;
    const [ok, v] = this.read();
    if (!ok) return true;
    if (this.def.kind === 'real' || this.def.kind === 'int') return Number(this.value) !== v;
    if (this.def.kind === 'choice' && this.def.number) return String(this.value) !== String(v);
    return this.value !== v;
  }

  showError(message) {
    this.input.setAttribute('aria-invalid', 'true');
    showError(this.error, message, true);
  }

  clearError() {
    this.input.removeAttribute('aria-invalid');
    showError(this.error, '');
  }
}

export class SettingsView {
  constructor(root) {
    this.root = root;
    this.fields = new Map();
    this.loaded = false;
    this.focusKey = null;  // a field to show once the settings are in
    this.stored = null;

    this.form = h('form', { class: 'settings-form', noValidate: true, on: { submit: (e) => { e.preventDefault(); this.save(); } } });
    for (const group of GROUPS) {
      const fields = group.fields.map((def) => {
        const f = new Field(def);
        this.fields.set(def.key, f);
        f.input.addEventListener('input', () => { f.clearError(); this.showDirty(); });
        f.input.addEventListener('change', () => this.showDirty());
        return f.el;
      });
      this.form.append(h('section', { class: 'card settings-group' }, h('h2', { text: group.title }), fields));
    }

    this.presetList = h('ul', { class: 'preset-list' });
    this.presetEmpty = h('p', { class: 'muted', text: 'No presets yet. A clip’s layout can be saved as its channel’s preset when you edit the clip; new clips of that channel then start with it.' });
    this.presetError = h('p', { class: 'field-error', attrs: { role: 'alert' }, hidden: true });
    this.form.append(h('section', { class: 'card settings-group presets' },
      h('h2', { text: 'Layout presets' }), this.presetEmpty, this.presetList, this.presetError));

    this.saveError = h('p', { class: 'save-error', attrs: { role: 'alert' }, hidden: true });
    this.saveState = h('span', { class: 'save-state' });
    this.discardButton = h('button', { class: 'button', type: 'button', text: 'Discard', on: { click: () => this.fill(this.stored) } });
    this.saveButton = h('button', { class: 'button primary', type: 'submit', text: 'Save changes' });
    this.bar = h('div', { class: 'save-bar' }, this.saveState, this.saveError, h('span', { class: 'grow' }), this.discardButton, this.saveButton);
    this.form.append(this.bar);

    this.loading = h('div', { class: 'loading' }, h('span', { class: 'spinner' }), 'Loading settings…');
    this.loadError = h('div', { class: 'error-box banner', attrs: { role: 'alert' }, hidden: true },
      h('span', { class: 'load-error-text' }),
      h('button', { class: 'button small', type: 'button', text: 'Try again', on: { click: () => this.load() } }));
    this.form.hidden = true;
    root.append(h('div', { class: 'view-head' }, h('h1', { text: 'Settings' }),
      h('p', { class: 'muted', text: 'Changes apply from the next check, moment or clip; nothing needs a restart.' })),
    this.loading, this.loadError, this.form);
  }

  async load() {
    this.loadError.hidden = true;
    try {
      const table = await api.settings();
      if (this.loaded && this.isDirty()) { this.stored = table; return; }
      this.fill(table);
    } catch (err) {
      this.loading.hidden = true;
      setText(this.loadError.firstChild, err.message);
      this.loadError.hidden = false;
    }
  }

  // Shows the field of `key` and puts the focus on it, now or once the
  // settings are in.
  focusField(key) {
    this.focusKey = key;
    if (this.loaded) this.showFocus();
  }

  showFocus() {
    const f = this.fields.get(this.focusKey);
    this.focusKey = null;
    if (!f) return;
    f.el.scrollIntoView({ block: 'center' });
    f.input.focus({ preventScroll: true });
  }

  fill(table) {
    if (!table || typeof table !== 'object') return;
    this.stored = table;
    this.loaded = true;
    for (const [key, f] of this.fields) f.set(table[key]);
    this.showPresets(table.layout_presets);
    this.loading.hidden = true;
    this.form.hidden = false;
    this.saveError.hidden = true;
    this.showDirty();
    if (this.focusKey) this.showFocus();
  }

  isDirty() {
    for (const f of this.fields.values()) if (f.dirty()) return true;
    return false;
  }

  showDirty() {
    const dirty = this.isDirty();
    this.bar.classList.toggle('dirty', dirty);
    this.bar.classList.toggle('failed', !this.saveError.hidden);
    setText(this.saveState, dirty ? 'You have unsaved changes' : 'All changes saved');
    this.discardButton.disabled = !dirty;
    this.saveButton.disabled = !dirty;
  }

  async save() {
    const values = {};
    let firstBad = null;
    for (const f of this.fields.values()) {
      if (!f.dirty()) continue;
      const [ok, v] = f.read();
      if (!ok) { f.showError(v); firstBad = firstBad || f; continue; }
      values[f.key] = v;
    }
    if (firstBad) {
      showError(this.saveError, 'Some values need a fix before they can be saved', true);
      firstBad.input.focus();
      return;
    }
    if (!Object.keys(values).length) return;
    await busy(this.saveButton, async () => {
      try {
        const table = await api.saveSettings(values);
        this.fill(table);
        toast('Settings saved');
      } catch (err) {
        const field = this.fields.get(refusedKey(err.message));
        if (field) field.showError(err.message);
        showError(this.saveError, field ? 'Some values need a fix before they can be saved' : err.message, true);
      }
    });
    this.showDirty();
  }

  showPresets(presets) {
    const entries = presets && typeof presets === 'object' && !Array.isArray(presets) ? Object.entries(presets) : [];
    this.presetList.replaceChildren(...entries.map(([channel, preset]) => this.presetRow(channel, preset)));
    setHidden(this.presetEmpty, entries.length > 0);
    setHidden(this.presetList, entries.length === 0);
  }

  presetRow(channel, preset) {
    const p = preset && typeof preset === 'object' ? preset : {};
    const parts = [];
    parts.push(typeof p.layout === 'string' && p.layout ? `Layout ${p.layout}` : 'Default layout');
    if (p.layout === 'split' && Number.isFinite(Number(p.split_ratio))) parts.push(`upper panel ${Math.round(Number(p.split_ratio) * 100)}%`);
    const boxes = ['crop_box', 'face_box', 'game_box'].filter((k) => Array.isArray(p[k]));
    if (boxes.length) parts.push(boxes.map((k) => k.replace('_box', '')).join(', ') + (boxes.length > 1 ? ' boxes set' : ' box set'));
    const remove = h('button', { class: 'icon-button danger', type: 'button', title: 'Remove preset', attrs: { 'aria-label': `Remove the preset of ${channel}` } }, icon('trash'));
    armable(remove, 'Remove?', () => this.removePreset(channel, remove));
    return h('li', { class: 'preset', dataset: { channel } },
      h('div', {}, h('span', { class: 'preset-channel', text: channel }), h('span', { class: 'muted', text: parts.join(' · ') })),
      remove);
  }

  async removePreset(channel, button) {
    const current = this.stored && this.stored.layout_presets && typeof this.stored.layout_presets === 'object' ? this.stored.layout_presets : {};
    const next = {};
    for (const [k, v] of Object.entries(current)) if (k !== channel) next[k] = v;
    await busy(button, async () => {
      try {
        const table = await api.saveSettings({ layout_presets: next });
        this.stored = { ...this.stored, layout_presets: table.layout_presets };
        this.showPresets(table.layout_presets);
        showError(this.presetError, '');
        toast(`Preset of ${channel} removed`);
      } catch (err) {
        showError(this.presetError, err.message);
      }
    });
  }
}
