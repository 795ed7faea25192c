// The page's copy of the EQ settings and every action that changes them. Panels render from
// here and call the actions; the actions post the matching bridge messages. Changes that come
// from a TV (remote sync) are applied without posting anything back: the native side already
// has them.

import { send, sendPerFrame, flushKey } from './bridge.js';
import { FILTER_TYPES } from './eqmath.js';
import { clamp, readArray, readBool, readNumber, readObject, readString } from './util.js';

export const DEFAULT_BANDS = Object.freeze([
  { frequency: 25, gain: 1.5, q: 1.15, type: 'peaking' },
  { frequency: 50, gain: 3.5, q: 1.2, type: 'peaking' },
  { frequency: 100, gain: 2.0, q: 1.25, type: 'peaking' },
  { frequency: 200, gain: -1.5, q: 1.25, type: 'peaking' },
  { frequency: 400, gain: -0.5, q: 1.25, type: 'peaking' },
  { frequency: 1000, gain: 2.0, q: 1.25, type: 'peaking' },
  { frequency: 3000, gain: 2.5, q: 1.25, type: 'peaking' },
  { frequency: 10000, gain: 1.5, q: 1.25, type: 'peaking' },
].map(Object.freeze));

export const DEFAULT_MASTER = Object.freeze({
  hpfEnabled: false, hpfFreq: 40, lpfEnabled: false, lpfFreq: 14000, slopeDb: 12,
});

// The EQ's limits ([lo, hi] per value) as the program states them: they arrive with the EQ state,
// and nothing outside them is ever stored. Until then the same values stand in, so the page can
// draw before the first state.
export const limits = {
  frequency: [10, 22000],
  gain: [-12, 12],
  q: [0.1, 18],
  tiltDb: [-6, 6],
  volume: [0, 1],
  hpfFreq: [20, 240],
  lpfFreq: [3000, 20000],
};

function applyLimits(raw) {
  const given = readObject(raw);
  if (!given) return;
  for (const key of Object.keys(limits)) {
    const r = readArray(given[key]);
    if (r.length === 2 && r.every(Number.isFinite) && r[0] <= r[1]) limits[key] = [r[0], r[1]];
  }
}

// Gains per band at the default frequencies; the shapes keep the default Qs.
export const PRESETS = Object.freeze([
  { id: 'vornek', name: 'Vornek signature', gains: DEFAULT_BANDS.map((b) => b.gain), tiltDb: -0.5 },
  { id: 'flat', name: 'Flat', gains: [0, 0, 0, 0, 0, 0, 0, 0], tiltDb: 0 },
  { id: 'bass', name: 'Bass boost', gains: [4, 5, 3, 0.5, 0, 0, 0, 0], tiltDb: 0 },
  { id: 'loudness', name: 'Loudness', gains: [4, 4.5, 2, 0, -1, 0, 2, 3.5], tiltDb: 0 },
  { id: 'vocal', name: 'Vocal presence', gains: [-1, -1.5, -1, -0.5, 1, 3, 3.5, 1], tiltDb: 0 },
  { id: 'treble', name: 'Treble lift', gains: [0, 0, 0, 0, 0, 1, 3, 4.5], tiltDb: 0.5 },
  { id: 'speech', name: 'Speech clarity', gains: [-6, -4, -2, -0.5, 1.5, 3, 2, 0], tiltDb: 0 },
  { id: 'night', name: 'Late night', gains: [-3, -2, -0.5, 0, 1, 1.5, 1, -1.5], tiltDb: -1 },
]);

export const VU_MODES = Object.freeze([
  { value: 'vu', label: 'VU' },
  { value: 'fast', label: 'Fast' },
  { value: 'smooth', label: 'Smooth' },
]);

export const state = {
  bands: DEFAULT_BANDS.map((b) => ({ ...b })),
  tiltDb: -0.5,
  masterFilters: { ...DEFAULT_MASTER },
  bypassed: false,
  mono: false,
  volume: 0.72,
  vuMode: 'vu',
  presetId: 'vornek',
  selectedBand: 0,
  // The native side's preset list ({id, name, builtIn}), built-ins and the user's; until it
  // arrives the built-ins above stand in.
  presetList: null,
};

