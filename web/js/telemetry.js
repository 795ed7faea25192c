// Holds the newest meter snapshot. A push only keeps a reference and asks for a paint; the
// payload is decoded once, lazily, when the frame comes, and snapshots that arrive between two
// frames are never decoded at all.
//
// Nothing is drawn that is already on screen or cannot be seen:
// - a snapshot equal to the one before it (meters at rest) asks for no paint;
// - while the page is hidden, or another tab than the equaliser is shown, the newest snapshot
//   waits and is drawn when the meters can be seen again;
// - when drawing the meters takes more of a frame than the machine can spare (software
//   rendering on a busy machine), they are drawn every second or third frame instead of making
//   every frame late.

import { on } from './bridge.js';
import { reportError, requestPaint } from './frame.js';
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

let latest = null; // the newest payload, not yet decoded
let metersShown = true; // the equaliser tab, where every telemetry painter draws, is selected
let previous = null; // the payload before it, to recognise one that changes nothing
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

function sameArray(a, b) {
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return a === b;
  for (let i = 0; i < a.length; i++) {
    if (a[i] !== b[i]) return false;
  }
  return true;
}

function samePayload(a, b) {
  return a !== null && b !== null && typeof a === 'object' && typeof b === 'object'
    && sameArray(a.h, b.h) && sameArray(a.s, b.s) && sameArray(a.p, b.p);
}

// Drawing-rate control. The cost of a telemetry frame is smoothed over about ten frames; above
// half a frame's budget the meters are drawn every second frame, above a whole one every third.
const FRAME_MS = 1000 / 60;
let drawCost = 0;
let lastDrawnAt = -Infinity;

function minimumGap() {
  if (drawCost > FRAME_MS) return 3 * FRAME_MS - 2;
  if (drawCost > FRAME_MS / 2) return 2 * FRAME_MS - 2;
  return 0;
}

const canDraw = () => metersShown && !document.hidden;

function drawTelemetry(now) {
  if (!canDraw()) return; // asked again when the meters can be seen
  if (now - lastDrawnAt < minimumGap()) {
    requestPaint(drawTelemetry);
    return;
  }
  lastDrawnAt = now;
  const started = performance.now();
  for (const paint of painters) {
    try {
      paint(now);
    } catch (err) {
      reportError(err);
    }
  }
  drawCost += (performance.now() - started - drawCost) * 0.1;
}

on('telemetry', (payload) => {
  if (samePayload(payload, previous)) return;
  previous = payload;
  latest = payload;
  if (canDraw()) requestPaint(drawTelemetry);
});

document.addEventListener('visibilitychange', () => {
  if (canDraw() && latest !== null) requestPaint(drawTelemetry);
});

// Called by the tabs: whether the equaliser panel, with the meters and the spectrum, is shown.
export function setMetersShown(shown) {
  metersShown = shown;
  if (canDraw() && latest !== null) requestPaint(drawTelemetry);
}
