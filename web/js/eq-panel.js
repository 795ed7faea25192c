// Numeric editing of the EQ: one card per band, presets, tilt and the master filters.

import { FILTER_TYPES, GAIN_TYPES } from './eqmath.js';
import {
  applyPreset, endLiveEdit, limits, presetChoices, presetLabel, selectBand, setMasterFilters,
  setTilt, state, subscribe, updateBand,
} from './eq-state.js';
import { BAND_COLORS, TYPE_LABELS } from './eq-graph.js';
import { $, $$, el, formatDb, formatHz, setText, syncOptions } from './util.js';

const strip = $('#band-strip');
const cards = [];

function numberField(label, id, attrs, onCommit) {
  const input = el('input', { type: 'number', id, attrs: { inputmode: 'decimal', ...attrs } });
  input.addEventListener('change', () => {
    const v = input.valueAsNumber;
    if (Number.isFinite(v)) onCommit(v);
    else render(new Set(['bands']));
  });
  return el('div', { class: 'num' }, [el('label', { htmlFor: id, text: label }), input]);
}

function buildCard(i) {
  const n = i + 1;
  const header = el('button', {
    type: 'button',
    class: 'band-head',
    attrs: { 'aria-label': `Select band ${n}`, 'aria-pressed': 'false' },
    on: { click: () => selectBand(i) },
  }, [el('span', { class: 'band-num', text: String(n) }), el('span', { class: 'band-sum' }, [
    el('span', { class: 'band-freq' }), el('span', { class: 'band-gain' }),
  ])]);
  const type = el('select', { id: `band-${n}-type`, on: { change: (e) => updateBand(i, { type: e.target.value }) } },
    FILTER_TYPES.map((t) => el('option', { value: t, text: TYPE_LABELS[t] })));
  const card = el('div', { class: 'band-card', attrs: { role: 'group', 'aria-label': `Band ${n}` } }, [
    header,
    el('div', { class: 'num' }, [el('label', { htmlFor: type.id, text: 'Type' }), type]),
    numberField('Freq', `band-${n}-freq`, { min: limits.frequency[0], max: limits.frequency[1], step: 1, 'aria-label': `Band ${n} frequency in hertz` },
      (v) => updateBand(i, { frequency: v })),
    numberField('Gain', `band-${n}-gain`, { min: limits.gain[0], max: limits.gain[1], step: 0.1, 'aria-label': `Band ${n} gain in decibels` },
      (v) => updateBand(i, { gain: v })),
    numberField('Q', `band-${n}-q`, { min: limits.q[0], max: limits.q[1], step: 0.01, 'aria-label': `Band ${n} Q` },
      (v) => updateBand(i, { q: v })),
  ]);
  card.style.setProperty('--band-color', BAND_COLORS[i]);
  card.addEventListener('focusin', () => selectBand(i));
  return { card, header, type, sum: header.querySelector('.band-sum'),
    freqText: header.querySelector('.band-freq'), gainText: header.querySelector('.band-gain'),
    freq: card.querySelector(`#band-${n}-freq`), gain: card.querySelector(`#band-${n}-gain`),
    q: card.querySelector(`#band-${n}-q`) };
}

// Leaves the field being edited alone: a push arriving while the user types must not replace
// the half-typed number.
function setValue(input, value) {
  if (document.activeElement === input) return;
  const text = String(value);
  if (input.value !== text) input.value = text;
}

const tilt = $('#tilt');
const tiltOut = $('#tilt-out');
const preset = $('#preset');
const hpfOn = $('#hpf-on');
const hpfFreq = $('#hpf-freq');
const hpfOut = $('#hpf-out');
const lpfOn = $('#lpf-on');
const lpfFreq = $('#lpf-freq');
const lpfOut = $('#lpf-out');
const slopeRadios = $$('input[name="slope"]');

function setRange(input, [lo, hi]) {
  input.min = String(lo);
  input.max = String(hi);
}

function render(changes) {
  if (changes.has('limits')) {
    for (const c of cards) {
      setRange(c.freq, limits.frequency);
      setRange(c.gain, limits.gain);
      setRange(c.q, limits.q);
    }
    setRange(tilt, limits.tiltDb);
    setRange(hpfFreq, limits.hpfFreq);
    setRange(lpfFreq, limits.lpfFreq);
  }
  if (changes.has('bands') || changes.has('selection')) {
    state.bands.forEach((band, i) => {
      const c = cards[i];
      if (!c) return;
      setValue(c.freq, band.frequency);
      setValue(c.gain, band.gain.toFixed(1));
      setValue(c.q, band.q.toFixed(2));
      if (c.type.value !== band.type) c.type.value = band.type;
      c.gain.disabled = !GAIN_TYPES.has(band.type);
      setText(c.freqText, formatHz(band.frequency));
      setText(c.gainText, GAIN_TYPES.has(band.type) ? formatDb(band.gain) : TYPE_LABELS[band.type]);
      const selected = i === state.selectedBand;
      c.card.classList.toggle('selected', selected);
      c.header.setAttribute('aria-pressed', String(selected));
    });
  }
  if (changes.has('tilt')) {
    setValue(tilt, state.tiltDb);
    setText(tiltOut, formatDb(state.tiltDb));
  }
  if (changes.has('preset')) {
    // A curve edited by hand, or a preset a TV named that we do not know, gets its own entry.
    const choices = presetChoices();
    const options = choices.map((p) => ({ value: p.id, label: p.name }));
    if (!choices.some((p) => p.id === state.presetId)) {
      options.push({ value: state.presetId ?? '', label: presetLabel() });
    }
    syncOptions(preset, options, state.presetId ?? '');
  }
  if (changes.has('master')) {
    const m = state.masterFilters;
    hpfOn.checked = m.hpfEnabled;
    lpfOn.checked = m.lpfEnabled;
    setValue(hpfFreq, m.hpfFreq);
    setValue(lpfFreq, m.lpfFreq);
    setText(hpfOut, formatHz(m.hpfFreq));
    setText(lpfOut, formatHz(m.lpfFreq));
    hpfFreq.closest('fieldset').classList.toggle('off', !m.hpfEnabled);
    lpfFreq.closest('fieldset').classList.toggle('off', !m.lpfEnabled);
    for (const r of slopeRadios) r.checked = Number(r.value) === m.slopeDb;
  }
}

export function initEqPanel() {
  for (let i = 0; i < state.bands.length; i++) {
    const c = buildCard(i);
    cards.push(c);
    strip.append(c.card);
  }
  preset.addEventListener('change', () => applyPreset(preset.value));
  tilt.addEventListener('input', () => setTilt(tilt.valueAsNumber, { live: true }));
  tilt.addEventListener('change', endLiveEdit);
  hpfOn.addEventListener('change', () => setMasterFilters({ hpfEnabled: hpfOn.checked }));
  lpfOn.addEventListener('change', () => setMasterFilters({ lpfEnabled: lpfOn.checked }));
  hpfFreq.addEventListener('input', () => setMasterFilters({ hpfFreq: hpfFreq.valueAsNumber }, { live: true }));
  lpfFreq.addEventListener('input', () => setMasterFilters({ lpfFreq: lpfFreq.valueAsNumber }, { live: true }));
  hpfFreq.addEventListener('change', endLiveEdit);
  lpfFreq.addEventListener('change', endLiveEdit);
  for (const r of slopeRadios) {
    r.addEventListener('change', () => r.checked && setMasterFilters({ slopeDb: Number(r.value) }));
  }
  subscribe(render);
  render(new Set(['limits', 'bands', 'tilt', 'preset', 'master']));
}
