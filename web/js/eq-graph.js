// The EQ editor's canvas: the summed response of bands, tilt and master filters over the live
// spectrum, with one draggable node per band.

import { on, reportTiming } from './bridge.js';
import { FILTER_TYPES, GAIN_TYPES, bandMagnitudeDb, designCascade, magnitudeDb } from './eqmath.js';
import { requestPaint } from './frame.js';
import {
  endLiveEdit, selectBand, state, subscribe, updateBand,
} from './eq-state.js';
import { SPECTRUM_BANDS, onSnapshot, snapshot } from './telemetry.js';
import { $, clamp, el, formatDb, formatHz, readNumber } from './util.js';

export const BAND_COLORS = ['#ff6b8b', '#ff9f5a', '#ffd166', '#7ee081', '#3ddbd0', '#5cb8ff',
  '#9d8cff', '#e07bff'];
export const TYPE_LABELS = {
  peaking: 'Peak', lowshelf: 'Low shelf', highshelf: 'High shelf', notch: 'Notch',
  highpass: 'High-pass', lowpass: 'Low-pass',
};

const F_MIN = 20;
const F_MAX = 20000;
const DB_RANGE = 13.5; // ±12 dB of grid plus room for a node at the limit
// The left margin holds the EQ's gain scale, the right one the spectrum's level scale.
const PAD = { left: 34, right: 30, top: 10, bottom: 20 };
// The spectrum's values are levels of 10·log10(power) + 96 divided by 68 (the processor's
// scale), drawn over 92 % of the plot's height: value 0 is −96 dB, value 1 is −28 dB.
const SPECTRUM_HEIGHT = 0.92;
const spectrumDbY = (db) => height - PAD.bottom - ((db + 96) / 68) * plotH() * SPECTRUM_HEIGHT;
const HIT_RADIUS = 14;

const canvas = $('#eq-graph');
const ctx = canvas.getContext('2d');
const gridCanvas = $('#eq-grid');
const spectrumCanvas = $('#eq-spectrum');
const spectrumCtx = spectrumCanvas.getContext('2d');
const readout = $('#graph-readout');
const typeMenu = $('#type-menu');

let width = 0;
let height = 0;
let dpr = 1;
let sampleRate = 48000;
let spectrumFill = null;
let spectrumScale = 0.5;
let curve = null; // Float32Array of dB per curve x
let selectedCurve = null;
let curveStep = 2;
let drag = null;
let hover = -1;
let firstPaintReported = false;

const LOG_MIN = Math.log10(F_MIN);
const LOG_SPAN = Math.log10(F_MAX) - LOG_MIN;

const plotW = () => width - PAD.left - PAD.right;
const plotH = () => height - PAD.top - PAD.bottom;
const xOf = (f) => PAD.left + ((Math.log10(f) - LOG_MIN) / LOG_SPAN) * plotW();
const fOf = (x) => Math.pow(10, LOG_MIN + ((x - PAD.left) / plotW()) * LOG_SPAN);
const yOf = (db) => PAD.top + ((DB_RANGE - db) / (2 * DB_RANGE)) * plotH();
const dbOf = (y) => DB_RANGE - ((y - PAD.top) / plotH()) * 2 * DB_RANGE;

// Spectrum band b spans 24·687.5^(b/160) … 24·687.5^((b+1)/160) Hz; its x is fixed per size.
let spectrumX = new Float32Array(SPECTRUM_BANDS);

function nodeGain(band) {
  return GAIN_TYPES.has(band.type) ? band.gain : 0;
}

