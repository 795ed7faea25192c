// Engine state, the error banner and the output, input and dual-output controls, all driven by
// the tap status push.

import { flushKey, nativeInfo, on, send, sendPerFrame } from './bridge.js';
import {
  $, $$, el, readArray, readBool, readNumber, readObject, readString, setText, syncOptions,
} from './util.js';

const ENGINE_MODES = {
  aggregate: 'Direct',
  'split-bridge': 'Bridged to output',
  'airplay-bridge': 'AirPlay bridge',
  'dual-output': 'Dual output',
  'mic-input': 'Microphone',
  'mic-monitor': 'Microphone with monitor',
};

const banner = $('#error-banner');
const engineChip = $('#engine-chip');
const outputList = $('#output-list');
const sourceRadios = $$('input[name="input-source"]');
const micOptions = $('#mic-options');
const inputDevice = $('#input-device');
const micGain = $('#mic-gain');
const micGainOut = $('#mic-gain-out');
const micMonitor = $('#mic-monitor');
const dualOn = $('#dual-on');
const dualAuto = $('#dual-auto');
const dualSync = $('#dual-sync');
const dualSyncOut = $('#dual-sync-out');
const dualVolume = $('#dual-volume');
const dualVolumeOut = $('#dual-volume-out');

let status = null;
// Whether the dual-output delay follows the measured latency; the status carries only the
// effective and the measured value, so the page remembers the user's choice.
let dualAutoChosen = null;

function formatRate(rate) {
  return rate > 0 ? `${(rate / 1000).toFixed(rate % 1000 ? 1 : 0)} kHz` : '—';
}

function readDevice(raw, withAirPlay) {
  const d = readObject(raw);
  if (!d) return null;
  const uid = readString(d.uid);
  if (!uid) return null;
  return {
    uid,
    name: readString(d.name) || uid,
    isDefault: readBool(d.isDefault),
    isAirPlay: withAirPlay && readBool(d.isAirPlay),
    sampleRate: readNumber(d.sampleRate, 0),
  };
}

function idle(input) {
  return document.activeElement !== input;
}

function renderOutputs(outputs, selectedUid) {
  const signature = JSON.stringify(outputs) + selectedUid;
  if (outputList.dataset.signature === signature) return;
  outputList.dataset.signature = signature;
  const focusedUid = document.activeElement?.closest?.('#output-list') ? document.activeElement.value : null;
  if (!outputs.length) {
    outputList.replaceChildren(el('p', { class: 'hint', text: 'No output devices reported.' }));
    return;
  }
  outputList.replaceChildren(...outputs.map((d) => {
    const radio = el('input', { type: 'radio', name: 'output-device', value: d.uid, checked: d.uid === selectedUid });
    radio.addEventListener('change', () => radio.checked && send('selectOutputDevice', { uid: d.uid }));
    const badges = [];
    if (d.isDefault) badges.push(el('span', { class: 'badge', text: 'Default' }));
    if (d.isAirPlay) badges.push(el('span', { class: 'badge badge-air', text: 'AirPlay' }));
    return el('label', { class: 'device' }, [
      radio,
      el('span', { class: 'device-name', text: d.name }),
      ...badges,
      el('span', { class: 'device-rate', text: formatRate(d.sampleRate) }),
    ]);
  }));
  if (focusedUid) outputList.querySelector(`input[value="${CSS.escape(focusedUid)}"]`)?.focus();
}

