// Holds the newest meter snapshot. The native side pushes 60 of them a second; a push only keeps
// a reference and asks for a paint, and the payload is decoded once, lazily, by the first
// painter of the frame. Snapshots that arrive between two frames are never decoded at all.

import { on } from './bridge.js';
import { requestPaint } from './frame.js';
import { readNumber } from './util.js';

export const SPECTRUM_BANDS = 160;
export const PHASE_POINTS = 64;

const decoded = {
  vuLeft: 0, vuRight: 0, vuLeftSmooth: 0, vuRightSmooth: 0, vuLeftPeak: 0, vuRightPeak: 0,
  peakDb: -60, correlation: 0, phaseSignal: 0,
  spectrum: new Float32Array(SPECTRUM_BANDS),
  phase: new Float32Array(PHASE_POINTS * 2),
  received: 0,
};

const HEADER_FIELDS = ['vuLeft', 'vuRight', 'vuLeftSmooth', 'vuRightSmooth', 'vuLeftPeak',
  'vuRightPeak', 'peakDb', 'correlation', 'phaseSignal'];
const HEADER_LIMITS = [[0, 1.12], [0, 1.12], [0, 1.12], [0, 1.12], [0, 1.12], [0, 1.12],
  [-60, 3], [-1, 1], [0, 1]];

let latest = null;
const painters = [];

export function onSnapshot(paint) {
  painters.push(paint);
}

function fillArray(target, source, lo, hi) {
  const n = Array.isArray(source) ? Math.min(source.length, target.length) : 0;
  for (let i = 0; i < n; i++) {
    const v = source[i];
    target[i] = typeof v === 'number' && v === v ? (v < lo ? lo : v > hi ? hi : v) : 0;
  }
  target.fill(0, n);
}

// Returns the decoded newest snapshot; decoding happens at most once per push.
export function snapshot() {
  if (latest === null) return decoded;
  const payload = latest;
  latest = null;
  const h = Array.isArray(payload?.h) ? payload.h : [];
  for (let i = 0; i < HEADER_FIELDS.length; i++) {
    const [lo, hi] = HEADER_LIMITS[i];
    const fallback = i === 6 ? -60 : 0;
    decoded[HEADER_FIELDS[i]] = Math.min(hi, Math.max(lo, readNumber(h[i], fallback)));
  }
  fillArray(decoded.spectrum, payload?.s, 0, 1);
  fillArray(decoded.phase, payload?.p, -1, 1);
  decoded.received++;
  return decoded;
}

on('telemetry', (payload) => {
  latest = payload;
  for (const paint of painters) requestPaint(paint);
});