function resize() {
  const rect = canvas.getBoundingClientRect();
  dpr = window.devicePixelRatio || 1;
  width = Math.max(1, Math.round(rect.width));
  height = Math.max(1, Math.round(rect.height));
  for (const c of [canvas, gridCanvas]) {
    c.width = Math.round(width * dpr);
    c.height = Math.round(height * dpr);
  }
  // The spectrum is a soft filled shape repainted every frame; at half resolution it looks the
  // same and each frame moves a quarter of the pixels (in software rendering the copy of the
  // canvas bitmap was the largest cost of a telemetry frame).
  spectrumScale = dpr / 2;
  spectrumCanvas.width = Math.round(width * spectrumScale);
  spectrumCanvas.height = Math.round(height * spectrumScale);
  for (let b = 0; b < SPECTRUM_BANDS; b++) {
    spectrumX[b] = xOf(24 * Math.pow(687.5, (b + 0.5) / SPECTRUM_BANDS));
  }
  spectrumFill = spectrumCtx.createLinearGradient(0, PAD.top, 0, height - PAD.bottom);
  spectrumFill.addColorStop(0, 'rgba(61, 219, 208, 0.30)');
  spectrumFill.addColorStop(1, 'rgba(61, 219, 208, 0.03)');
  spectrumTop = Infinity; // a resized canvas is blank
  drawGrid();
  curve = null;
  requestPaint(paint);
  requestPaint(paintSpectrum);
}

function drawGrid() {
  const g = gridCanvas.getContext('2d');
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, width, height);
  const top = PAD.top;
  const bottom = height - PAD.bottom;
  const bg = g.createLinearGradient(0, top, 0, bottom);
  bg.addColorStop(0, '#10141b');
  bg.addColorStop(1, '#0b0e13');
  g.fillStyle = bg;
  g.fillRect(PAD.left, top, plotW(), plotH());

  g.lineWidth = 1;
  g.font = '10px system-ui, sans-serif';
  g.fillStyle = '#6d7688';
  g.textBaseline = 'middle';
  g.textAlign = 'right';
  for (let db = -12; db <= 12; db += 3) {
    const y = Math.round(yOf(db)) + 0.5;
    g.strokeStyle = db === 0 ? '#3a4354' : db % 6 === 0 ? '#1f2632' : '#161c25';
    g.beginPath();
    g.moveTo(PAD.left, y);
    g.lineTo(width - PAD.right, y);
    g.stroke();
    if (db % 6 === 0) g.fillText(db > 0 ? `+${db}` : `${db}`.replace('-', '−'), PAD.left - 6, y);
  }
  // The spectrum's own scale, in its colour, on the right.
  g.textAlign = 'left';
  g.fillStyle = '#3a9f98';
  for (const db of [-30, -50, -70, -90]) {
    const y = spectrumDbY(db);
    if (y < top + 4 || y > bottom - 4) continue;
    g.fillText(`${db}`.replace('-', '−'), width - PAD.right + 4, y);
  }
  g.textBaseline = 'top';
  g.fillText('dB', width - PAD.right + 4, 0);
  g.fillStyle = '#6d7688';
  g.textAlign = 'center';
  g.textBaseline = 'top';
  const labelled = new Set([20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000]);
  for (let decade = 10; decade <= 10000; decade *= 10) {
    for (let m = 1; m <= 9; m++) {
      const f = decade * m;
      if (f < F_MIN || f > F_MAX) continue;
      const x = Math.round(xOf(f)) + 0.5;
      g.strokeStyle = m === 1 ? '#1f2632' : '#141a22';
      g.beginPath();
      g.moveTo(x, top);
      g.lineTo(x, bottom);
      g.stroke();
      if (labelled.has(f) && plotW() > 300) {
        g.fillText(f >= 1000 ? `${f / 1000}k` : `${f}`, clamp(x, PAD.left + 8, width - PAD.right - 8), bottom + 5);
      }
    }
  }
}

function computeCurve() {
  const w = plotW();
  curveStep = w > 900 ? 2 : 1.5;
  const n = Math.max(2, Math.ceil(w / curveStep) + 1);
  const sections = designCascade(state, sampleRate);
  curve = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    curve[i] = magnitudeDb(sections, fOf(PAD.left + i * curveStep), sampleRate);
  }
  const band = state.bands[state.selectedBand];
  selectedCurve = new Float32Array(n);
  if (band) {
    for (let i = 0; i < n; i++) {
      selectedCurve[i] = bandMagnitudeDb(band, fOf(PAD.left + i * curveStep), sampleRate);
    }
  }
}

