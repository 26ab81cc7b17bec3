// The clip grid: one card per clip of the clip list, kept by id. A poll
// updates only the cards whose clip changed and never rebuilds the grid.
import { h, setText, setHidden, toggleClass, setAttr, placeInOrder } from './dom.js';
import { icon } from './icons.js';
import { api } from './api.js';
import { clock, ago, dateTime, clipStatus, failureHint, momentSource, BUSY, WORKING, text } from './format.js';
import { toast, showError, armable, busy } from './ui.js';

const FILTERS = [
  ['all', 'All'],
  ['busy', 'In progress'],
  ['ready', 'Ready'],
  ['failed', 'Failed'],
];

export const isBusy = (clip) => BUSY.includes(clip.status);
// A clip has a video once it has been rendered; a later failed or pending
// render keeps the earlier video in place.
export const hasVideo = (clip) => clip.status === 'ready' || (clip.rendered !== undefined && clip.rendered !== null);
export const mediaVersion = (clip) => String(clip.rendered || clip.created || '');

export function headline(clip) {
  const title = text(clip.title).trim();
  if (title) return title;
  const quote = text(clip.quote).trim();
  if (quote) return `“${quote}”`;
  return momentSource(clip.source) || 'Clip';
}

export function words(clip) {
  return Array.isArray(clip.words) ? clip.words.filter((w) => typeof w === 'string' && w.trim()) : [];
}

// What a card shows of a clip; a card is touched only when this changes.
function signature(clip) {
  return JSON.stringify([clip.status, clip.error, clip.title, clip.quote, clip.duration, clip.rendered,
    clip.channel, clip.created, clip.words, clip.source, clip.favorite, clip.origin && clip.origin.kind]);
}

function progressSteps() {
  return h('div', { class: 'steps', attrs: { 'aria-hidden': 'true' } },
    h('span'), h('span'), h('span'), h('span'));
}

class ClipCard {
  constructor(grid, clip) {
    this.grid = grid;
    this.id = clip.id;
    this.sig = '';
    this.thumbSrc = '';

    // Lazy images load only when laid out, so a thumbnail is hidden by its
    // opacity until it has loaded, never by display.
    this.img = h('img', { class: 'thumb-img', alt: '', loading: 'lazy', decoding: 'async', width: 360, height: 640 });
    this.img.addEventListener('load', () => this.img.classList.add('loaded'));
    this.img.addEventListener('error', () => this.img.classList.remove('loaded'));
    this.duration = h('span', { class: 'duration' });
    this.star = h('span', { class: 'fav', title: 'Favourite', hidden: true }, icon('star'));
    this.busyLabel = h('span', { class: 'busy-label' });
    this.busyBox = h('div', { class: 'overlay busy' }, h('span', { class: 'spinner' }), this.busyLabel, progressSteps());
    this.failText = h('span', { class: 'fail-text' });
    this.failHint = h('span', { class: 'fail-hint', hidden: true });
    this.failBox = h('div', { class: 'overlay failed' }, icon('alert'), h('strong', { text: 'Failed' }), this.failText, this.failHint);
    this.thumb = h('button', {
      class: 'thumb', type: 'button', on: { click: () => this.grid.open(this.id) },
    }, this.img, h('span', { class: 'play' }, icon('play')), this.busyBox, this.failBox, this.duration, this.star);

    this.title = h('h3', { class: 'clip-title' });
    this.channel = h('span', { class: 'clip-channel' });
    this.when = h('time', { class: 'clip-when' });
    this.words = h('div', { class: 'chips' });
    this.download = h('a', {
      class: 'icon-button', href: api.downloadUrl(clip.id), title: 'Download', attrs: { download: '', 'aria-label': 'Download' },
    }, icon('download'));
    this.reveal = h('button', {
      class: 'icon-button', type: 'button', title: 'Show in folder', attrs: { 'aria-label': 'Show in folder' },
      on: { click: () => this.grid.reveal(this.id, this.reveal, this.message) },
    }, icon('folder'));
    this.remove = h('button', {
      class: 'icon-button danger', type: 'button', title: 'Delete clip', attrs: { 'aria-label': 'Delete clip' },
    }, icon('trash'));
    armable(this.remove, 'Delete?', () => this.grid.remove(this.id, this.remove, this.message));
    this.message = h('p', { class: 'error-box', attrs: { role: 'alert' }, hidden: true });

    this.el = h('li', { class: 'clip', dataset: { id: clip.id } },
      this.thumb,
      h('div', { class: 'clip-body' },
        this.title,
        h('div', { class: 'clip-meta' }, this.channel, h('span', { class: 'sep', text: '·' }), this.when),
        this.words),
      h('div', { class: 'clip-actions' }, this.download, this.reveal, h('span', { class: 'grow' }), this.remove),
      this.message);
    this.update(clip);
  }

