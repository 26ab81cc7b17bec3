// The channel list: one row per channel of the state report, kept by name and
// updated in place at each poll.
import { h, setText, setHidden, toggleClass, setAttr, placeInOrder } from './dom.js';
import { icon } from './icons.js';
import { api } from './api.js';
import { clock, ago, dateTime, rate, platformName, channelStatus } from './format.js';
import { toast, showError, armable, busy } from './ui.js';

const FRAME_EVERY_MS = 5000;

class ChannelRow {
  constructor(list, entry) {
    this.list = list;
    this.name = entry.name;
    this.entry = null;
    this.recBase = 0;
    this.recAt = 0;
    this.frameUrl = null;
    this.frameAt = 0;
    this.frameLoading = false;
    this.visible = true;

    this.img = h('img', { class: 'preview-img', alt: '', hidden: true, decoding: 'async' });
    this.previewLetter = h('span', { class: 'preview-letter' });
    this.previewNote = h('span', { class: 'preview-note' });
    this.recBadge = h('span', { class: 'rec-badge', hidden: true }, h('span', { class: 'rec-dot' }), 'LIVE');
    this.timeEl = h('span', { class: 'rec-time', title: 'Recording time' });
    this.preview = h('div', { class: 'preview' }, this.previewLetter, this.previewNote, this.img, this.recBadge, this.timeEl);

    this.nameEl = h('span', { class: 'channel-name' });
    this.platformEl = h('span', { class: 'platform' });
    this.switchEl = h('button', {
      class: 'switch', type: 'button', attrs: { role: 'switch', 'aria-checked': 'false' },
      on: { click: () => this.toggle() },
    }, h('span', { class: 'switch-knob' }));
    this.statusPill = h('span', { class: 'pill' }, h('span', { class: 'pill-dot' }), h('span', { class: 'pill-text' }));
    this.checkedEl = h('span', { class: 'checked' }, icon('clock'), h('span'));
    this.titleEl = h('div', { class: 'broadcast-title' });
    this.chatEl = h('div', { class: 'chat-line' }, icon('chat'), h('span', { class: 'chat-text' }));
    this.errorEl = h('div', { class: 'channel-error' }, icon('alert'), h('span', { class: 'channel-error-text' }));

    this.clipButton = h('button', {
      class: 'button small clip-now', type: 'button', on: { click: () => this.clipNow() },
    }, icon('scissors'), h('span', { text: 'Clip now' }));
    this.removeButton = h('button', {
      class: 'icon-button danger remove', type: 'button', title: 'Remove channel',
      attrs: { 'aria-label': 'Remove channel' },
    }, icon('trash'));
    armable(this.removeButton, 'Remove?', () => this.remove());
    // Clip now is there only while the channel records.
    this.actions = h('div', { class: 'channel-actions' }, this.clipButton);
    this.message = h('p', { class: 'error-box', attrs: { role: 'alert' }, hidden: true });

    this.el = h('li', { class: 'channel', dataset: { name: entry.name } },
      this.preview,
      h('div', { class: 'channel-main' },
        h('div', { class: 'channel-head' }, this.nameEl, h('span', { class: 'grow' }), this.switchEl),
        h('div', { class: 'channel-status' }, this.platformEl, this.statusPill, this.checkedEl),
        this.titleEl,
        this.chatEl,
        this.errorEl,
        this.actions),
      this.removeButton,
      this.message);
    this.update(entry);
  }