const listeners = new Set();
export function subscribe(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function emit(...what) {
  const changes = new Set(what);
  for (const fn of listeners) fn(changes);
  if (!changes.has('selection')) saveSession();
}

// Rounds to `step` (a power of ten) without leaving binary noise such as 1.1500000000000001 in
// the values we post.
function round(v, step) {
  const inverse = Math.round(1 / step);
  return Math.round(v * inverse) / inverse;
}

export function sanitizeBand(raw, fallback) {
  const f = clamp(readNumber(raw?.frequency, fallback.frequency), ...limits.frequency);
  return {
    frequency: f < 1000 ? round(f, 0.1) : Math.round(f),
    gain: round(clamp(readNumber(raw?.gain, fallback.gain), ...limits.gain), 0.1),
    q: round(clamp(readNumber(raw?.q, fallback.q), ...limits.q), 0.01),
    type: FILTER_TYPES.includes(raw?.type) ? raw.type : fallback.type,
  };
}

function bandsMessage() {
  return {
    type: 'updateBands',
    fields: {
      bands: state.bands.map((b) => ({ frequency: b.frequency, gain: b.gain, q: b.q, type: b.type })),
    },
  };
}

// `live` is true while a drag or slider is moving: those coalesce to one message per frame.
export function updateBand(index, patch, { live = false } = {}) {
  const current = state.bands[index];
  if (!current) return;
  state.bands[index] = sanitizeBand({ ...current, ...patch }, current);
  state.presetId = null;
  sendPerFrame('bands', bandsMessage);
  if (!live) flushKey('bands');
  emit('bands', 'preset');
}

export function endLiveEdit() {
  flushKey('bands');
  flushKey('tilt');
  flushKey('master');
  flushKey('volume');
}

export function selectBand(index) {
  if (index === state.selectedBand || !state.bands[index]) return;
  state.selectedBand = index;
  emit('selection');
}

export function setTilt(db, { live = false } = {}) {
  state.tiltDb = round(clamp(readNumber(db, state.tiltDb), ...limits.tiltDb), 0.1);
  state.presetId = null;
  sendPerFrame('tilt', () => ({ type: 'setTilt', fields: { tiltDb: state.tiltDb } }));
  if (!live) flushKey('tilt');
  emit('tilt', 'preset');
}

export function setMasterFilters(patch, { live = false } = {}) {
  const m = { ...state.masterFilters, ...patch };
  state.masterFilters = {
    hpfEnabled: !!m.hpfEnabled,
    hpfFreq: Math.round(clamp(readNumber(m.hpfFreq, 40), ...limits.hpfFreq)),
    lpfEnabled: !!m.lpfEnabled,
    lpfFreq: Math.round(clamp(readNumber(m.lpfFreq, 14000), ...limits.lpfFreq)),
    slopeDb: m.slopeDb === 24 ? 24 : 12,
  };
  sendPerFrame('master', () => ({
    type: 'updateMasterFilters',
    fields: { filters: { ...state.masterFilters } },
  }));
  if (!live) flushKey('master');
  emit('master');
}

export function setBypassed(on) {
  state.bypassed = !!on;
  send('setBypassed', { bypassed: state.bypassed });
  emit('bypass');
}

export function setMono(on) {
  state.mono = !!on;
  send('setOutputMode', { mode: state.mono ? 'mono' : 'stereo' });
  emit('mono');
}

export function setVolume(v, { live = false } = {}) {
  state.volume = round(clamp(readNumber(v, state.volume), ...limits.volume), 0.01);
  sendPerFrame('volume', () => ({ type: 'setVolume', fields: { volume: state.volume } }));
  if (!live) flushKey('volume');
  emit('volume');
}

export function setVuMode(mode) {
  if (!VU_MODES.some((m) => m.value === mode)) return;
  state.vuMode = mode;
  send('setVuBallistics', { mode });
  emit('vu');
}

// The native side applies the preset (it knows the user's presets and keeps the choice); a
// built-in one is shown at once, a user preset when the native side pushes the new EQ.
export function applyPreset(id) {
  if (typeof id !== 'string' || !id) return;
  send('applyPreset', { presetId: id });
  const preset = PRESETS.find((p) => p.id === id);
  if (!preset) return;
  state.bands = DEFAULT_BANDS.map((b, i) => ({ ...b, gain: preset.gains[i] }));
  state.tiltDb = preset.tiltDb;
  state.masterFilters = { ...DEFAULT_MASTER };
  state.presetId = preset.id;
  emit('bands', 'tilt', 'master', 'preset');
}

export function presetChoices() {
  return state.presetList ?? PRESETS.map((p) => ({ id: p.id, name: p.name, builtIn: true }));
}

export function presetLabel(id = state.presetId) {
  if (id == null) return 'Custom';
  return presetChoices().find((p) => p.id === id)?.name ?? id;
}

export function setPresetList(list) {
  const presets = readArray(list)
    .map(readObject)
    .filter((p) => p && typeof p.id === 'string' && p.id && typeof p.name === 'string')
    .map((p) => ({ id: p.id, name: p.name, builtIn: readBool(p.builtIn, false) }));
  state.presetList = presets.length ? presets : null;
  emit('preset');
}

// The whole EQ as the native side holds it: at page load (restored from the last run) and after
// a preset, an import or an output device changed it. Nothing is posted back.
export function applyNativeState(payload) {
  const s = readObject(payload);
  if (!s) return;
  applyLimits(s.limits);
  const bands = readArray(s.bands);
  if (bands.length) {
    state.bands = DEFAULT_BANDS.map((d, i) => sanitizeBand(readObject(bands[i]) ?? d, d));
  }
  state.tiltDb = clamp(readNumber(s.tiltDb, state.tiltDb), ...limits.tiltDb);
  const mf = readObject(s.masterFilters);
  if (mf) {
    state.masterFilters = {
      hpfEnabled: readBool(mf.hpfEnabled, false),
      hpfFreq: clamp(readNumber(mf.hpfFreq, 40), ...limits.hpfFreq),
      lpfEnabled: readBool(mf.lpfEnabled, false),
      lpfFreq: clamp(readNumber(mf.lpfFreq, 14000), ...limits.lpfFreq),
      slopeDb: readNumber(mf.slopeDb, 12) === 24 ? 24 : 12,
    };
  }
  state.bypassed = readBool(s.bypassed, state.bypassed);
  state.mono = readBool(s.mono, state.mono);
  state.volume = clamp(readNumber(s.volume, state.volume), ...limits.volume);
  if ('presetId' in s) state.presetId = readString(s.presetId, '') || null;
  emit('limits', 'bands', 'tilt', 'master', 'bypass', 'mono', 'volume', 'preset');
}

// A TV changed the EQ. Each member is applied on its own so a partial or damaged payload still
// updates what it can.
export function applyRemoteSync(payload) {
  const sync = readObject(payload);
  if (!sync) return;
  const changed = [];
  const gains = readArray(sync.gains);
  const types = readArray(sync.bandTypes);
  if (gains.length || types.length) {
    state.bands = state.bands.map((band, i) => {
      const gain = readNumber(gains[i], band.gain);
      const type = FILTER_TYPES.includes(types[i]) ? types[i] : band.type;
      return sanitizeBand({ ...band, gain, type }, band);
    });
    changed.push('bands');
  }
  const mf = readObject(sync.masterFilters);
  if (mf) {
    const cur = state.masterFilters;
    state.masterFilters = {
      hpfEnabled: readBool(mf.hpfEnabled, cur.hpfEnabled),
      hpfFreq: clamp(readNumber(mf.hpfFreq, cur.hpfFreq), ...limits.hpfFreq),
      lpfEnabled: readBool(mf.lpfEnabled, cur.lpfEnabled),
      lpfFreq: clamp(readNumber(mf.lpfFreq, cur.lpfFreq), ...limits.lpfFreq),
      slopeDb: readNumber(mf.slopeDb, cur.slopeDb) === 24 ? 24 : 12,
    };
    changed.push('master');
  }
  if (typeof sync.tiltDb === 'number' && Number.isFinite(sync.tiltDb)) {
    state.tiltDb = clamp(sync.tiltDb, ...limits.tiltDb);
    changed.push('tilt');
  }
  if (typeof sync.bypassed === 'boolean') {
    state.bypassed = sync.bypassed;
    changed.push('bypass');
  }
  if ('presetId' in sync) {
    state.presetId = readString(sync.presetId, '') || null;
    changed.push('preset');
  }
  if (changed.length) emit(...changed);
}

// The EQ itself always comes from the native side (eqState at the start-up handshake), which
// keeps it across reloads and restarts; sending the page's own copy back after a reload would
// overwrite what a TV or a preset changed meanwhile. Only the meter ballistics, which the native
// side does not report, are kept for the session so a reload shows the choice still in force.
const SESSION_KEY = 'vornek.eq.page';
let saveTimer = 0;
function saveSession() {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    try {
      sessionStorage.setItem(SESSION_KEY, JSON.stringify({ vuMode: state.vuMode }));
    } catch {
      // Storage can be unavailable (private mode, quota); the page works without it.
    }
  }, 250);
}

export function restoreSession() {
  let saved = null;
  try {
    saved = readObject(JSON.parse(sessionStorage.getItem(SESSION_KEY) ?? 'null'));
  } catch {
    saved = null;
  }
  if (!saved || !VU_MODES.some((m) => m.value === saved.vuMode)) return false;
  state.vuMode = saved.vuMode;
  emit('vu');
  return true;
}
