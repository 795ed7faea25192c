// Holds the newest meter snapshot. A push only keeps a reference and asks for a paint; the
// payload is decoded once, lazily, when the frame comes, and snapshots that arrive between two
// frames are never decoded at all.
//
// Nothing is drawn that is already on screen or cannot be seen:
// - a snapshot equal to the one before it (meters at rest) asks for no paint;
// - while the page is hidden, or another tab than the equaliser is shown, the newest snapshot
//   waits and is drawn when the meters can be seen again;
// - the graph's spectrum and the meters beside it are drawn in turns, each at 30 frames a second
//   at most, and less often when the machine cannot keep up (see the drawing rate below).

import { on, send } from './bridge.js';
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

// `area`: AREA_GRAPH for what is drawn over the EQ graph, AREA_METERS for the meters beside it
// (see the drawing rate below). Each painter draws each snapshot at most once.
export function onSnapshot(paint, area) {
  painters.push({ paint, area });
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

// Drawing rate and grouping. Without compositing, each displayed frame sends its damaged area
// from the web process to the window in one fresh shared-memory bitmap the size of the bounding
// box of everything that changed in that frame (and when the changed areas fill a quarter of
// that box, the whole box is repainted); the program then copies it. The cost is paid per
// drawn frame and per pixel of that box, far more than the script's own time.
// - The spectrum (the graph's area) and the meters (level bars, numbers, scope: the narrow
//   column beside it) are never drawn in the same frame: together their box spans the whole
//   stage, with the cards between them repainted for nothing. Each frame draws one of the two
//   areas, taking turns while both have something new.
// - Each area is drawn 30 times a second at most: a meter or a number read at 60 Hz is a blur.
// - When the machine cannot keep up (the frames come late, or the drawing takes a large part of
//   one), each area is drawn 20 and then 15 times a second.
// An area is drawn only when a snapshot has arrived since it was last drawn.
export const AREA_GRAPH = 'graph';
export const AREA_METERS = 'meters';

let frameMs = 1000 / 60; // the display's frame interval, learnt from the frames themselves
let lastFrameAt = -Infinity;
let drawCost = 0; // script time of a telemetry frame, smoothed over about ten frames
let lateness = 0; // how much later than the display's interval frames come, smoothed
const areas = new Map([AREA_GRAPH, AREA_METERS].map((a) => [a, { pending: false, lastAt: -Infinity }]));
let lastArea = AREA_METERS; // the graph goes first

// The shortest time between two drawings of one area, in ms, at each load level.
const GAPS = [1000 / 30, 1000 / 20, 1000 / 15];

function loadLevel() {
  if (drawCost > frameMs || lateness > frameMs) return 2;
  if (drawCost > frameMs / 3 || lateness > frameMs / 3) return 1;
  return 0;
}

// Noted at each frame the telemetry loop sees; a gap of more than a few frames (no telemetry,
// a hidden page) says nothing about the display or the load and is not counted.
function noteFrame(now) {
  const gap = now - lastFrameAt;
  lastFrameAt = now;
  if (!(gap > 0) || gap > 4 * frameMs + 20) return;
  // Gaps near one frame teach the display's interval (slowly: frame times jitter).
  if (gap < 1.5 * frameMs) frameMs = Math.max(1000 / 360, frameMs + (gap - frameMs) * 0.05);
  const steps = Math.max(1, Math.round(gap / frameMs));
  // Whole frames without telemetry are not lateness (the pushes come from a timer of their own,
  // not in step with the display): only how far a frame strays from the display's beat is.
  lateness += (Math.max(0, gap - steps * frameMs) - lateness) * 0.1;
}

function due(area, now, level) {
  const a = areas.get(area);
  // Half a frame of slack: the frame that comes nearest the gap draws.
  return a.pending && now - a.lastAt >= GAPS[level] - frameMs / 2;
}

const canDraw = () => metersShown && !document.hidden;
const anyPending = () => areas.get(AREA_GRAPH).pending || areas.get(AREA_METERS).pending;

function drawTelemetry(now) {
  if (!canDraw()) return; // asked again when the meters can be seen
  noteFrame(now);
  const level = loadLevel();
  const other = lastArea === AREA_GRAPH ? AREA_METERS : AREA_GRAPH;
  const area = due(other, now, level) ? other : due(lastArea, now, level) ? lastArea : null;
  if (area) {
    const started = performance.now();
    for (const painter of painters) {
      if (painter.area !== area) continue;
      try {
        painter.paint(now);
      } catch (err) {
        reportError(err);
      }
    }
    drawCost += (performance.now() - started - drawCost) * 0.1;
    const a = areas.get(area);
    a.lastAt = now;
    a.pending = false;
    lastArea = area;
  }
  if (anyPending()) requestPaint(drawTelemetry);
}

on('telemetry', (payload) => {
  if (samePayload(payload, previous)) return;
  previous = payload;
  latest = payload;
  for (const a of areas.values()) a.pending = true;
  if (canDraw()) requestPaint(drawTelemetry);
});

document.addEventListener('visibilitychange', () => {
  if (canDraw() && anyPending()) requestPaint(drawTelemetry);
});

// Called by the tabs: whether the equaliser panel, with the meters and the spectrum, is shown.
export function setMetersShown(shown) {
  // The program pushes no snapshots while they would be drawn nowhere.
  if (shown !== metersShown) send('setMetersShown', { shown });
  metersShown = shown;
  if (canDraw() && anyPending()) requestPaint(drawTelemetry);
}
