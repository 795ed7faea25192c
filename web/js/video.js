// Video shared with the TV: the mode, the window list and file, and the address a TV uses.

import { nativeInfo, on, send } from './bridge.js';
import {
  $, $$, el, readArray, readBool, readNumber, readObject, readString, setText,
} from './util.js';

const UNAVAILABLE_AFTER_MS = 3000;

const stateText = $('#video-state');
const notice = $('#video-notice');
const sourceRadios = $$('input[name="video-source"]');
const list = $('#window-list');
let answered = false;
let chosenSource = 'auto';

function readWindow(raw) {
  const w = readObject(raw);
  if (!w) return null;
  const id = readNumber(w.id, -1);
  if (!Number.isInteger(id) || id < 0) return null;
  return {
    id,
    title: readString(w.title),
    appName: readString(w.appName),
    width: Math.max(0, Math.trunc(readNumber(w.width, 0))),
    height: Math.max(0, Math.trunc(readNumber(w.height, 0))),
  };
}

function renderWindows(windows, activeId, capturing) {
  const signature = JSON.stringify([windows, activeId, capturing]);
  if (list.dataset.signature === signature) return;
  list.dataset.signature = signature;
  const focused = document.activeElement?.closest?.('#window-list') ? document.activeElement.dataset.id : null;
  if (!windows.length) {
    list.replaceChildren(el('li', { class: 'hint', text: 'No windows listed. Refresh to look again.' }));
    return;
  }
  list.replaceChildren(...windows.map((w) => {
    const active = capturing && w.id === activeId;
    const label = w.title ? `${w.appName || 'Window'} — ${w.title}` : w.appName || `Window ${w.id}`;
    const button = el('button', {
      type: 'button',
      class: active ? 'btn btn-small active' : 'btn btn-small btn-ghost',
      text: active ? 'Sharing' : 'Share',
      attrs: { 'aria-label': `Share ${label}`, 'aria-pressed': String(active), 'data-id': String(w.id) },
      on: { click: () => send('setVideoSource', { source: 'window', windowId: w.id }) },
    });
    return el('li', { class: active ? 'window active' : 'window' }, [
      el('span', { class: 'window-title', text: label }),
      el('span', { class: 'window-size', text: w.width && w.height ? `${w.width}×${w.height}` : '' }),
      button,
    ]);
  }));
  if (focused) list.querySelector(`[data-id="${CSS.escape(focused)}"]`)?.focus();
}

function render(raw) {
  const s = readObject(raw);
  if (!s) return;
  answered = true;
  document.getElementById('panel-video').classList.remove('unavailable');
  const mode = readString(s.mode, 'none');
  const capturing = readBool(s.isCapturing);
  const fileName = readString(s.fileName);
  const activeTitle = readString(s.activeWindowTitle);
  const activeId = readNumber(s.activeWindowId, -1);
  const error = readString(s.error);

  setText(stateText, mode === 'window' ? `Sharing ${activeTitle || 'a window'}`
    : mode === 'file' ? `Sharing the file ${fileName || ''}`.trim()
      : 'Nothing shared');
  notice.hidden = !error;
  setText($('#video-error'), error);
  $('#video-drm').hidden = !readBool(s.isDrmTrack);
  $('#video-stop').disabled = !capturing;

  // The radios show the user's choice; the status only knows what is effectively shown.
  if (mode === 'window' && capturing) chosenSource = 'window';
  // A file the user picked is shown as the choice too, not the window chosen before it.
  if (mode === 'file' && fileName) chosenSource = 'file';
  for (const r of sourceRadios) r.checked = r.value === chosenSource;

  // On Wayland the desktop lists the windows: its dialog replaces the list and the refresh and
  // cycle buttons; the one entry left is the window chosen there.
  const desktopChooses = readBool(s.desktopChoosesWindow);
  $('#video-choose').hidden = !desktopChooses;
  $('#video-desktop-hint').hidden = !desktopChooses;
  $('#video-refresh').hidden = desktopChooses;
  $('#video-cycle').hidden = desktopChooses;
  renderWindows(readArray(s.availableWindows).map(readWindow).filter(Boolean), activeId, capturing);

  setText($('#video-file'), fileName || 'No file chosen');
  $('#video-clear').disabled = !fileName;

  const host = readString(s.host);
  const port = Math.trunc(readNumber(s.port, 0));
  const token = readString(s.token);
  setText($('#video-address'), host && port > 0
    ? `http://${host}:${port}/${mode === 'file' ? 'file' : 'live.mjpg'}?t=${token}`
    : 'Not listening');
  setText($('#video-token'), token || '—');
}

export function initVideo() {
  if (!nativeInfo.supportsVideoStream && nativeInfo.available) {
    $('#tab-video').hidden = true;
  }
  for (const r of sourceRadios) {
    r.addEventListener('change', () => {
      if (!r.checked) return;
      chosenSource = r.value;
      send('setVideoSource', { source: r.value });
    });
  }
  $('#video-choose').addEventListener('click', () => send('chooseVideoWindow'));
  $('#video-refresh').addEventListener('click', () => send('refreshVideoWindows'));
  $('#video-cycle').addEventListener('click', () => send('cycleVideoWindow'));
  $('#video-stop').addEventListener('click', () => send('stopVideoCapture'));
  $('#video-pick').addEventListener('click', () => send('pickVideoFile'));
  $('#video-clear').addEventListener('click', () => send('clearVideoFile'));

  on('videoStatus', render);
  send('getVideoStatus');
  setTimeout(() => {
    if (answered) return;
    document.getElementById('panel-video').classList.add('unavailable');
    setText(stateText, 'Not available');
  }, UNAVAILABLE_AFTER_MS);
}
