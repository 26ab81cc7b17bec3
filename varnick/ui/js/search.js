// The Search view: what was said in the scans' transcripts and the clips'
// captions. Each hit shows the words around the match, with the matched words
// marked, and leads to the clip or to its time in the scan.
import { h, setText, setHidden } from './dom.js';
import { icon } from './icons.js';
import { api } from './api.js';
import { clock, text } from './format.js';

const LIMIT = 40;
const WAIT_MS = 300;
const EDGES = /^[.,!?"']+|[.,!?"']+$/g;

// The words of a hit's text, with those that make up a match of the query
// marked: the terms before the last must equal a word, the last need only
// begin one (the program's own matching; punctuation at a word's ends does
// not count).
export function markMatches(hitText, query) {
  const terms = query.trim().toLowerCase().split(/\s+/u).filter(Boolean);
  const words = hitText.split(' ');
  const tokens = words.map((w) => w.toLowerCase().replace(EDGES, ''));
  const marked = new Array(words.length).fill(false);
  const n = terms.length;
  for (let i = 0; n && i + n <= tokens.length; i++) {
    let ok = true;
    for (let k = 0; k < n && ok; k++) ok = k === n - 1 ? tokens[i + k].startsWith(terms[k]) : tokens[i + k] === terms[k];
    if (ok) for (let k = 0; k < n; k++) marked[i + k] = true;
  }
  return words.map((w, i) => [w, marked[i]]);
}

// The hit's text as nodes: runs of marked words in <mark>, the rest as text.
function quoteNodes(hitText, query) {
  const runs = [];
  for (const [word, isMatch] of markMatches(hitText, query)) {
    const last = runs[runs.length - 1];
    if (last && last.marked === isMatch) last.words.push(word);
    else runs.push({ marked: isMatch, words: [word] });
  }
  return runs.map((run, i) => {
    const words = run.words.join(' ');
    if (run.marked) return h('mark', { text: words });
    return `${i > 0 ? ' ' : ''}${words}${i < runs.length - 1 ? ' ' : ''}`;
  });
}

export class SearchView {
  // onOpenClip(id, time), onOpenScan(id, time)
  constructor(root, { onOpenClip, onOpenScan }) {
    this.root = root;
    this.onOpenClip = onOpenClip;
    this.onOpenScan = onOpenScan;
    this.seq = 0;
    this.timer = null;
    this.query = '';
    this.searchable = true;

    this.input = h('input', { type: 'search', id: 'search-q', spellcheck: false, autocomplete: 'off',
      placeholder: 'Search what was said', attrs: { 'aria-describedby': 'search-help' } });
    this.input.addEventListener('input', () => this.later());
    this.form = h('form', { class: 'search-box', attrs: { role: 'search' }, on: { submit: (e) => { e.preventDefault(); this.run(); } } },
      icon('search'), h('label', { class: 'visually-hidden', htmlFor: 'search-q', text: 'Search' }), this.input,
      h('button', { class: 'button primary', type: 'submit', text: 'Search' }));
    this.status = h('p', { class: 'search-status muted', attrs: { role: 'status' } });
    this.error = h('p', { class: 'error-box banner', attrs: { role: 'alert' }, hidden: true });
    this.results = h('ul', { class: 'hits', attrs: { 'aria-label': 'Matches' } });
    root.append(
      h('div', { class: 'view-head' }, h('h1', { text: 'Search' }),
        h('p', { class: 'muted', id: 'search-help', text: 'Searches the transcripts of scans made with speech transcription, and the captions of clips. The last word may be the start of a word.' })),
      this.form, this.status, this.error, this.results);
    this.showStatus();
  }

  focus() { this.input.focus(); }

  later() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.run(), WAIT_MS);
  }

  async run() {
    clearTimeout(this.timer);
    const q = this.input.value;
    const seq = ++this.seq;
    if ([...q.trim()].length < 2) {
      this.query = q;
      this.results.replaceChildren();
      this.error.hidden = true;
      this.showStatus(null);
      return;
    }
    setText(this.status, 'Searching…');
    try {
      const hits = await api.search(q);
      if (seq !== this.seq) return;
      const list = Array.isArray(hits) ? hits.filter((x) => x && typeof x === 'object') : [];
      const searchable = list.length > 0 || await this.anythingSearchable();
      if (seq !== this.seq) return;
      this.query = q;
      this.error.hidden = true;
      this.searchable = searchable;
      this.show(list);
    } catch (err) {
      if (seq !== this.seq) return;
      this.results.replaceChildren();
      setText(this.status, '');
      this.error.textContent = err.message;
      this.error.hidden = false;
    }
  }

  // Whether any scan has a transcript or any clip has captions (the clip list
  // gives a clip its "quote" once its captions exist). True when that cannot
  // be learnt.
  async anythingSearchable() {
    try {
      const [scans, clips] = await Promise.all([api.scans(), api.clips()]);
      return (Array.isArray(scans) && scans.some((j) => j && j.has_transcript === true))
        || (Array.isArray(clips) && clips.some((c) => c && typeof c.quote === 'string'));
    } catch {
      return true;
    }
  }

  showStatus(hits) {
    if (!hits) {
      setText(this.status, 'Type at least two characters.');
      return;
    }
    if (!hits.length && !this.searchable) {
      setText(this.status, 'Nothing can be searched yet: no scan has a transcript and no clip has captions. '
        + 'Scans made with “Transcribe speech” and clips made with captions on are searched.');
    } else if (!hits.length) setText(this.status, `Nothing was said that matches “${this.query.trim()}”.`);
    else if (hits.length >= LIMIT) setText(this.status, `The first ${hits.length} matches, newest scans first, then clips.`);
    else setText(this.status, `${hits.length} ${hits.length === 1 ? 'match' : 'matches'}`);
  }

  show(hits) {
    this.showStatus(hits);
    this.results.replaceChildren(...hits.map((hit) => {
      const isClip = hit.kind === 'clip';
      const id = text(isClip ? hit.clip : hit.scan);
      const time = Number(hit.time) || 0;
      const open = () => (isClip ? this.onOpenClip(id, time) : this.onOpenScan(id, time));
      return h('li', { class: 'hit', dataset: { kind: isClip ? 'clip' : 'scan', id } },
        h('button', { class: 'hit-button', type: 'button', on: { click: open },
          attrs: { 'aria-label': `${isClip ? 'Open the clip' : 'Show the scan at'} ${text(hit.title)} ${clock(time)}` } },
        h('span', { class: `hit-kind ${isClip ? 'is-clip' : 'is-scan'}` }, icon(isClip ? 'film' : 'pulse'), isClip ? 'Clip' : 'Scan'),
        h('span', { class: 'hit-main' },
          h('span', { class: 'hit-head' },
            h('span', { class: 'hit-title', text: text(hit.title) || (isClip ? 'Clip' : 'Scan') }),
            text(hit.channel) ? h('span', { class: 'muted', text: ` · ${text(hit.channel)}` }) : null),
          h('span', { class: 'hit-text' }, quoteNodes(text(hit.text), this.query))),
        h('span', { class: 'hit-time', title: isClip ? 'Time in the clip’s source' : 'Time in the scanned video' }, clock(time))));
    }));
  }
}