  update(entry) {
    const prev = this.entry;
    this.entry = entry;
    const status = entry.status;
    const recording = status === 'recording';
    const enabled = entry.enabled !== false;

    setText(this.nameEl, entry.name);
    this.nameEl.title = entry.url || '';
    setText(this.platformEl, platformName(entry.platform));
    this.platformEl.className = `platform platform-${['twitch', 'kick', 'youtube'].includes(entry.platform) ? entry.platform : 'other'}`;
    setText(this.previewLetter, (entry.name || '?').trim().charAt(0).toUpperCase());

    const [label, tone] = channelStatus(status);
    this.statusPill.className = `pill tone-${tone}`;
    setText(this.statusPill.lastChild, label);
    toggleClass(this.el, 'is-recording', recording);
    toggleClass(this.el, 'is-off', !enabled);

    // The recording time runs on locally between polls; a report only resets
    // it when they part by more than a little, so the clock never ticks back.
    const reported = Number(entry.recording_seconds) || 0;
    const running = this.recBase + (performance.now() - this.recAt) / 1000;
    if (!prev || prev.status !== status || Math.abs(reported - running) > 2) {
      this.recBase = reported;
      this.recAt = performance.now();
    }
    this.tick();
    this.tickSlow();
    setHidden(this.timeEl, !recording);
    setHidden(this.recBadge, !recording);

    const title = typeof entry.title === 'string' ? entry.title.trim() : '';
    setText(this.titleEl, title);
    this.titleEl.title = title;
    setHidden(this.titleEl, !title);

    const chat = this.chatEl.lastChild;
    if (entry.chat_connected) {
      setText(chat, `Chat ${rate(entry.chat_rate)} messages/s`);
      this.chatEl.title = 'Chat connected: weighted messages per second over the last 11 seconds';
    } else {
      setText(chat, recording ? 'Chat not connected' : 'Chat joins when live');
      this.chatEl.title = '';
    }
    setHidden(this.chatEl, !enabled);
    toggleClass(this.chatEl, 'connected', Boolean(entry.chat_connected));

    const error = typeof entry.error === 'string' ? entry.error : '';
    setText(this.errorEl.lastChild, error);
    this.errorEl.title = error;
    setHidden(this.errorEl, !error);

    if (!recording) setText(this.previewNote, enabled ? (status === 'starting' ? 'Checking…' : 'Not live') : 'Off');
    else setText(this.previewNote, 'Waiting for a picture');

    setAttr(this.switchEl, 'aria-checked', enabled ? 'true' : 'false');
    const switchLabel = enabled ? `Switch ${entry.name} off` : `Switch ${entry.name} on`;
    setAttr(this.switchEl, 'aria-label', switchLabel);
    this.switchEl.title = enabled ? 'Watching: switch off' : 'Switched off: switch on';

    setHidden(this.actions, !recording);
    this.clipButton.title = 'Make a clip of what just happened';

    if (!(recording && entry.has_frame)) this.dropFrame();
    else this.maybeLoadFrame();
  }

  // Called every second: the recording time runs on between polls.
  tick() {
    if (!this.entry || this.entry.status !== 'recording') return;
    const secs = this.recBase + (performance.now() - this.recAt) / 1000;
    setText(this.timeEl, clock(secs));
  }

  // The time of the last check, while the channel is not recording.
  tickSlow() {
    const e = this.entry;
    const lc = e && e.status !== 'recording' && e.status !== 'paused' ? Number(e.last_check) || 0 : 0;
    setHidden(this.checkedEl, lc <= 0);
    if (lc <= 0) return;
    setText(this.checkedEl.lastChild, ago(lc));
    this.checkedEl.title = `Last checked ${dateTime(lc)}`;
  }

  maybeLoadFrame() {
    if (!this.visible || this.frameLoading || document.hidden) return;
    if (this.frameUrl && performance.now() - this.frameAt < FRAME_EVERY_MS) return;
    this.loadFrame();
  }

  async loadFrame() {
    this.frameLoading = true;
    this.frameAt = performance.now();
    try {
      const res = await fetch(api.frameUrl(this.name), { cache: 'no-store' });
      if (!res.ok) return;
      const blob = await res.blob();
      if (!this.entry || !this.entry.has_frame || !this.el.isConnected) return;
      const url = URL.createObjectURL(blob);
      const old = this.frameUrl;
      this.frameUrl = url;
      this.img.onload = () => {
        this.img.hidden = false;
        this.preview.classList.add('has-frame');
        if (old) URL.revokeObjectURL(old);
      };
      this.img.onerror = () => { if (old) URL.revokeObjectURL(old); };
      this.img.src = url;
    } catch {
      // The next poll tries again.
    } finally {
      this.frameLoading = false;
    }
  }

  dropFrame() {
    if (!this.frameUrl) return;
    this.img.hidden = true;
    this.img.removeAttribute('src');
    this.preview.classList.remove('has-frame');
    URL.revokeObjectURL(this.frameUrl);
    this.frameUrl = null;
  }

  async toggle() {
    const enabled = this.entry.enabled === false;
    await busy(this.switchEl, async () => {
      try {
        await api.toggleChannel(this.name, enabled);
        this.update({
          ...this.entry, enabled, status: enabled ? 'starting' : 'paused', error: '',
          recording_seconds: 0, has_frame: false, chat_connected: false, chat_rate: 0, title: '',
        });
        this.list.changed();
      } catch (err) {
        showError(this.message, err.message);
      }
    });
  }

