// The frameless window's controls. In Lumaret's own window the page gets the
// script bridge `window.api` (minimize, toggle_max, close, drag(hit),
// pick_file; each returns a promise); in a plain browser there is none and
// the controls stay hidden.

import { icon } from './icons.js';
import { toast } from './ui.js';
import { text } from './format.js';

// Hit-test codes of the window edges and corners, as the bridge's drag takes them.
const HIT = { move: 2, left: 10, right: 11, top: 12, topleft: 13, topright: 14, bottom: 15, bottomleft: 16, bottomright: 17 };

export function bridge() {
  const b = window.api;
  return b && typeof b.drag === 'function' && typeof b.minimize === 'function' ? b : null;
}

function quietly(promise) {
  if (promise && typeof promise.catch === 'function') promise.catch(() => {});
}

let wired = false;

// In Lumaret's own window a download goes straight into the download folder;
// the window tells the page when it has ended ("lumaret-download", with the
// file's name and folder, or the failure).
export function downloadNotice(detail) {
  const d = detail && typeof detail === 'object' ? detail : {};
  const error = text(d.error);
  if (error) return [`The download failed: ${error}`, 'bad'];
  return [`Saved “${text(d.name)}” in ${text(d.folder)}`, 'info'];
}
window.addEventListener('lumaret-download', (e) => toast(...downloadNotice(e.detail)));

// Shows and wires the controls once the bridge is there; the window may add it
// after the page's script has started, so this is tried again on load.
export function setUpWindow() {
  const b = bridge();
  if (!b || wired) return Boolean(b);
  wired = true;
  document.documentElement.classList.add('in-window');

  const controls = document.getElementById('window-controls');
  controls.querySelector('[data-action="minimize"]').append(icon('minimize'));
  controls.querySelector('[data-action="toggle_max"]').append(icon('maximize'), icon('restore'));
  controls.querySelector('[data-action="close"]').append(icon('close'));
  controls.hidden = false;
  let maximized = false;
  const maxButton = controls.querySelector('[data-action="toggle_max"]');
  const showMax = () => {
    maxButton.querySelector('.icon-maximize').toggleAttribute('hidden', maximized);
    maxButton.querySelector('.icon-restore').toggleAttribute('hidden', !maximized);
    maxButton.setAttribute('aria-label', maximized ? 'Restore' : 'Maximize');
    maxButton.title = maxButton.getAttribute('aria-label');
    document.documentElement.classList.toggle('maximized', maximized);
  };
  const toggleMax = () => {
    Promise.resolve(b.toggle_max()).then(() => { maximized = !maximized; showMax(); }, () => {});
  };
  showMax();
  controls.addEventListener('click', (e) => {
    const button = e.target.closest('button[data-action]');
    if (!button) return;
    const action = button.dataset.action;
    if (action === 'minimize') quietly(b.minimize());
    else if (action === 'toggle_max') toggleMax();
    else if (action === 'close') quietly(b.close());
  });

  // Moving: a press on the bar's empty parts (not on its buttons, tabs or text
  // fields) starts a move; a double click maximizes or restores.
  const bar = document.getElementById('appbar');
  const isDragSpot = (target) => !target.closest('button, a, input, select, textarea, [data-no-drag]');
  bar.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.detail > 1 || !isDragSpot(e.target)) return;
    quietly(b.drag(HIT.move));
  });
  bar.addEventListener('dblclick', (e) => {
    if (isDragSpot(e.target)) toggleMax();
  });

  // Resizing: thin handles along the edges and at the corners.
  const handles = document.getElementById('resize-handles');
  handles.hidden = false;
  handles.addEventListener('mousedown', (e) => {
    const hit = HIT[e.target.dataset.edge];
    if (e.button !== 0 || !hit) return;
    e.preventDefault();
    quietly(b.drag(hit));
  });
  return true;
}
