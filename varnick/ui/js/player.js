// The clip dialog: the clip's video in a player beside what is known about
// it, with download, show-in-folder and delete. A poll refreshes the details
// but never touches a video that is there already.
import { h, setText, setHidden } from './dom.js';
import { icon } from './icons.js';
import { api } from './api.js';
import { clock, dateTime, clipStatus, momentSource } from './format.js';
import { armable } from './ui.js';
import { hasVideo, headline, words, text, isBusy, mediaVersion } from './clips.js';

export class Player {
  constructor(dialog) {
    this.dialog = dialog;
    this.id = null;
    this.grid = null;
    this.video = null;

    this.stage = h('div', { class: 'player-stage' });
    this.titleEl = h('h2', { class: 'player-title', id: 'player-title' });
    this.statusEl = h('span', { class: 'pill' }, h('span', { class: 'pill-dot' }), h('span', { class: 'pill-text' }));
    this.errorEl = h('p', { class: 'player-error' });
    this.quoteEl = h('blockquote', { class: 'player-quote' });
    this.facts = h('dl', { class: 'facts' });
    this.wordsEl = h('div', { class: 'chips' });
    this.wordsBox = h('div', { class: 'player-words' }, h('h3', { text: 'Chat words' }), this.wordsEl);
    this.download = h('a', { class: 'button primary', attrs: { download: '' } }, icon('download'), h('span', { text: 'Download' }));
    this.reveal = h('button', { class: 'button', type: 'button', on: { click: () => this.grid.reveal(this.id, this.reveal, this.message) } },
      icon('folder'), h('span', { text: 'Show in folder' }));
    this.remove = h('button', { class: 'icon-button danger', type: 'button', title: 'Delete clip', attrs: { 'aria-label': 'Delete clip' } },
      icon('trash'));
    armable(this.remove, 'Delete this clip?', () => this.grid.remove(this.id, this.remove, this.message));
    this.message = h('p', { class: 'row-error', attrs: { role: 'alert' }, hidden: true });
    const closeButton = h('button', {
      class: 'icon-button player-close', type: 'button', title: 'Close', attrs: { 'aria-label': 'Close' },
      on: { click: () => this.close() },
    }, icon('close'));

    dialog.setAttribute('aria-labelledby', 'player-title');
    dialog.append(
      this.stage,
      h('div', { class: 'player-side' },
        h('div', { class: 'player-head' }, h('div', { class: 'player-head-text' }, this.statusEl, this.titleEl), closeButton),
        this.errorEl,
        this.quoteEl,
        this.facts,
        this.wordsBox,
        h('div', { class: 'player-actions' }, this.download, this.reveal, h('span', { class: 'grow' }), this.remove),
        this.message));

    dialog.addEventListener('close', () => this.cleanUp());
    // A press on the dimmed backdrop (outside the dialog's box) closes it.
    dialog.addEventListener('mousedown', (e) => {
      if (e.target !== dialog) return;
      const r = dialog.getBoundingClientRect();
      if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) this.close();
    });
  }

  isOpen(id) { return this.id !== null && this.id === id; }

  open(clip, grid) {
    if (this.id !== null) this.cleanUp();
    this.grid = grid;
    this.id = clip.id;
    this.stage.replaceChildren();
    this.video = null;
    this.message.hidden = true;
    this.refresh(clip);
    if (!this.dialog.open) this.dialog.showModal();
    if (this.video) {
      const p = this.video.play();
      if (p && p.catch) p.catch(() => {});
    }
  }

  refresh(clip) {
    const video = hasVideo(clip);
    if (video && !this.video) {
      this.video = h('video', {
        class: 'player-video', controls: true, playsInline: true, preload: 'auto',
        src: api.mediaUrl(clip.id, 'vertical.mp4', mediaVersion(clip)),
      });
      this.stage.replaceChildren(this.video);
    } else if (!video && !this.video) {
      const status = clipStatus(clip.status);
      this.stage.replaceChildren(h('div', { class: 'stage-placeholder' },
        isBusy(clip) ? h('span', { class: 'spinner large' }) : icon('alert'),
        h('p', { text: isBusy(clip) ? `${status.long}…` : 'There is no video for this clip' })));
    }

    const status = clipStatus(clip.status);
    this.statusEl.className = `pill tone-${clip.status === 'ready' ? 'good' : clip.status === 'failed' ? 'bad' : 'info'}`;
    setText(this.statusEl.lastChild, status.label);
    setText(this.titleEl, headline(clip));
    const error = clip.status === 'failed' ? text(clip.error) : '';
    setText(this.errorEl, error);
    setHidden(this.errorEl, !error);
    const quote = text(clip.quote).trim();
    const showQuote = quote && text(clip.title).trim();
    setText(this.quoteEl, showQuote ? `“${quote}”` : '');
    setHidden(this.quoteEl, !showQuote);

    const facts = [['Channel', text(clip.channel)], ['Made', dateTime(clip.created)]];
    const source = momentSource(clip.source);
    const detail = text(clip.detail);
    if (source || detail) facts.push(['Moment', [source, detail && detail !== 'clipped by you' ? detail : ''].filter(Boolean).join(' · ')]);
    if (clip.source && clip.source !== 'manual' && Number.isFinite(Number(clip.score))) facts.push(['Score', `${Number(clip.score)} / 10`]);
    if (Number(clip.duration) > 0) facts.push(['Length', clock(clip.duration)]);
    if (clip.layout) facts.push(['Layout', text(clip.layout)]);
    this.facts.replaceChildren(...facts.flatMap(([k, v]) => [h('dt', { text: k }), h('dd', { text: v })]));

    const list = words(clip);
    this.wordsEl.replaceChildren(...list.map((w) => h('span', { class: 'chip', text: w })));
    setHidden(this.wordsBox, list.length === 0);

    this.download.href = api.downloadUrl(clip.id);
    this.download.classList.toggle('disabled', !video);
    if (video) this.download.removeAttribute('aria-disabled'); else this.download.setAttribute('aria-disabled', 'true');
    this.reveal.disabled = !video;
  }

  // The clip was deleted elsewhere while open.
  gone() {
    this.close();
  }

  close() {
    if (this.dialog.open) this.dialog.close();
    else this.cleanUp();
  }

  cleanUp() {
    if (this.video) {
      this.video.pause();
      this.video.removeAttribute('src');
      this.video.load();
    }
    this.video = null;
    this.stage.replaceChildren();
    this.id = null;
  }
}