  update(clip) {
    const sig = signature(clip);
    if (sig === this.sig) return false;
    this.sig = sig;
    this.clip = clip;
    const status = clipStatus(clip.status, clip);
    const busyNow = isBusy(clip);
    const failed = clip.status === 'failed';
    const video = hasVideo(clip);

    this.el.className = `clip ${busyNow ? 'is-busy' : failed ? 'is-failed' : clip.status === 'ready' ? 'is-ready' : 'is-other'}`;
    toggleClass(this.el, 'has-video', video);
    this.el.dataset.status = text(clip.status);

    if (video) {
      const src = api.mediaUrl(clip.id, 'thumb.jpg', mediaVersion(clip));
      if (src !== this.thumbSrc) { this.thumbSrc = src; this.img.src = src; }
    } else if (this.thumbSrc) {
      this.thumbSrc = '';
      this.img.classList.remove('loaded');
      this.img.removeAttribute('src');
    }

    const head = headline(clip);
    setText(this.title, head);
    this.title.title = head;
    setAttr(this.thumb, 'aria-label', `${video ? 'Play' : 'Open'} ${head}`);

    setHidden(this.busyBox, !busyNow);
    if (busyNow) {
      setText(this.busyLabel, status.long);
      this.busyBox.dataset.step = String(status.step);
    }
    setHidden(this.failBox, !failed);
    const error = text(clip.error);
    setText(this.failText, error);
    const hint = failed ? failureHint(error) : '';
    setText(this.failHint, hint);
    setHidden(this.failHint, !hint);
    this.failBox.title = hint ? `${error}\n\n${hint}` : error;

    const dur = Number(clip.duration) || 0;
    setText(this.duration, dur > 0 ? clock(dur) : '');
    setHidden(this.duration, !(video && dur > 0));
    setHidden(this.star, clip.favorite !== true);

    setText(this.channel, text(clip.channel));
    this.channel.title = text(clip.channel);
    this.tickTime();
    this.when.title = dateTime(clip.created);

    const list = words(clip).slice(0, 4);
    const current = [...this.words.children].map((c) => c.textContent);
    if (current.join('\u0000') !== list.join('\u0000')) this.words.replaceChildren(...list.map((w) => h('span', { class: 'chip', text: w })));

    toggleClass(this.download, 'disabled', !video);
    setAttr(this.download, 'aria-disabled', video ? null : 'true');
    setAttr(this.download, 'tabindex', video ? null : '-1');
    this.reveal.disabled = !video;
    return true;
  }

  tickTime() {
    setText(this.when, ago(this.clip.created));
  }
}

export class ClipGrid {
  constructor(root, { player, onCounts }) {
    this.root = root;
    this.player = player;
    this.onCounts = onCounts;
    this.cards = new Map();
    this.loaded = false;
    this.filter = 'all';
    this.onChanged = null;

    this.countEl = h('span', { class: 'count' });
    this.filterButtons = new Map();
    const chips = h('div', { class: 'filters', attrs: { role: 'group', 'aria-label': 'Show' } },
      FILTERS.map(([key, label]) => {
        const n = h('span', { class: 'filter-count' });
        const b = h('button', {
          class: 'filter', type: 'button', dataset: { filter: key }, attrs: { 'aria-pressed': key === 'all' ? 'true' : 'false' },
          on: { click: () => this.setFilter(key) },
        }, label, n);
        this.filterButtons.set(key, { button: b, count: n });
        return b;
      }));
    this.grid = h('ul', { class: 'clip-grid', dataset: { filter: 'all' }, attrs: { 'aria-label': 'Clips' } });
    this.empty = h('div', { class: 'empty', hidden: true },
      h('div', { class: 'empty-art' }, icon('film')),
      h('p', { class: 'empty-title', text: 'No clips yet' }),
      h('p', { text: 'When chat bursts or the audio gets loud on a recording channel, Lumaret cuts a vertical clip here. Press “Clip now” on a recording channel to make one yourself.' }));
    this.filterEmpty = h('div', { class: 'empty small', hidden: true }, h('p', { class: 'filter-empty-text' }));
    this.loading = h('div', { class: 'loading' }, h('span', { class: 'spinner' }), 'Loading clips…');
    this.error = h('p', { class: 'error-box banner', attrs: { role: 'alert' }, hidden: true });

    root.append(
      h('div', { class: 'view-head' },
        h('h1', {}, 'Clips ', this.countEl),
        chips),
      this.error, this.loading, this.grid, this.empty, this.filterEmpty);

    setInterval(() => { for (const card of this.cards.values()) card.tickTime(); }, 30000);
  }