  async clipNow() {
    await busy(this.clipButton, async () => {
      try {
        await api.clipNow(this.name);
        toast(`Clip of ${this.name} started: it appears under Clips`);
        this.list.clipsChanged();
      } catch (err) {
        showError(this.message, err.message);
      }
    });
  }

  async remove() {
    await busy(this.removeButton, async () => {
      try {
        await api.removeChannel(this.name);
        this.list.removeRow(this.name);
        toast(`${this.name} removed; its clips stay`);
        this.list.changed();
      } catch (err) {
        showError(this.message, err.message);
      }
    });
  }

  destroy() {
    this.dropFrame();
    this.el.remove();
  }
}

export class ChannelList {
  constructor({ onChanged, onClipsChanged }) {
    this.listEl = document.getElementById('channel-list');
    this.emptyEl = document.getElementById('channel-empty');
    this.countEl = document.getElementById('channel-count');
    this.rows = new Map();
    this.loaded = false;
    this.onChanged = onChanged;
    this.onClipsChanged = onClipsChanged;
    this.observer = 'IntersectionObserver' in window ? new IntersectionObserver((items) => {
      for (const item of items) {
        const row = this.rows.get(item.target.dataset.name);
        if (!row) continue;
        row.visible = item.isIntersecting;
        if (row.visible && row.entry && row.entry.has_frame && row.entry.status === 'recording') row.maybeLoadFrame();
      }
    }, { root: this.listEl.closest('.sidebar') }) : null;

    this.setUpForm();
    setInterval(() => { for (const row of this.rows.values()) row.tick(); }, 1000);
    setInterval(() => { for (const row of this.rows.values()) row.tickSlow(); }, 5000);
  }

  setUpForm() {
    const form = document.getElementById('add-channel');
    const input = document.getElementById('add-channel-url');
    const error = document.getElementById('add-channel-error');
    const button = form.querySelector('button[type="submit"]');
    input.addEventListener('input', () => { input.removeAttribute('aria-invalid'); showError(error, ''); });
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const url = input.value.trim();
      if (!url) {
        input.setAttribute('aria-invalid', 'true');
        showError(error, 'Paste a Twitch, Kick or YouTube channel link', true);
        input.focus();
        return;
      }
      await busy(button, async () => {
        try {
          const record = await api.addChannel(url);
          input.value = '';
          showError(error, '');
          this.addRow(record);
          toast(`${record.name} added: Lumaret is checking whether it is live`);
          this.changed();
        } catch (err) {
          input.setAttribute('aria-invalid', 'true');
          showError(error, err.message, true);
          input.focus();
        }
      });
    });
  }

  // A channel the user just added, shown before the next state report has it.
  addRow(record) {
    if (!record || typeof record.name !== 'string' || this.rows.has(record.name)) return;
    const row = new ChannelRow(this, {
      ...record, status: 'starting', error: '', recording_seconds: 0, last_check: 0, title: '',
      has_frame: false, chat_connected: false, chat_rate: 0,
    });
    this.rows.set(record.name, row);
    // Running channels come before switched-off ones.
    const firstOff = [...this.rows.values()].find((r) => r !== row && r.entry.enabled === false);
    this.listEl.insertBefore(row.el, firstOff ? firstOff.el : null);
    if (this.observer) this.observer.observe(row.el);
    this.showCounts();
  }

  removeRow(name) {
    const row = this.rows.get(name);
    if (!row) return;
    if (this.observer) this.observer.unobserve(row.el);
    row.destroy();
    this.rows.delete(name);
    this.showCounts();
  }

  update(entries) {
    this.loaded = true;
    const list = Array.isArray(entries) ? entries.filter((e) => e && typeof e.name === 'string') : [];
    const seen = new Set();
    const ordered = [];
    for (const entry of list) {
      if (seen.has(entry.name)) continue;
      seen.add(entry.name);
      let row = this.rows.get(entry.name);
      if (row) row.update(entry);
      else {
        row = new ChannelRow(this, entry);
        this.rows.set(entry.name, row);
        if (this.observer) this.observer.observe(row.el);
      }
      ordered.push(row.el);
    }
    for (const name of [...this.rows.keys()]) if (!seen.has(name)) this.removeRow(name);
    placeInOrder(this.listEl, ordered);
    this.showCounts();
  }

  showCounts() {
    const n = this.rows.size;
    setText(this.countEl, n ? String(n) : '');
    setHidden(this.emptyEl, !this.loaded || n > 0);
  }

  changed() { if (this.onChanged) this.onChanged(); }
  clipsChanged() { if (this.onClipsChanged) this.onClipsChanged(); }
}
