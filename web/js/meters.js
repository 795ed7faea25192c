// Level meters, peak readout, correlation and phase scope, drawn from the newest telemetry
// snapshot. Two canvases and nothing else move: the level bars (drawn at the display's rate
// while frames are cheap), and the numbers, the correlation bar and the phase scope together
// (at most 30 times a second). Numbers drawn into a canvas cost no layout; the screen reader's
// copies are hidden outputs, updated with the canvas.

import { onSnapshot, snapshot, PAINT_FAST, PAINT_SLOW, PHASE_POINTS } from './telemetry.js';
import { requestPaint } from './frame.js';
import { setVuMode, state, subscribe, VU_MODES } from './eq-state.js';
import { $, setText, syncOptions } from './util.js';

const vuCanvas = $('#vu-canvas');
const vuCtx = vuCanvas.getContext('2d');
const phaseCanvas = $('#phase-canvas');
const phaseCtx = phaseCanvas.getContext('2d');
const peakOut = $('#peak-db');
const corrOut = $('#corr-value');
const vuSelect = $('#vu-mode');

// The meter scale is normalised: 0 is −46 dB, 1 is −4 dB, 1.12 about +1 dB.
const SCALE_MAX = 1.12;
const dbToNorm = (db) => (db + 46) / 42;
const SCALE_TICKS = [-40, -30, -20, -10, 0];

// The phase canvas's readout rows above the scope: the peak level, the correlation and its bar.
const PEAK_ROW = 26;
const CORR_ROW = 18;
const CORR_BAR = 14;
const READOUT_H = PEAK_ROW + CORR_ROW + CORR_BAR + 6;

let fontFamily = 'sans-serif';
const sizes = new Map();
function fit(canvas) {
  const rect = canvas.getBoundingClientRect();
  const dpr = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(rect.width));
  const h = Math.max(1, Math.round(rect.height));
  if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
  }
  sizes.set(canvas, { w, h, dpr });
}

function paintVu(t) {
  const { w, h, dpr } = sizes.get(vuCanvas) ?? {};
  if (!w || w < 10) return;
  const ctx = vuCtx;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, w, h);
  const labelW = 14;
  const barH = Math.max(6, Math.min(16, (h - 18) / 2 - 3));
  const trackW = w - labelW;
  const xOf = (n) => labelW + (Math.min(Math.max(n, 0), SCALE_MAX) / SCALE_MAX) * trackW;
  const rows = [
    ['L', t.vuLeft, t.vuLeftSmooth, t.vuLeftPeak],
    ['R', t.vuRight, t.vuRightSmooth, t.vuRightPeak],
  ];
  ctx.font = `600 10px ${fontFamily}`;
  ctx.textBaseline = 'middle';
  rows.forEach(([label, inst, smooth, peak], r) => {
    const y = 2 + r * (barH + 5);
    ctx.fillStyle = '#6d7688';
    ctx.fillText(label, 0, y + barH / 2);
    ctx.fillStyle = '#161b24';
    ctx.fillRect(labelW, y, trackW, barH);
    const grad = ctx.createLinearGradient(labelW, 0, labelW + trackW, 0);
    grad.addColorStop(0, '#1fb5a8');
    grad.addColorStop(dbToNorm(-10) / SCALE_MAX, '#3ddbd0');
    grad.addColorStop(dbToNorm(-4) / SCALE_MAX, '#ffd166');
    grad.addColorStop(1, '#ff5f6d');
    ctx.fillStyle = grad;
    ctx.fillRect(labelW, y, xOf(smooth) - labelW, barH);
    ctx.fillStyle = 'rgba(255, 255, 255, 0.55)';
    ctx.fillRect(Math.max(labelW, xOf(inst) - 1), y + barH - 2, 2, 2);
    if (peak > 0.001) {
      ctx.fillStyle = peak >= 1 ? '#ff5f6d' : '#f3f6fb';
      ctx.fillRect(xOf(peak) - 1, y, 2, barH);
    }
  });
  const tickY = 2 + 2 * (barH + 5);
  ctx.fillStyle = '#6d7688';
  ctx.font = `9px ${fontFamily}`;
  ctx.textBaseline = 'top';
  ctx.textAlign = 'center';
  for (const db of SCALE_TICKS) {
    const x = xOf(dbToNorm(db));
    ctx.fillRect(x, tickY - 3, 1, 3);
    ctx.fillText(String(db).replace('-', '−'), Math.min(Math.max(x, labelW + 6), w - 6), tickY);
  }
  ctx.textAlign = 'left';
}

