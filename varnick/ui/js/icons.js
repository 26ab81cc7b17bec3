// Line icons drawn on a 24-unit grid, stroked with the current text colour.
import { svg } from './dom.js';

const PATHS = {
  play: ['M8 5.5v13l10.5-6.5z'],
  download: ['M12 4v11', 'M7 10.5l5 5 5-5', 'M5 19.5h14'],
  folder: ['M3.5 7.5a2 2 0 0 1 2-2h4l2 2.5h7a2 2 0 0 1 2 2v7.5a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z'],
  trash: ['M4.5 7h15', 'M9.5 7V4.5h5V7', 'M6.5 7l1 12.5h9l1-12.5', 'M10.5 11v5', 'M13.5 11v5'],
  scissors: ['M9.2 8.2L19 18', 'M9.2 15.8L19 6', 'M6.5 9.5a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5z',
    'M6.5 19.5a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5z'],
  plus: ['M12 5v14', 'M5 12h14'],
  close: ['M6 6l12 12', 'M18 6L6 18'],
  minimize: ['M6 12.5h12'],
  maximize: ['M6.5 6.5h11v11h-11z'],
  restore: ['M8.5 8.5h9v9h-9z', 'M6.5 15.5v-9h9'],
  alert: ['M12 4l9 15.5H3z', 'M12 10v4', 'M12 16.8v.2'],
  star: ['M12 4.5l2.3 4.8 5.2.7-3.8 3.6.9 5.2-4.6-2.5-4.6 2.5.9-5.2L4.5 10l5.2-.7z'],
  chat: ['M5 5.5h14a1.5 1.5 0 0 1 1.5 1.5v8a1.5 1.5 0 0 1-1.5 1.5H10l-4.5 3.5v-3.5H5A1.5 1.5 0 0 1 3.5 15V7A1.5 1.5 0 0 1 5 5.5z'],
  film: ['M5 4.5h14v15H5z', 'M8.5 4.5v15', 'M15.5 4.5v15', 'M5 9h3.5', 'M5 15h3.5', 'M15.5 9H19', 'M15.5 15H19'],
  queue: ['M5 7h10', 'M5 12h10', 'M5 17h6', 'M17.5 14.5v5', 'M15 17h5'],
  link: ['M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1', 'M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1'],
  tv: ['M4 6.5h16v11H4z', 'M9 20.5h6', 'M9.5 3.5l2.5 3 2.5-3'],
  check: ['M5 12.5l4.5 4.5L19 7.5'],
  sliders: ['M5 7h9', 'M18 7h1', 'M5 17h3', 'M12 17h7', 'M16 5v4', 'M10 15v4'],
  clock: ['M12 20.5a8.5 8.5 0 1 0 0-17 8.5 8.5 0 0 0 0 17z', 'M12 7.5V12l3 2'],
  search: ['M10.5 17a6.5 6.5 0 1 0 0-13 6.5 6.5 0 0 0 0 13z', 'M15.5 15.5L20 20'],
  edit: ['M4.5 19.5l1-4.5L15.5 5l3.5 3.5-10 10z', 'M13.5 7l3.5 3.5'],
  upload: ['M12 16V5', 'M7 9.5l5-5 5 5', 'M5 19.5h14'],
  pulse: ['M3 12h3.5l2-5.5 4 11 3-8 2 2.5H21'],
  file: ['M6.5 3.5h7l4 4v13h-11z', 'M13.5 3.5v4h4'],
  pause: ['M8.5 5.5v13', 'M15.5 5.5v13'],
  back: ['M14.5 6l-6 6 6 6'],
  wifiOff: ['M4 4l16 16', 'M8.5 16a5 5 0 0 1 7 0', 'M5 12.5a10 10 0 0 1 5-2.6', 'M14.5 10a10 10 0 0 1 4.5 2.5', 'M12 19.5v.1'],
};

const FILLED = new Set(['play']);

export function icon(name, className = '') {
  const paths = PATHS[name];
  if (!paths) throw new Error(`no icon ${name}`);
  const filled = FILLED.has(name);
  const el = svg('svg', {
    viewBox: '0 0 24 24', width: 16, height: 16, 'aria-hidden': 'true', focusable: 'false',
    class: `icon icon-${name} ${className}`.trim(),
    fill: filled ? 'currentColor' : 'none', stroke: 'currentColor',
    'stroke-width': filled ? 1 : 1.8, 'stroke-linecap': 'round', 'stroke-linejoin': 'round',
  });
  for (const d of paths) el.append(svg('path', { d }));
  return el;
}
