// The top bar (volume, mono, bypass, full screen, engine and TV chips), the About panel and
// external links.

import { nativeInfo, on, send } from './bridge.js';
import { setBypassed, setMono, setVolume, endLiveEdit, state, subscribe } from './eq-state.js';
import { $, readBool, readNumber, readString, setText } from './util.js';

const volume = $('#volume');
const volumeOut = $('#volume-out');
const monoBtn = $('#mono-btn');
const bypassBtn = $('#bypass-btn');
const fullscreenBtn = $('#fullscreen-btn');
const tvChip = $('#tv-chip');

function render(changes) {
  if (changes.has('volume')) {
    if (document.activeElement !== volume) volume.value = String(Math.round(state.volume * 100));
    setText(volumeOut, `${Math.round(state.volume * 100)}%`);
  }
  if (changes.has('mono')) monoBtn.setAttribute('aria-pressed', String(state.mono));
  if (changes.has('bypass')) {
    bypassBtn.setAttribute('aria-pressed', String(state.bypassed));
    document.body.classList.toggle('bypassed', state.bypassed);
  }
}

function renderCompanion(payload) {
  const count = Math.max(0, Math.trunc(readNumber(payload?.count, 0)));
  const connected = readBool(payload?.connected, count > 0);
  tvChip.classList.toggle('ok', connected);
  setText(tvChip.querySelector('.chip-text'),
    connected ? (count > 1 ? `${count} TVs` : 'TV connected') : 'No TV');
  tvChip.title = connected ? `${count || 1} TV companion connected` : 'No TV companion connected';
}

// A short message from the native side (a settings program that is not installed, say); stays
// until dismissed or replaced.
function showNotice(payload) {
  const message = readString(payload?.message);
  if (!message) return;
  setText($('#notice-title'), readString(payload?.title));
  setText($('#notice-text'), message);
  $('#notice').hidden = false;
}

// Links never navigate the view; the system's browser or mail client opens them.
function interceptLinks(ev) {
  const link = ev.target.closest?.('a[href]');
  if (!link) return;
  const href = link.getAttribute('href');
  if (!/^(https?:|mailto:)/i.test(href)) return;
  ev.preventDefault();
  send('openExternalUrl', { url: link.href });
}

export function initAppBar() {
  volume.addEventListener('input', () => setVolume(volume.valueAsNumber / 100, { live: true }));
  volume.addEventListener('change', endLiveEdit);
  monoBtn.addEventListener('click', () => setMono(!state.mono));
  bypassBtn.addEventListener('click', () => setBypassed(!state.bypassed));
  fullscreenBtn.addEventListener('click', () => send('toggleFullscreen'));
  $('#update-btn').addEventListener('click', () => send('checkForUpdates'));
  document.addEventListener('click', interceptLinks);

  on('fullscreen', (value) => {
    const full = value === true;
    fullscreenBtn.setAttribute('aria-pressed', String(full));
    fullscreenBtn.setAttribute('aria-label', full ? 'Leave full screen' : 'Full screen');
    fullscreenBtn.title = fullscreenBtn.getAttribute('aria-label');
    document.body.classList.toggle('fullscreen', full);
  });
  on('companionStatus', renderCompanion);
  on('notice', showNotice);
  $('#notice-close').addEventListener('click', () => { $('#notice').hidden = true; });
  $('#demo-chip').hidden = !nativeInfo.demo;

  setText($('#about-version'), nativeInfo.version || '—');
  setText($('#about-build'), nativeInfo.build || '—');
  setText($('#about-commit'), nativeInfo.commit || '—');

  subscribe(render);
  render(new Set(['volume', 'mono', 'bypass']));
}