function paintReadouts(ctx, w, t) {
  const hot = t.peakDb > -0.5;
  const peak = t.peakDb <= -59.95 ? '−∞' : t.peakDb.toFixed(1).replace('-', '−');
  const corr = (t.correlation >= 0 ? '+' : '−') + Math.abs(t.correlation).toFixed(2);
  ctx.textBaseline = 'alphabetic';
  ctx.fillStyle = '#8a93a5';
  ctx.font = `12px ${fontFamily}`;
  ctx.fillText('Peak', 0, 19);
  ctx.fillText('Correlation', 0, PEAK_ROW + 13);
  ctx.textAlign = 'right';
  ctx.font = `10px ${fontFamily}`;
  ctx.fillText('dBFS', w, 19);
  const unitW = ctx.measureText('dBFS').width + 3;
  ctx.fillStyle = hot ? '#ff5f6d' : '#e8ecf3';
  ctx.font = `700 20px ${fontFamily}`;
  ctx.fillText(peak, w - unitW, 19);
  ctx.fillStyle = '#e8ecf3';
  ctx.font = `12px ${fontFamily}`;
  ctx.fillText(corr, w, PEAK_ROW + 13);
  ctx.textAlign = 'left';
  // The correlation bar: red where the channels cancel, teal where they agree; the marker shows
  // where the correlation stands.
  const barY = PEAK_ROW + CORR_ROW + 4;
  const grad = ctx.createLinearGradient(0, 0, w, 0);
  grad.addColorStop(0, '#5a2630');
  grad.addColorStop(0.5, '#2a303c');
  grad.addColorStop(1, '#1f6f6a');
  ctx.fillStyle = grad;
  ctx.fillRect(0, barY, w, 6);
  const x = Math.round(((t.correlation + 1) / 2) * (w - 3));
  ctx.fillStyle = t.correlation < -0.2 ? '#ff5f6d' : '#e8ecf3';
  ctx.fillRect(x, barY - 3, 3, 12);
  setText(peakOut, peak);
  peakOut.classList.toggle('hot', hot);
  setText(corrOut, corr);
}

function paintPhase() {
  const t = snapshot();
  const { w, h, dpr } = sizes.get(phaseCanvas) ?? {};
  if (!w || w < 10) return;
  const ctx = phaseCtx;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, w, h);
  paintReadouts(ctx, w, t);
  const top = READOUT_H;
  const size = Math.min(w, h - top);
  if (size < 10) return;
  const cx = w / 2;
  const cy = top + (h - top) / 2;
  const r = size / 2 - 4;
  ctx.strokeStyle = '#1f2632';
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(cx - r, cy); ctx.lineTo(cx + r, cy);
  ctx.moveTo(cx, cy - r); ctx.lineTo(cx, cy + r);
  ctx.moveTo(cx - r * 0.7, cy - r * 0.7); ctx.lineTo(cx + r * 0.7, cy + r * 0.7);
  ctx.moveTo(cx + r * 0.7, cy - r * 0.7); ctx.lineTo(cx - r * 0.7, cy + r * 0.7);
  ctx.stroke();
  ctx.beginPath();
  ctx.arc(cx, cy, r, 0, Math.PI * 2);
  ctx.stroke();
  // Mid/side view: mono content stands vertical, out-of-phase content lies horizontal.
  const alpha = 0.25 + 0.75 * t.phaseSignal;
  ctx.fillStyle = `rgba(92, 184, 255, ${alpha.toFixed(3)})`;
  const p = t.phase;
  for (let m = 0; m < PHASE_POINTS; m++) {
    const l = p[2 * m];
    const rr = p[2 * m + 1];
    const x = cx + ((rr - l) * Math.SQRT1_2) * r;
    const y = cy - ((l + rr) * Math.SQRT1_2) * r;
    ctx.fillRect(x - 1.25, y - 1.25, 2.5, 2.5);
  }
}

function paintLevels() {
  paintVu(snapshot());
}

export function initMeters() {
  syncOptions(vuSelect, VU_MODES, state.vuMode);
  vuSelect.addEventListener('change', () => setVuMode(vuSelect.value));
  subscribe((changes) => {
    if (changes.has('vu')) syncOptions(vuSelect, VU_MODES, state.vuMode);
  });
  fontFamily = getComputedStyle(phaseCanvas).fontFamily || fontFamily;
  const ro = new ResizeObserver(() => {
    fit(vuCanvas);
    fit(phaseCanvas);
    requestPaint(paintLevels);
    requestPaint(paintPhase);
  });
  ro.observe(vuCanvas);
  ro.observe(phaseCanvas);
  onSnapshot(paintLevels, PAINT_FAST);
  onSnapshot(paintPhase, PAINT_SLOW);
}
