// The preset and desktop settings card on the Equaliser tab: save, rename and delete the user's
// presets, tie a preset to the output device in use, import and export parametric EQ text
// (AutoEQ's ParametricEQ.txt, Equalizer APO), and the background and login switches. The native
// side does the work and answers each request with a settings result.

import { on, send } from './bridge.js';
import { presetLabel, setPresetList, state, subscribe } from './eq-state.js';
import { $, readBool, readObject, readString, setText } from './util.js';

const nameInput = $('#preset-name');
const saveBtn = $('#preset-save');
const renameBtn = $('#preset-rename');
const deleteBtn = $('#preset-delete');
const deviceTie = $('#device-preset');
const deviceText = $('#device-preset-text');
const peqText = $('#peq-text');
const importBtn = $('#peq-import');
const importFileBtn = $('#peq-import-file');
const exportBtn = $('#peq-export');
const exportFileBtn = $('#peq-export-file');
const keepRunning = $('#keep-running');
const startAtLogin = $('#start-at-login');
const status = $('#preset-status');

let devicePresets = {};
let output = { uid: '', name: '' };

const isUserPreset = (id) => typeof id === 'string' && id.startsWith('user:');
const typedName = () => nameInput.value.trim();

// WebKitGTK hands the page one key at a time, each after the page has taken the one before,
// while a click goes straight through: a click right after typing can come before the last keys,
// which then went to the button the click had focused ("Loud Mids" renamed as "Loud Mi"). So
// the buttons acting on the name leave the focus in it when clicked, and wait until no key has
// changed it for a moment after the click before reading it.
const NAME_SETTLE_MS = 800;
let lastNameInput = -Infinity;
function withSettledName(act) {
  const clicked = performance.now();
  const check = () => {
    const wait = Math.max(lastNameInput, clicked) + NAME_SETTLE_MS - performance.now();
    if (wait <= 0) act();
    else setTimeout(check, wait);
  };
  check();
}

// Save and Rename are marked unavailable rather than disabled: a disabled button swallows the
// click that came before the keys that would have enabled it (see withSettledName).
const canSave = () => !!typedName();
const canRename = () => isUserPreset(state.presetId) && !!typedName() && typedName() !== presetLabel();

function render() {
  saveBtn.setAttribute('aria-disabled', String(!canSave()));
  renameBtn.setAttribute('aria-disabled', String(!canRename()));
  const own = isUserPreset(state.presetId);
  deleteBtn.disabled = !own;
  const tied = output.uid ? devicePresets[output.uid] : undefined;
  deviceTie.disabled = !output.uid || (!state.presetId && !tied);
  deviceTie.checked = !!tied && tied === state.presetId;
  const device = output.name || 'this output';
  if (tied && tied !== state.presetId) {
    setText(deviceText, `${device} switches to “${presetLabel(tied)}” (untick to stop)`);
    deviceTie.checked = true;
  } else if (state.presetId) {
    setText(deviceText, `Use “${presetLabel()}” whenever ${device} plays`);
  } else {
    setText(deviceText, `Choose a preset to use it whenever ${device} plays`);
  }
  importBtn.disabled = !peqText.value.trim();
}

function showResult(payload) {
  const r = readObject(payload);
  if (!r) return;
  setText(status, readString(r.message, ''));
  status.classList.toggle('bad', r.ok === false);
  if (typeof r.text === 'string' && r.op === 'exportParametricEq') {
    peqText.value = r.text;
    peqText.select();
  }
  if (r.ok === true && (r.op === 'savePreset' || r.op === 'renamePreset')) nameInput.value = '';
  render();
}

function applyPresetsPush(payload) {
  const p = readObject(payload);
  if (!p) return;
  setPresetList(p.presets);
  const ties = readObject(p.devicePresets) ?? {};
  devicePresets = Object.fromEntries(Object.entries(ties).filter(([, id]) => typeof id === 'string'));
  const device = readObject(p.outputDevice);
  if (device && readString(device.uid, '')) {
    output = { uid: readString(device.uid, ''), name: readString(device.name, '') };
  }
  keepRunning.checked = readBool(p.keepRunningInBackground, false);
  startAtLogin.checked = readBool(p.startAtLogin, false);
  render();
}

export function initPresetsPanel() {
  nameInput.addEventListener('input', () => {
    lastNameInput = performance.now();
    render();
  });
  nameInput.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && typedName()) send('savePreset', { name: typedName() });
  });
  for (const button of [saveBtn, renameBtn]) {
    button.addEventListener('mousedown', (ev) => {
      if (document.activeElement === nameInput) ev.preventDefault();
    });
  }
  saveBtn.addEventListener('click', () => withSettledName(() => {
    if (canSave()) send('savePreset', { name: typedName() });
  }));
  renameBtn.addEventListener('click', () => withSettledName(() => {
    if (canRename()) send('renamePreset', { presetId: state.presetId, name: typedName() });
  }));
  deleteBtn.addEventListener('click', () => send('deletePreset', { presetId: state.presetId }));
  deviceTie.addEventListener('change', () => {
    if (!output.uid) return;
    const tie = deviceTie.checked && state.presetId && devicePresets[output.uid] !== state.presetId;
    send('setDevicePreset', { uid: output.uid, presetId: tie ? state.presetId : null });
  });
  peqText.addEventListener('input', render);
  const importFields = () => (typedName() ? { name: typedName() } : {});
  importBtn.addEventListener('click', () => send('importParametricEq', { text: peqText.value, ...importFields() }));
  importFileBtn.addEventListener('click', () => send('importParametricEq', { fromFile: true, ...importFields() }));
  exportBtn.addEventListener('click', () => send('exportParametricEq', {}));
  exportFileBtn.addEventListener('click', () => send('exportParametricEq', { toFile: true }));
  keepRunning.addEventListener('change', () => send('setAppSettings', { keepRunningInBackground: keepRunning.checked }));
  startAtLogin.addEventListener('change', () => send('setAppSettings', { startAtLogin: startAtLogin.checked }));
  on('presets', applyPresetsPush);
  on('settingsResult', showResult);
  on('tapStatus', (payload) => {
    const s = readObject(payload);
    if (!s) return;
    output = { uid: readString(s.outputDeviceUID, ''), name: readString(s.outputDeviceName, '') };
    render();
  });
  subscribe((changes) => {
    if (changes.has('preset')) render();
  });
  render();
}
