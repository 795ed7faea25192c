// The EQ response the user sees must be the one the processor renders, so the sections are
// designed here with the same cookbook formulas, frequency clamp and Q floor as the native
// processor, then evaluated on the unit circle.

export const FILTER_TYPES = ['peaking', 'lowshelf', 'highshelf', 'notch', 'highpass', 'lowpass'];
export const GAIN_TYPES = new Set(['peaking', 'lowshelf', 'highshelf']);

const TILT_PIVOT_HZ = 650;

function clampFreq(f, fs) {
  return Math.max(Math.min(f, 0.45 * fs), 10);
}

// Raw (un-normalised) cookbook section; returns [b0, b1, b2, a1, a2] divided by a0.
function section(type, f, fs, alphaOf, A) {
  const w0 = (2 * Math.PI * clampFreq(f, fs)) / fs;
  const c = Math.cos(w0);
  const s = Math.sin(w0);
  const alpha = alphaOf(s);
  let b0, b1, b2, a0, a1, a2;
  switch (type) {
    case 'peaking':
      b0 = 1 + alpha * A; b1 = -2 * c; b2 = 1 - alpha * A;
      a0 = 1 + alpha / A; a1 = -2 * c; a2 = 1 - alpha / A;
      break;
    case 'lowshelf': {
      const S = 2 * Math.sqrt(A) * alpha;
      b0 = A * ((A + 1) - (A - 1) * c + S);
      b1 = 2 * A * ((A - 1) - (A + 1) * c);
      b2 = A * ((A + 1) - (A - 1) * c - S);
      a0 = (A + 1) + (A - 1) * c + S;
      a1 = -2 * ((A - 1) + (A + 1) * c);
      a2 = (A + 1) + (A - 1) * c - S;
      break;
    }
    case 'highshelf': {
      const S = 2 * Math.sqrt(A) * alpha;
      b0 = A * ((A + 1) + (A - 1) * c + S);
      b1 = -2 * A * ((A - 1) + (A + 1) * c);
      b2 = A * ((A + 1) + (A - 1) * c - S);
      a0 = (A + 1) - (A - 1) * c + S;
      a1 = 2 * ((A - 1) - (A + 1) * c);
      a2 = (A + 1) - (A - 1) * c - S;
      break;
    }
    case 'notch':
      b0 = 1; b1 = -2 * c; b2 = 1;
      a0 = 1 + alpha; a1 = -2 * c; a2 = 1 - alpha;
      break;
    case 'highpass':
      b0 = (1 + c) / 2; b1 = -(1 + c); b2 = (1 + c) / 2;
      a0 = 1 + alpha; a1 = -2 * c; a2 = 1 - alpha;
      break;
    case 'lowpass':
      b0 = (1 - c) / 2; b1 = 1 - c; b2 = (1 - c) / 2;
      a0 = 1 + alpha; a1 = -2 * c; a2 = 1 - alpha;
      break;
    default:
      return null;
  }
  return [b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0];
}

// One EQ band, or null when the processor would use an identity section.
export function designBand(band, fs) {
  const type = FILTER_TYPES.includes(band.type) ? band.type : 'peaking';
  if (GAIN_TYPES.has(type) && Math.abs(band.gain) < 0.001) return null;
  const qe = type === 'notch' ? Math.max(2.2 * band.q, 1.5) : band.q;
  const A = Math.pow(10, band.gain / 40);
  return section(type, band.frequency, fs, (s) => s / (2 * Math.max(qe, 0.25)), A);
}

export function designTilt(tiltDb, fs) {
  const tilt = Math.max(-6, Math.min(6, tiltDb));
  if (Math.abs(tilt) < 0.001) return [];
  const alphaOf = (s) => s / 0.84;
  return [
    section('lowshelf', TILT_PIVOT_HZ, fs, alphaOf, Math.pow(10, -tilt / 40)),
    section('highshelf', TILT_PIVOT_HZ, fs, alphaOf, Math.pow(10, tilt / 40)),
  ];
}

export function designMaster(filters, fs) {
  const out = [];
  const stages = filters.slopeDb === 24 ? 2 : 1;
  const alphaOf = (s) => s / 1.4142;
  if (filters.hpfEnabled) {
    const hp = section('highpass', filters.hpfFreq, fs, alphaOf, 1);
    for (let i = 0; i < stages; i++) out.push(hp);
  }
  if (filters.lpfEnabled) {
    const lp = section('lowpass', filters.lpfFreq, fs, alphaOf, 1);
    for (let i = 0; i < stages; i++) out.push(lp);
  }
  return out;
}

// All active sections of the cascade for an EQ state ({bands, tiltDb, masterFilters}).
export function designCascade(state, fs) {
  const sections = [];
  for (const band of state.bands.slice(0, 8)) {
    const s = designBand(band, fs);
    if (s) sections.push(s);
  }
  sections.push(...designTilt(state.tiltDb, fs), ...designMaster(state.masterFilters, fs));
  return sections;
}

// Magnitude in dB of a cascade at frequency f.
export function magnitudeDb(sections, f, fs) {
  const w = (2 * Math.PI * f) / fs;
  const cw = Math.cos(w), sw = Math.sin(w), c2w = Math.cos(2 * w), s2w = Math.sin(2 * w);
  let db = 0;
  for (const [b0, b1, b2, a1, a2] of sections) {
    const nr = b0 + b1 * cw + b2 * c2w;
    const ni = -(b1 * sw + b2 * s2w);
    const dr = 1 + a1 * cw + a2 * c2w;
    const di = -(a1 * sw + a2 * s2w);
    db += 10 * Math.log10((nr * nr + ni * ni) / (dr * dr + di * di) + 1e-30);
  }
  return db;
}

// Response of one band alone, for the band's own shaded curve.
export function bandMagnitudeDb(band, f, fs) {
  const s = designBand(band, fs);
  return s ? magnitudeDb([s], f, fs) : 0;
}