function traceCurve(values) {
  const lo = PAD.top - 2;
  const hi = height - PAD.bottom + 2;
  ctx.beginPath();
  for (let i = 0; i < values.length; i++) {
    const x = PAD.left + i * curveStep;
    const y = clamp(yOf(values[i]), lo, hi);
    if (i === 0) ctx.moveTo(x, y);
    else ctx.lineTo(x, y);
  }
}

// The only layer repainted for telemetry. Only the rows the spectrum covers now or covered
// before are cleared and filled: every pixel of a canvas that changes is repainted and sent on
// to the window, and above the loudest band nothing changes.
let spectrumTop = Infinity; // the highest y the drawn spectrum reaches, in CSS pixels
function paintSpectrum() {
  const spectrum = snapshot().spectrum;
  if (width < 10 || !spectrumFill) return;
  const g = spectrumCtx;
  const bottom = height - PAD.bottom;
  const h = plotH() * SPECTRUM_HEIGHT;
  let peak = 0;
  for (let b = 0; b < SPECTRUM_BANDS; b++) if (spectrum[b] > peak) peak = spectrum[b];
  const top = Math.floor(bottom - peak * h) - 2;
  const clearTop = Math.max(PAD.top, Math.min(top, spectrumTop));
  g.setTransform(spectrumScale, 0, 0, spectrumScale, 0, 0);
  if (clearTop < bottom) g.clearRect(PAD.left, clearTop, plotW(), bottom - clearTop);
  spectrumTop = top;
  if (peak <= 0) return;
  g.beginPath();
  g.moveTo(spectrumX[0], bottom);
  for (let b = 0; b < SPECTRUM_BANDS; b++) g.lineTo(spectrumX[b], bottom - spectrum[b] * h);
  g.lineTo(spectrumX[SPECTRUM_BANDS - 1], bottom);
  g.closePath();
  g.fillStyle = spectrumFill;
  g.fill();
}

// Curve and nodes: repainted only when the EQ, the selection or the hover changes.
function paint() {
  if (width < 10) return;
  if (!curve) computeCurve();
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, width, height);

  ctx.save();
  ctx.beginPath();
  ctx.rect(PAD.left, PAD.top, plotW(), plotH());
  ctx.clip();
  const zeroY = yOf(0);
  const color = BAND_COLORS[state.selectedBand] ?? '#fff';
  if (selectedCurve && !state.bypassed) {
    traceCurve(selectedCurve);
    ctx.lineTo(PAD.left + (selectedCurve.length - 1) * curveStep, zeroY);
    ctx.lineTo(PAD.left, zeroY);
    ctx.closePath();
    ctx.globalAlpha = 0.16;
    ctx.fillStyle = color;
    ctx.fill();
    ctx.globalAlpha = 1;
  }

  traceCurve(curve);
  ctx.lineJoin = 'round';
  if (!state.bypassed) {
    // A wide faint stroke under the line reads as a glow; shadowBlur costs far more in software.
    ctx.lineWidth = 7;
    ctx.strokeStyle = 'rgba(120, 200, 255, 0.14)';
    ctx.stroke();
  }
  ctx.lineWidth = 2.25;
  ctx.strokeStyle = state.bypassed ? '#5b6474' : '#f3f6fb';
  ctx.stroke();
  ctx.restore();

  ctx.font = '600 10px system-ui, sans-serif';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  state.bands.forEach((band, i) => {
    const x = xOf(clamp(band.frequency, F_MIN, F_MAX));
    const y = yOf(nodeGain(band));
    const selected = i === state.selectedBand;
    const r = selected ? 9 : hover === i ? 8 : 7;
    if (selected) {
      ctx.beginPath();
      ctx.arc(x, y, r + 4, 0, Math.PI * 2);
      ctx.strokeStyle = BAND_COLORS[i];
      ctx.globalAlpha = 0.45;
      ctx.lineWidth = 2;
      ctx.stroke();
      ctx.globalAlpha = 1;
    }
    ctx.beginPath();
    ctx.arc(x, y, r, 0, Math.PI * 2);
    ctx.fillStyle = state.bypassed ? '#3a414e' : BAND_COLORS[i];
    ctx.fill();
    ctx.fillStyle = '#0b0e13';
    ctx.fillText(String(i + 1), x, y + 0.5);
  });
  if (!firstPaintReported) {
    firstPaintReported = true;
    // The next frame starts once this one has reached the screen.
    requestAnimationFrame(() => reportTiming('eqDrawn'));
  }
}