function render(raw) {
  const s = readObject(raw);
  if (!s) return;
  status = s;
  const running = readBool(s.running);
  const error = readString(s.error);
  const mode = readString(s.engineMode);
  const outputName = readString(s.outputDeviceName);
  const rate = readNumber(s.sampleRate, 0);
  const source = readString(s.inputSource, 'system') === 'mic' ? 'mic' : 'system';

  banner.hidden = !error;
  setText($('#error-text'), error);
  document.body.classList.toggle('has-error', !!error);

  engineChip.classList.toggle('ok', running && !error);
  engineChip.classList.toggle('bad', !!error);
  const chipText = error ? 'Audio problem' : running
    ? `${outputName || 'Output'} · ${formatRate(rate)}`
    : 'Stopped';
  setText(engineChip.querySelector('.chip-text'), chipText);

  setText($('#rt-state'), error ? 'Not running — see the message above' : running ? 'Running' : 'Stopped');
  setText($('#rt-mode'), ENGINE_MODES[mode] ?? (mode || '—'));
  setText($('#rt-output'), outputName ? `${outputName}${readBool(s.isAirPlay) ? ' (AirPlay)' : ''}` : '—');
  setText($('#rt-rate'), formatRate(rate));

  const outputs = readArray(s.availableOutputs).map((d) => readDevice(d, true)).filter(Boolean);
  renderOutputs(outputs, readString(s.outputDeviceUID));

  for (const r of sourceRadios) r.checked = r.value === source;
  micOptions.classList.toggle('off', source !== 'mic');
  const inputs = readArray(s.availableInputs).map((d) => readDevice(d, false)).filter(Boolean);
  const inputUid = readString(s.inputDeviceUID);
  const inputOptions = inputs.map((d) => ({ value: d.uid, label: d.isDefault ? `${d.name} (default)` : d.name }));
  if (!inputOptions.length) inputOptions.push({ value: '', label: 'No input devices' });
  if (idle(inputDevice)) syncOptions(inputDevice, inputOptions, inputUid || inputOptions[0].value);
  inputDevice.disabled = !inputs.length;
  const gain = readNumber(s.micGain, 2.8);
  if (idle(micGain)) {
    micGain.value = String(gain);
    setText(micGainOut, formatGain(gain));
  }
  micMonitor.checked = readBool(s.micMonitor);

  const dualEnabled = readBool(s.dualOutputEnabled);
  const dualActive = readBool(s.dualOutputActive);
  const syncMs = readNumber(s.dualSyncMs, 0);
  const autoMs = readNumber(s.autoLatencyMs, 0);
  dualOn.checked = dualEnabled;
  if (dualAutoChosen === null) dualAutoChosen = Math.abs(syncMs - autoMs) < 0.5;
  dualAuto.checked = dualAutoChosen;
  if (idle(dualSync)) {
    dualSync.value = String(Math.round(syncMs));
    setText(dualSyncOut, `${Math.round(syncMs)} ms`);
  }
  dualSync.disabled = dualAutoChosen;
  if (idle(dualVolume)) {
    const v = Math.round(readNumber(s.dualLocalVolume, 1) * 100);
    dualVolume.value = String(v);
    setText(dualVolumeOut, `${v}%`);
  }
  const dualName = readString(s.dualOutputName);
  setText($('#dual-state'), !dualEnabled ? 'Off.'
    : dualActive ? `Playing on ${dualName || 'the second output'}, measured latency ${Math.round(autoMs)} ms.`
      : 'Waiting for a second output.');
  $('#dual-card').classList.toggle('off', !dualEnabled);
}

function formatGain(g) {
  const db = 20 * Math.log10(g);
  return `×${g.toFixed(1)} (${db >= 0 ? '+' : '−'}${Math.abs(db).toFixed(1)} dB)`;
}

export function initRouting() {
  $('#retry-btn').addEventListener('click', () => send('restartTap'));
  $('#restart-btn').addEventListener('click', () => send('restartTap'));
  $('#privacy-btn').addEventListener('click', () => send('openPrivacySettings'));
  const airplay = $('#airplay-btn');
  airplay.hidden = !nativeInfo.supportsAirPlay;
  airplay.addEventListener('click', () => send('openAirPlayPicker'));
  $('#dual-card').hidden = !nativeInfo.supportsDualOutput;

  for (const r of sourceRadios) {
    r.addEventListener('change', () => {
      if (!r.checked) return;
      const fields = { source: r.value };
      if (r.value === 'mic' && inputDevice.value) fields.uid = inputDevice.value;
      send('selectInputSource', fields);
      micOptions.classList.toggle('off', r.value !== 'mic');
    });
    if (r.value === 'mic') r.disabled = !nativeInfo.supportsMicInput;
  }
  inputDevice.addEventListener('change', () => {
    if (inputDevice.value) send('selectInputSource', { source: 'mic', uid: inputDevice.value });
  });
  micGain.addEventListener('input', () => {
    setText(micGainOut, formatGain(micGain.valueAsNumber));
    sendPerFrame('micGain', () => ({ type: 'configureMic', fields: { gain: micGain.valueAsNumber } }));
  });
  micGain.addEventListener('change', () => flushKey('micGain'));
  micMonitor.addEventListener('change', () => send('configureMic', { monitor: micMonitor.checked }));

  dualOn.addEventListener('change', () => send('setDualOutput', { enabled: dualOn.checked }));
  dualAuto.addEventListener('change', () => {
    dualAutoChosen = dualAuto.checked;
    dualSync.disabled = dualAutoChosen;
    if (dualAutoChosen) send('setDualOutput', { resetAutoSync: true });
    else send('setDualOutput', { syncMs: dualSync.valueAsNumber });
  });
  dualSync.addEventListener('input', () => {
    setText(dualSyncOut, `${dualSync.valueAsNumber} ms`);
    sendPerFrame('dualSync', () => ({ type: 'setDualOutput', fields: { syncMs: dualSync.valueAsNumber } }));
  });
  dualSync.addEventListener('change', () => flushKey('dualSync'));
  dualVolume.addEventListener('input', () => {
    setText(dualVolumeOut, `${dualVolume.valueAsNumber}%`);
    sendPerFrame('dualVolume', () => ({
      type: 'setDualOutput', fields: { localVolume: dualVolume.valueAsNumber / 100 },
    }));
  });
  dualVolume.addEventListener('change', () => flushKey('dualVolume'));

  on('tapStatus', render);
  send('getTapStatus');
}

export function currentStatus() {
  return status;
}
