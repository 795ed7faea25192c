// Entry point: wires the panels and the tabs. Importing bridge.js first defines the page
// functions the native side calls.

import { announceReady, nativeInfo, on, reportTiming } from './bridge.js';
import { initAppBar } from './app-bar.js';
import { initAutoEqSearch } from './autoeq-search.js';
import { initEqPanel } from './eq-panel.js';
import { initGraph } from './eq-graph.js';
import { applyNativeState, applyRemoteSync, restoreSession } from './eq-state.js';
import { initMeters } from './meters.js';
import { initMusic, setMusicVisible } from './music.js';
import { initPresetsPanel } from './presets-panel.js';
import { initRouting } from './routing.js';
import { setMetersShown } from './telemetry.js';
import { initVideo } from './video.js';
import { $$ } from './util.js';

// Every module has been fetched and run by now: the start-up timing shows how long that took.
reportTiming('modulesRun');

function initTabs() {
  const tabs = $$('[role="tab"]');
  const select = (tab, focus) => {
    for (const t of tabs) {
      const on = t === tab;
      t.setAttribute('aria-selected', String(on));
      t.tabIndex = on ? 0 : -1;
      document.getElementById(t.getAttribute('aria-controls')).hidden = !on;
    }
    if (focus) tab.focus();
    setMusicVisible(tab.id === 'tab-music');
    setMetersShown(tab.id === 'tab-eq');
  };
  tabs.forEach((tab) => {
    tab.addEventListener('click', () => select(tab, false));
    tab.addEventListener('keydown', (ev) => {
      const shown = tabs.filter((t) => !t.hidden);
      const at = shown.indexOf(tab);
      let next = null;
      if (ev.key === 'ArrowRight') next = shown[(at + 1) % shown.length];
      else if (ev.key === 'ArrowLeft') next = shown[(at + shown.length - 1) % shown.length];
      else if (ev.key === 'Home') next = shown[0];
      else if (ev.key === 'End') next = shown[shown.length - 1];
      if (next) {
        ev.preventDefault();
        select(next, true);
      }
    });
  });
}

// WebKitGTK gives Ctrl+Z to the page but runs no undo for it, although the field's history is
// there (execCommand('undo') walks it): the page does what the keys mean in a text field.
function initUndoKeys() {
  document.addEventListener('keydown', (ev) => {
    if (!ev.ctrlKey || ev.altKey || ev.metaKey) return;
    if (!(ev.target instanceof HTMLInputElement || ev.target instanceof HTMLTextAreaElement)) return;
    const key = ev.key.toLowerCase();
    const command = key === 'z' ? (ev.shiftKey ? 'redo' : 'undo') : key === 'y' && !ev.shiftKey ? 'redo' : null;
    if (!command) return;
    ev.preventDefault();
    document.execCommand(command);
  });
}

initTabs();
initUndoKeys();
initGraph();
initEqPanel();
initMeters();
initAppBar();
initRouting();
initMusic();
initVideo();
initPresetsPanel();
initAutoEqSearch();
// Until the native side has sent the EQ and the settings it keeps, the page shows defaults it
// must not act on: an edit then would be built from them and overwrite what the user saved. So
// everything stays inert (and dimmed) until both have arrived.
const app = document.getElementById('app');
const awaited = new Set(nativeInfo.available ? ['eqState', 'presets'] : []);
function stateArrived(topic) {
  if (!awaited.delete(topic) || awaited.size) return;
  app.inert = false;
  app.removeAttribute('aria-busy');
  document.body.classList.add('ready');
  performance.mark('vornek-ready');
  reportTiming('stateShown');
}
on('remoteEqSync', applyRemoteSync);
on('eqState', applyNativeState);
on('eqState', () => stateArrived('eqState'));
on('presets', () => stateArrived('presets'));
restoreSession();
if (awaited.size) {
  app.inert = true;
  app.setAttribute('aria-busy', 'true');
  announceReady();
} else {
  document.body.classList.add('ready');
  performance.mark('vornek-ready');
}
