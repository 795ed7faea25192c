// Holds the newest meter snapshot. A push only keeps a reference and asks for a paint; the
// payload is decoded once, lazily, when the frame comes, and snapshots that arrive between two
// frames are never decoded at all.
//
// Nothing is drawn that is already on screen or cannot be seen:
// - a snapshot equal to the one before it (meters at rest) asks for no paint;
// - while the page is hidden, or another tab than the equaliser is shown, the newest snapshot
//   waits and is drawn when the meters can be seen again;
// - everything is drawn at 30 frames a second at most, in the same frames, and less often when
//   the machine cannot keep up (see the drawing rate below).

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
// A snapshot has arrived that the fast, the slow painters have not drawn yet.
let pendingFast = false;
let pendingSlow = false;
const painters = [];

// `kind`: PAINT_FAST for what follows the display while frames are cheap, PAINT_SLOW for what is
// drawn at 30 frames a second or less. Each painter draws each snapshot at most once.
export function onSnapshot(paint, kind = PAINT_SLOW) {
  painters.push({ paint, kind });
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

// Drawing rate. Every telemetry frame sends its damaged area from the web process to the window
// (without compositing: a fresh shared-memory buffer per update, which the program then copies),
// so the cost is paid per drawn frame and per pixel, far more than the script's own time. A
// profile with music playing showed the fixed cost of each update (the buffer's allocation and
// first touch, the messages, the program's handling) outweighing the size of the area: a frame
// that draws the small level bars alone costs nearly as much as one that draws everything.
// - Everything is drawn in the same frames, 30 a second at most: the spectrum, the phase scope
//   and the numbers change faster than the eye can follow them (a number read at 60 Hz is a
//   blur), and bars drawn in frames of their own would double the updates.
// - When the machine cannot keep up (the frames come late, or the drawing takes a large part of
//   one), everything is drawn at 20 and then 15 frames a second.
// Whatever is due in a frame is drawn in that frame, in one pass, so the damaged areas of one
// frame reach the window together; a canvas is drawn only when a snapshot has arrived since it
// was last drawn.
export const PAINT_FAST = 'fast';
export const PAINT_SLOW = 'slow';

let frameMs = 1000 / 60; // the display's frame interval, learnt from the frames themselves
let lastFrameAt = -Infinity;
let drawCost = 0; // script time of a telemetry frame, smoothed over about ten frames
let lateness = 0; // how much later than the display's interval frames come, smoothed
let lastSlowAt = -Infinity;
let lastFastAt = -Infinity;

// The shortest time between two drawings of each kind, in ms, at each load level.
const GAPS = [
  { fast: 1000 / 30, slow: 1000 / 30 }, // cheap frames
  { fast: 1000 / 20, slow: 1000 / 20 }, // busy
  { fast: 1000 / 15, slow: 1000 / 15 }, // overloaded
];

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

function due(kind, now, level) {
  const gap = GAPS[level][kind];
  const last = kind === PAINT_FAST ? lastFastAt : lastSlowAt;
  // Half a frame of slack: the frame that comes nearest the gap draws.
  return now - last >= gap - frameMs / 2;
}

const canDraw = () => metersShown && !document.hidden;

function drawTelemetry(now) {
  if (!canDraw()) return; // asked again when the meters can be seen
  noteFrame(now);
  const level = loadLevel();
  const fast = pendingFast && due(PAINT_FAST, now, level);
  const slow = pendingSlow && due(PAINT_SLOW, now, level);
  if (fast || slow) {
    const started = performance.now();
    for (const { paint, kind } of painters) {
      if (!(kind === PAINT_FAST ? fast : slow)) continue;
      try {
        paint(now);
      } catch (err) {
        reportError(err);
      }
    }
    drawCost += (performance.now() - started - drawCost) * 0.1;
    if (fast) {
      lastFastAt = now;
      pendingFast = false;
    }
    if (slow) {
      lastSlowAt = now;
      pendingSlow = false;
    }
  }
  if (pendingFast || pendingSlow) requestPaint(drawTelemetry);
}

on('telemetry', (payload) => {
  if (samePayload(payload, previous)) return;
  previous = payload;
  latest = payload;
  pendingFast = true;
  pendingSlow = true;
  if (canDraw()) requestPaint(drawTelemetry);
});

document.addEventListener('visibilitychange', () => {
  if (canDraw() && (pendingFast || pendingSlow)) requestPaint(drawTelemetry);
});

// Called by the tabs: whether the equaliser panel, with the meters and the spectrum, is shown.
export function setMetersShown(shown) {
  // The program pushes no snapshots while they would be drawn nowhere.
  if (shown !== metersShown) send('setMetersShown', { shown });
  metersShown = shown;
  if (canDraw() && (pendingFast || pendingSlow)) requestPaint(drawTelemetry);
}
