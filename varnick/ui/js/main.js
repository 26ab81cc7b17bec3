// Lumaret's page: channels on the left; clips, scans, search and settings on
// the right. It polls the state report and the clip list while it is
// visible, and the scan list while the Scans view shows.
import { api } from './api.js';
import { setText, toggleClass } from './dom.js';
import { Poller, whileVisible } from './poll.js';
import { ChannelList } from './channels.js';
import { ClipGrid } from './clips.js';
import { Player } from './player.js';
import { SettingsView } from './settings.js';
import { ScanView } from './scans.js';
import { SearchView } from './search.js';
import { toast } from './ui.js';
import { setUpWindow } from './window.js';

const STATE_EVERY_MS = 2000;
const CLIPS_EVERY_MS = 4000;
const SCANS_EVERY_MS = 2000;

const connection = document.getElementById('connection');
let lostSince = 0;
function reachable(ok, message) {
  if (ok) {
    lostSince = 0;
    connection.hidden = true;
    return;
  }
  if (!lostSince) lostSince = Date.now();
  connection.textContent = message;
  connection.hidden = false;
}

const player = new Player(document.getElementById('player'));
const clipCountTab = document.getElementById('tab-clip-count');
let clipCounts = null;
let queued = 0;
const clips = new ClipGrid(document.getElementById('view-clips'), {
  player,
  onCounts: (c) => {
    setText(clipCountTab, c.all ? String(c.all) : '');
    clipCounts = c;
    showQueue();
  },
});
const settings = new SettingsView(document.getElementById('view-settings'));

let statePoller;
let clipsPoller;
let scansPoller;

// Opens a clip's dialog; the clip list is read again first when the clip is
// not in it yet (a clip just made from a scan).
async function openClip(id, options) {
  if (clips.open(id, options)) return;
  try {
    clips.update(await api.clips());
  } catch (err) {
    toast(err.message, 'bad');
    return;
  }
  if (!clips.open(id, options)) toast('That clip is gone: it may have been deleted', 'bad');
}

const scans = new ScanView(document.getElementById('view-scans'), {
  onOpenClip: (id) => openClip(id),
  onChanged: (clipsToo) => {
    scansPoller.refresh();
    if (clipsToo) {
      clipsPoller.refresh();
      setTimeout(() => clipsPoller.refresh(), 1500);
    }
  },
});
const search = new SearchView(document.getElementById('view-search'), {
  onOpenClip: (id, time) => openClip(id, { at: time }),
  onOpenScan: (id, time) => {
    showView('scans');
    scans.focus(id, time);
  },
});
const scanCountTab = document.getElementById('tab-scan-count');
let scanningBefore = 0;
const channels = new ChannelList({
  onChanged: () => statePoller.refresh(),
  onClipsChanged: () => {
    // A clip asked for now appears once the engine has made its record.
    clipsPoller.refresh();
    setTimeout(() => clipsPoller.refresh(), 1500);
  },
});
clips.onChanged = () => clipsPoller.refresh();

const versionEl = document.getElementById('app-version');
const recStat = document.getElementById('stat-recording');
const queueStat = document.getElementById('stat-queue');

// The state report counts only what waits (render jobs not yet taken, cuts
// waiting for their recording); the clip list tells what is being made now.
function showQueue() {
  const working = clipCounts ? clipCounts.working : 0;
  const waiting = Math.max(queued, clipCounts ? clipCounts.waiting : 0);
  setText(queueStat.querySelector('.stat-text'),
    working || waiting ? `Render queue: ${working} rendering, ${waiting} waiting` : 'Render queue empty');
  toggleClass(queueStat, 'busy', working + waiting > 0);
}

function showStats(state) {
  const list = Array.isArray(state.channels) ? state.channels : [];
  const recording = list.filter((c) => c && c.status === 'recording').length;
  setText(recStat.querySelector('.stat-text'), recording ? `${recording} recording` : 'No channel recording');
  toggleClass(recStat, 'live', recording > 0);
  queued = Number(state.queue) || 0;
  showQueue();
  const app = state.app && typeof state.app === 'object' ? state.app : null;
  if (app && typeof app.version === 'string') setText(versionEl, app.version);
}

statePoller = new Poller(async (isCurrent) => {
  const state = await api.state();
  reachable(true);
  if (!isCurrent() || !state || typeof state !== 'object') return;
  channels.update(state.channels);
  showStats(state);
  const scanning = Array.isArray(state.scanning) ? state.scanning.length : 0;
  setText(scanCountTab, scanning ? String(scanning) : '');
  scans.setChannels(Array.isArray(state.channels) ? state.channels.map((c) => c && c.name) : []);
  // A scan that ended has made its clips.
  if (scanning < scanningBefore) clipsPoller.refresh();
  scanningBefore = scanning;
}, STATE_EVERY_MS, (err) => reachable(false, err.status === 0 ? "Can't reach Lumaret. Retrying…" : `The state report failed: ${err.message}`));

clipsPoller = new Poller(async (isCurrent) => {
  const list = await api.clips();
  if (!isCurrent()) return;
  clips.update(list);
  scans.setClips(list);
}, CLIPS_EVERY_MS, (err) => clips.showError(err.message));

scansPoller = new Poller(async (isCurrent) => {
  const list = await api.scans();
  if (!isCurrent()) return;
  scans.update(list);
}, SCANS_EVERY_MS, (err) => scans.showError(err.message));

function loadScanDefaults() {
  api.settings().then((s) => scans.setMaxDefault(Number(s && s.scan_max_clips))).catch(() => {});
}

queueStat.addEventListener('click', () => {
  showView('clips');
  clips.setFilter('busy');
});

// Views, kept in the address's fragment so that a reload stays where it was.
const VIEWS = ['clips', 'scans', 'search', 'settings'];
let currentView = '';
// The scan list is polled only while its view shows.
function pollScans() {
  if (currentView === 'scans' && !document.hidden) scansPoller.start();
  else scansPoller.stop();
}
// "settings/captions" shows the settings at the "captions" field.
function showView(address) {
  const [name, field] = String(address).split('/');
  const view = VIEWS.includes(name) ? name : 'clips';
  const changed = view !== currentView;
  currentView = view;
  for (const v of VIEWS) document.getElementById(`view-${v}`).hidden = v !== view;
  for (const tab of document.querySelectorAll('.tab')) tab.setAttribute('aria-selected', tab.dataset.view === view ? 'true' : 'false');
  if (location.hash !== `#${view}`) history.replaceState(null, '', `#${view}`);
  if (view === 'settings') {
    settings.load();
    if (field) settings.focusField(field);
  }
  if (view === 'scans' && changed) loadScanDefaults();
  if (view === 'search' && changed) search.focus();
  pollScans();
}
document.addEventListener('visibilitychange', pollScans);
window.addEventListener('hashchange', () => showView(location.hash.slice(1)));
showView(location.hash.slice(1));
if (!location.hash || location.hash === '#clips') settings.load();

setUpWindow();
window.addEventListener('load', setUpWindow, { once: true });

whileVisible([statePoller, clipsPoller]);
