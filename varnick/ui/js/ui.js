// Small pieces of behaviour that several parts of the page share.
import { h } from './dom.js';
import { icon } from './icons.js';

// A short note in the corner that goes away by itself.
export function toast(message, tone = 'info') {
  const box = document.getElementById('toasts');
  const el = h('div', { class: `toast toast-${tone}`, attrs: { role: tone === 'bad' ? 'alert' : 'status' } },
    tone === 'bad' ? icon('alert') : icon('check'), h('span', { text: message }));
  box.append(el);
  while (box.children.length > 4) box.firstElementChild.remove();
  setTimeout(() => {
    el.classList.add('leaving');
    setTimeout(() => el.remove(), 300);
  }, tone === 'bad' ? 6000 : 3200);
}

// An error line next to what the user did; hidden again after a while unless
// `sticky`.
export function showError(el, message, sticky = false) {
  clearTimeout(el._hideTimer);
  el.textContent = message || '';
  el.hidden = !message;
  if (message && !sticky) el._hideTimer = setTimeout(() => { el.hidden = true; el.textContent = ''; }, 8000);
}

// A button that asks once more before it acts: the first press arms it and
// changes its text; a second press within a few seconds confirms.
export function armable(button, confirmLabel, onConfirm) {
  let timer = null;
  const label = button.getAttribute('aria-label') || '';
  const disarm = () => {
    clearTimeout(timer);
    timer = null;
    button.classList.remove('armed');
    button.setAttribute('aria-label', label);
    const text = button.querySelector('.armed-text');
    if (text) text.remove();
  };
  button.addEventListener('click', (e) => {
    e.stopPropagation();
    if (!button.classList.contains('armed')) {
      button.classList.add('armed');
      button.setAttribute('aria-label', confirmLabel);
      button.append(h('span', { class: 'armed-text', text: confirmLabel }));
      timer = setTimeout(disarm, 4000);
      return;
    }
    disarm();
    onConfirm();
  });
  button.addEventListener('blur', () => setTimeout(() => { if (document.activeElement !== button) disarm(); }, 150));
  return disarm;
}

// Runs an action with its button disabled meanwhile.
export async function busy(button, fn) {
  if (button.disabled) return undefined;
  button.disabled = true;
  button.classList.add('working');
  try {
    return await fn();
  } finally {
    button.disabled = false;
    button.classList.remove('working');
  }
}