function describe(i) {
  const b = state.bands[i];
  if (!b) return '';
  const gain = GAIN_TYPES.has(b.type) ? `, ${formatDb(b.gain)}` : '';
  return `Band ${i + 1}: ${TYPE_LABELS[b.type]}, ${formatHz(b.frequency)}${gain}, Q ${b.q.toFixed(2)}`;
}

function updateReadout() {
  const text = describe(state.selectedBand);
  if (readout.textContent !== text) readout.textContent = text;
}

function hitTest(x, y) {
  let best = -1;
  let bestDist = HIT_RADIUS;
  state.bands.forEach((band, i) => {
    const d = Math.hypot(x - xOf(clamp(band.frequency, F_MIN, F_MAX)), y - yOf(nodeGain(band)));
    if (d <= bestDist) {
      best = i;
      bestDist = d;
    }
  });
  return best;
}

function localPoint(ev) {
  const rect = canvas.getBoundingClientRect();
  return [ev.clientX - rect.left, ev.clientY - rect.top];
}

function scaleQ(q, factor) {
  return clamp(q * factor, 0.1, 18);
}

canvas.addEventListener('pointerdown', (ev) => {
  if (ev.button !== 0) return;
  const [x, y] = localPoint(ev);
  const i = hitTest(x, y);
  closeTypeMenu(false);
  if (i < 0) return;
  ev.preventDefault();
  canvas.focus();
  selectBand(i);
  const band = state.bands[i];
  drag = { index: i, pointer: ev.pointerId, y0: y, q0: band.q, qMode: ev.altKey || ev.shiftKey };
  canvas.setPointerCapture(ev.pointerId);
});

canvas.addEventListener('pointermove', (ev) => {
  const [x, y] = localPoint(ev);
  if (!drag) {
    const i = hitTest(x, y);
    if (i !== hover) {
      hover = i;
      canvas.style.cursor = i >= 0 ? 'grab' : 'default';
      requestPaint(paint);
    }
    return;
  }
  if (ev.pointerId !== drag.pointer) return;
  const band = state.bands[drag.index];
  if (drag.qMode) {
    updateBand(drag.index, { q: scaleQ(drag.q0, Math.pow(2, (drag.y0 - y) / 60)) }, { live: true });
  } else {
    const patch = { frequency: clamp(fOf(x), F_MIN, F_MAX) };
    if (GAIN_TYPES.has(band.type)) patch.gain = clamp(dbOf(y), -12, 12);
    updateBand(drag.index, patch, { live: true });
  }
});

function endDrag(ev) {
  if (!drag || ev.pointerId !== drag.pointer) return;
  drag = null;
  endLiveEdit();
}
canvas.addEventListener('pointerup', endDrag);
canvas.addEventListener('pointercancel', endDrag);

let wheelTimer = 0;
// The wheel scrolls the page like anywhere else; with Ctrl or Alt held it changes the Q of the
// band under the pointer (else the selected one).
canvas.addEventListener('wheel', (ev) => {
  if (!ev.ctrlKey && !ev.altKey && !ev.metaKey) return;
  const [x, y] = localPoint(ev);
  const hit = hitTest(x, y);
  const i = hit >= 0 ? hit : state.selectedBand;
  if (!state.bands[i]) return;
  ev.preventDefault();
  selectBand(i);
  updateBand(i, { q: scaleQ(state.bands[i].q, ev.deltaY < 0 ? 1.08 : 1 / 1.08) }, { live: true });
  clearTimeout(wheelTimer);
  wheelTimer = setTimeout(endLiveEdit, 120);
}, { passive: false });

canvas.addEventListener('dblclick', (ev) => {
  const [x, y] = localPoint(ev);
  const i = hitTest(x, y);
  if (i >= 0) updateBand(i, { gain: 0 });
});

canvas.addEventListener('contextmenu', (ev) => {
  const [x, y] = localPoint(ev);
  const i = hitTest(x, y);
  if (i < 0) return;
  ev.preventDefault();
  selectBand(i);
  openTypeMenu(i);
});

