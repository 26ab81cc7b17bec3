// The clip dialog: the clip's video in a player beside what is known about
// it, with the favourite mark, download, show-in-folder, delete and the
// editor (editor.js). A poll refreshes the details but never touches a video
// that is there already, unless a new render of it has finished.
import { h, setText, setHidden } from './dom.js';
import { icon } from './icons.js';
import { api } from './api.js';
import { clock, dateTime, clipStatus, failureHint, momentSource, text } from './format.js';
import { armable, busy, toast } from './ui.js';
import { hasVideo, headline, words, isBusy, mediaVersion } from './clips.js';
import { ClipEditor } from './editor.js';

export class Player {
  constructor(dialog) {
    this.dialog = dialog;
    this.id = null;
    this.grid = null;
    this.video = null;
    this.videoVersion = '';
    this.clip = null;
    this.editing = false;
    this.seekTo = null;

    this.stage = h('div', { class: 'player-stage' });
    this.titleEl = h('h2', { class: 'player-title', id: 'player-title' });
    this.statusEl = h('span', { class: 'pill' }, h('span', { class: 'pill-dot' }), h('span', { class: 'pill-text' }));
    this.errorEl = h('p', { class: 'error-box' });
    // What the user can do about the failure, when there is something.
    this.hintText = h('p', { class: 'player-hint-text' });
    this.hintEl = h('div', { class: 'player-hint', hidden: true }, this.hintText,
      h('div', { class: 'player-hint-actions' },
        h('button', { class: 'button small', type: 'button', text: 'Open Settings',
          on: { click: () => this.leave(() => { this.forceClose(); location.hash = '#settings/captions'; }) } }),
        h('button', { class: 'button small', type: 'button', text: 'Render again in the editor', on: { click: () => this.edit() } })));
    this.quoteEl = h('blockquote', { class: 'player-quote' });
    this.facts = h('dl', { class: 'facts' });
    this.wordsEl = h('div', { class: 'chips' });
    this.wordsBox = h('div', { class: 'player-words' }, h('h3', { text: 'Chat words' }), this.wordsEl);
    this.download = h('a', { class: 'button primary', attrs: { download: '' } }, icon('download'), h('span', { text: 'Download' }));
    this.reveal = h('button', { class: 'icon-button', type: 'button', title: 'Show in folder', attrs: { 'aria-label': 'Show in folder' },
      on: { click: () => this.grid.reveal(this.id, this.reveal, this.message) } }, icon('folder'));
    this.editButton = h('button', { class: 'button', type: 'button', on: { click: () => this.edit() } },
      icon('edit'), h('span', { text: 'Edit' }));
    this.remove = h('button', { class: 'icon-button danger', type: 'button', title: 'Delete clip', attrs: { 'aria-label': 'Delete clip' } },
      icon('trash'));
    armable(this.remove, 'Delete this clip?', () => this.grid.remove(this.id, this.remove, this.message));
    this.message = h('p', { class: 'error-box', attrs: { role: 'alert' }, hidden: true });
    this.favButton = h('button', {
      class: 'icon-button fav-toggle', type: 'button', attrs: { 'aria-pressed': 'false', 'aria-label': 'Favourite' },
      on: { click: () => this.toggleFavorite() },
    }, icon('star'));
    const closeButton = h('button', {
      class: 'icon-button player-close', type: 'button', title: 'Close', attrs: { 'aria-label': 'Close' },
      on: { click: () => this.close() },
    }, icon('close'));

    this.editor = new ClipEditor({
      onSaved: (record) => {
        this.refresh(record);
        if (this.grid && this.grid.onChanged) this.grid.onChanged();
      },
      onWatch: () => this.leave(() => this.view()),
    });
    this.leaving = 0;

    this.viewBody = h('div', { class: 'player-body' },
      this.errorEl,
      this.hintEl,
      this.quoteEl,
      this.facts,
      this.wordsBox,
      h('div', { class: 'player-actions' }, this.download, this.editButton, h('span', { class: 'grow' }), this.reveal, this.remove),
      this.message);
    this.editBody = h('div', { class: 'player-body editing', hidden: true }, this.editor.side);
    dialog.setAttribute('aria-labelledby', 'player-title');
    dialog.append(
      this.stage,
      h('div', { class: 'player-side' },
        h('div', { class: 'player-head' }, h('div', { class: 'player-head-text' }, this.statusEl, this.titleEl), this.favButton, closeButton),
        this.viewBody,
        this.editBody));

    dialog.addEventListener('close', () => this.cleanUp());
    // Esc closes the dialog, but not over unsaved edits at the first press.
    dialog.addEventListener('cancel', (e) => {
      if (!this.mayLeave()) e.preventDefault();
    });
    // A press on the dimmed backdrop (outside the dialog's box) closes it.
    dialog.addEventListener('mousedown', (e) => {
      if (e.target !== dialog) return;
      const r = dialog.getBoundingClientRect();
      if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) this.close();
    });
  }

  isOpen(id) { return this.id !== null && this.id === id; }

  // options: {edit: open the editor at once; at: seconds of the clip's
  // source to start the video at}
  open(clip, grid, options = {}) {
    if (this.id !== null) this.cleanUp();
    this.grid = grid;
    this.id = clip.id;
    this.seekTo = typeof options.at === 'number' ? Math.max(0, options.at - (Number(clip.in) || 0)) : null;
    this.stage.replaceChildren();
    this.video = null;
    this.message.hidden = true;
    this.refresh(clip);
    if (!this.dialog.open) this.dialog.showModal();
    if (options.edit) this.edit();
    else if (this.video) {
      const p = this.video.play();
      if (p && p.catch) p.catch(() => {});
    }
  }

  refresh(clip) {
    if (clip.id !== this.id) return;
    this.clip = clip;
    if (this.editing) this.editor.refresh(clip);
    else this.showStage(clip);

    const status = clipStatus(clip.status, clip);
    this.statusEl.className = `pill tone-${status.tone}`;
    setText(this.statusEl.lastChild, status.label);
    setText(this.titleEl, headline(clip));
    const fav = clip.favorite === true;
    this.favButton.setAttribute('aria-pressed', fav ? 'true' : 'false');
    this.favButton.title = fav ? 'Favourite: press to unmark' : 'Mark as favourite';
    const error = clip.status === 'failed' ? text(clip.error) : '';
    setText(this.errorEl, error);
    setHidden(this.errorEl, !error);
    const hint = failureHint(error);
    setText(this.hintText, hint);
    setHidden(this.hintEl, !hint);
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
    const origin = clip.origin && typeof clip.origin === 'object' ? clip.origin : null;
    if (origin && typeof origin.title === 'string' && origin.title) facts.push(['Scanned from', `${origin.title} at ${clock(origin.t)}`]);
    this.facts.replaceChildren(...facts.flatMap(([k, v]) => [h('dt', { text: k }), h('dd', { text: v })]));

    const list = words(clip);
    this.wordsEl.replaceChildren(...list.map((w) => h('span', { class: 'chip', text: w })));
    setHidden(this.wordsBox, list.length === 0);

    const video = hasVideo(clip);
    this.download.href = api.downloadUrl(clip.id);
    this.download.classList.toggle('disabled', !video);
    if (video) this.download.removeAttribute('aria-disabled'); else this.download.setAttribute('aria-disabled', 'true');
    this.reveal.disabled = !video;
  }

  showStage(clip) {
    const video = hasVideo(clip);
    const version = mediaVersion(clip);
    if (video && this.video && clip.status === 'ready' && version !== this.videoVersion) {
      // A new render finished: its video replaces the old one.
      this.videoVersion = version;
      this.video.src = api.mediaUrl(clip.id, 'vertical.mp4', version);
    } else if (video && !this.video) {
      this.videoVersion = version;
      this.video = h('video', {
        class: 'player-video', controls: true, playsInline: true, preload: 'auto',
        src: api.mediaUrl(clip.id, 'vertical.mp4', version),
      });
      if (this.seekTo !== null) {
        const at = this.seekTo;
        this.video.addEventListener('loadedmetadata', () => {
          if (at < this.video.duration) this.video.currentTime = at;
        }, { once: true });
      }
      this.stage.replaceChildren(this.video);
    } else if (!video && !this.video) {
      const status = clipStatus(clip.status, clip);
      this.stage.replaceChildren(h('div', { class: 'stage-placeholder' },
        isBusy(clip) ? h('span', { class: 'spinner large' }) : icon('alert'),
        h('p', { text: isBusy(clip) ? `${status.long}…` : 'There is no video for this clip' })));
    }
    if (this.video && !this.stage.contains(this.video)) this.stage.replaceChildren(this.video);
  }

  edit() {
    if (!this.clip || this.editing) return;
    this.editing = true;
    this.leaving = 0;
    if (this.video) this.video.pause();
    this.dialog.classList.add('editing');
    setHidden(this.viewBody, true);
    setHidden(this.editBody, false);
    this.stage.replaceChildren(this.editor.stage);
    this.editor.open(this.clip);
  }

  view() {
    if (!this.editing) return;
    this.editing = false;
    this.editor.close();
    this.dialog.classList.remove('editing');
    setHidden(this.viewBody, false);
    setHidden(this.editBody, true);
    this.stage.replaceChildren();
    if (this.clip) this.showStage(this.clip);
  }

  async toggleFavorite() {
    if (!this.clip) return;
    const id = this.clip.id;
    const next = this.clip.favorite !== true;
    await busy(this.favButton, async () => {
      try {
        const record = await api.editClip(id, { favorite: next });
        this.refresh(record);
        if (this.grid && this.grid.onChanged) this.grid.onChanged();
      } catch (err) {
        toast(err.message, 'bad');
      }
    });
  }

  // The clip was deleted elsewhere while open.
  gone() {
    this.forceClose();
  }

  // False, with a warning, the first time the editor would be left with
  // unsaved changes; a second try within a few seconds leaves them.
  mayLeave() {
    if (!this.editing || !this.editor.unsaved() || Date.now() - this.leaving < 5000) return true;
    this.leaving = Date.now();
    this.editor.showError('You have changes that are not saved. Save them, or press again to leave them.');
    return false;
  }

  leave(action) {
    if (this.mayLeave()) action();
  }

  close() {
    this.leave(() => this.forceClose());
  }

  forceClose() {
    if (this.dialog.open) this.dialog.close();
    else this.cleanUp();
  }

  cleanUp() {
    if (this.editing) this.view();
    if (this.video) {
      this.video.pause();
      this.video.removeAttribute('src');
      this.video.load();
    }
    this.video = null;
    this.videoVersion = '';
    this.stage.replaceChildren();
    this.id = null;
    this.clip = null;
    this.seekTo = null;
  }
}