  setFilter(key) {
    this.filter = key;
    this.grid.dataset.filter = key;
    for (const [k, { button }] of this.filterButtons) button.setAttribute('aria-pressed', k === key ? 'true' : 'false');
    this.showCounts();
  }

  update(list) {
    this.loaded = true;
    this.loading.hidden = true;
    this.error.hidden = true;
    const clips = Array.isArray(list) ? list.filter((c) => c && typeof c.id === 'string') : [];
    const seen = new Set();
    const ordered = [];
    for (const clip of clips) {
      if (seen.has(clip.id)) continue;
      seen.add(clip.id);
      let card = this.cards.get(clip.id);
      if (card) {
        if (card.update(clip) && this.player.isOpen(clip.id)) this.player.refresh(clip);
      } else {
        card = new ClipCard(this, clip);
        this.cards.set(clip.id, card);
      }
      ordered.push(card.el);
    }
    for (const [id, card] of [...this.cards]) {
      if (!seen.has(id)) {
        card.el.remove();
        this.cards.delete(id);
        if (this.player.isOpen(id)) this.player.gone();
      }
    }
    placeInOrder(this.grid, ordered);
    this.showCounts();
  }

  showError(message) {
    if (this.loaded) return;
    this.loading.hidden = true;
    this.error.textContent = message;
    this.error.hidden = false;
  }

  counts() {
    // working: the render worker is at it; waiting: not yet begun.
    const c = { all: 0, busy: 0, ready: 0, failed: 0, working: 0, waiting: 0 };
    for (const card of this.cards.values()) {
      c.all++;
      if (WORKING.includes(card.clip.status)) c.working++;
      else if (isBusy(card.clip)) c.waiting++;
      if (isBusy(card.clip)) c.busy++;
      else if (card.clip.status === 'ready') c.ready++;
      else if (card.clip.status === 'failed') c.failed++;
    }
    return c;
  }

  showCounts() {
    const c = this.counts();
    setText(this.countEl, c.all ? String(c.all) : '');
    for (const [key, { count }] of this.filterButtons) setText(count, c[key] ? String(c[key]) : '');
    setHidden(this.empty, !this.loaded || c.all > 0);
    const none = this.loaded && c.all > 0 && this.filter !== 'all' && c[this.filter] === 0;
    setHidden(this.filterEmpty, !none);
    if (none) {
      setText(this.filterEmpty.firstChild, {
        busy: 'Nothing is being made right now.', ready: 'No clip is ready yet.', failed: 'No clip failed.',
      }[this.filter]);
    }
    if (this.onCounts) this.onCounts(c);
  }

  get(id) {
    const card = this.cards.get(id);
    return card ? card.clip : null;
  }

  // options: see Player.open. False when the clip is not listed.
  open(id, options) {
    const clip = this.get(id);
    if (clip) this.player.open(clip, this, options);
    return Boolean(clip);
  }

  async reveal(id, button, messageEl) {
    await busy(button, async () => {
      try {
        await api.revealClip(id);
        toast('Opening the clip in your file manager');
      } catch (err) {
        if (messageEl) showError(messageEl, err.message);
        else toast(err.message, 'bad');
      }
    });
    const clip = this.get(id);
    if (clip && button.isConnected) button.disabled = !hasVideo(clip);
  }

  async remove(id, button, messageEl) {
    await busy(button, async () => {
      try {
        await api.deleteClip(id);
        const card = this.cards.get(id);
        if (card) { card.el.remove(); this.cards.delete(id); }
        if (this.player.isOpen(id)) this.player.forceClose();
        this.showCounts();
        toast('Clip deleted');
        if (this.onChanged) this.onChanged();
      } catch (err) {
        if (messageEl && messageEl.isConnected) showError(messageEl, err.message);
        else toast(err.message, 'bad');
      }
    });
  }
}