canvas.addEventListener('keydown', (ev) => {
  const i = state.selectedBand;
  const band = state.bands[i];
  if (!band) return;
  const fine = ev.shiftKey;
  const freqFactor = fine ? Math.pow(2, 1 / 24) : Math.pow(2, 1 / 6);
  const gainStep = fine ? 0.1 : 0.5;
  const qFactor = fine ? 1.02 : 1.1;
  let patch = null;
  switch (ev.key) {
    case 'ArrowLeft': patch = { frequency: clamp(band.frequency / freqFactor, F_MIN, F_MAX) }; break;
    case 'ArrowRight': patch = { frequency: clamp(band.frequency * freqFactor, F_MIN, F_MAX) }; break;
    case 'ArrowUp': patch = GAIN_TYPES.has(band.type) ? { gain: band.gain + gainStep } : {}; break;
    case 'ArrowDown': patch = GAIN_TYPES.has(band.type) ? { gain: band.gain - gainStep } : {}; break;
    case 'PageUp': patch = { q: scaleQ(band.q, qFactor) }; break;
    case 'PageDown': patch = { q: scaleQ(band.q, 1 / qFactor) }; break;
    case 't': case 'T': case 'Enter': ev.preventDefault(); openTypeMenu(i); return;
    default:
      if (/^[1-8]$/.test(ev.key)) {
        selectBand(Number(ev.key) - 1);
        ev.preventDefault();
      }
      return;
  }
  ev.preventDefault();
  if (Object.keys(patch).length) updateBand(i, patch);
});

// Filter type menu: the six shapes for the band under the pointer or selected from the keyboard.
function openTypeMenu(i) {
  const band = state.bands[i];
  typeMenu.replaceChildren(...FILTER_TYPES.map((type) => el('button', {
    type: 'button',
    text: TYPE_LABELS[type],
    attrs: { role: 'menuitemradio', 'aria-checked': String(type === band.type), 'data-type': type },
    on: {
      click: () => {
        updateBand(i, { type });
        closeTypeMenu(true);
      },
    },
  })));
  const x = xOf(clamp(band.frequency, F_MIN, F_MAX));
  const y = yOf(nodeGain(band));
  typeMenu.hidden = false;
  const menuW = typeMenu.offsetWidth;
  const menuH = typeMenu.offsetHeight;
  typeMenu.style.left = `${clamp(x + 14, 4, width - menuW - 4)}px`;
  typeMenu.style.top = `${clamp(y - menuH / 2, 4, Math.max(4, height - menuH - 4))}px`;
  const current = typeMenu.querySelector('[aria-checked="true"]') ?? typeMenu.firstChild;
  current.focus();
}

function closeTypeMenu(refocus) {
  if (typeMenu.hidden) return;
  typeMenu.hidden = true;
  if (refocus) canvas.focus();
}

typeMenu.addEventListener('keydown', (ev) => {
  const items = Array.from(typeMenu.children);
  const at = items.indexOf(document.activeElement);
  if (ev.key === 'Escape') {
    ev.preventDefault();
    closeTypeMenu(true);
  } else if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
    ev.preventDefault();
    const next = (at + (ev.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length;
    items[next].focus();
  } else if (ev.key === 'Tab') {
    closeTypeMenu(false);
  }
});
document.addEventListener('pointerdown', (ev) => {
  if (!typeMenu.hidden && !typeMenu.contains(ev.target) && ev.target !== canvas) closeTypeMenu(false);
});

subscribe((changes) => {
  if (changes.has('bands') || changes.has('tilt') || changes.has('master') || changes.has('selection')) {
    curve = null;
  }
  updateReadout();
  requestPaint(paint);
});

on('tapStatus', (status) => {
  const rate = readNumber(status?.sampleRate, 0);
  if (rate >= 8000 && rate <= 384000 && Math.abs(rate - sampleRate) > 1) {
    sampleRate = rate;
    curve = null;
    requestPaint(paint);
  }
});

onSnapshot(paintSpectrum);

export function initGraph() {
  new ResizeObserver(resize).observe(canvas);
  updateReadout();
}
