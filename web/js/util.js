// Small helpers shared by the panels. Payloads from the native side are read through the
// `read*` functions so a missing or mistyped member degrades to a default instead of throwing.

export function readNumber(value, fallback = 0) {
  if (typeof value === 'number' && Number.isFinite(value)) return value;
  if (typeof value === 'boolean') return value ? 1 : 0;
  return fallback;
}

export function readString(value, fallback = '') {
  return typeof value === 'string' ? value : fallback;
}

export function readBool(value, fallback = false) {
  if (typeof value === 'boolean') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return value !== 0;
  return fallback;
}

export function readArray(value) {
  return Array.isArray(value) ? value : [];
}

export function readObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
}

export function clamp(v, lo, hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

export function $(selector, root = document) {
  return root.querySelector(selector);
}

export function $$(selector, root = document) {
  return Array.from(root.querySelectorAll(selector));
}

// Creates an element; `props` are assigned as properties except `class`, `text`, `attrs`, `on`.
export function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key === 'attrs') for (const [a, v] of Object.entries(value)) node.setAttribute(a, v);
    else if (key === 'on') for (const [ev, fn] of Object.entries(value)) node.addEventListener(ev, fn);
    else node[key] = value;
  }
  for (const child of [].concat(children)) {
    if (child != null) node.append(child);
  }
  return node;
}

// Writes text only when it changed: the meters update readouts 60 times a second and an
// unchanged textContent assignment still invalidates layout in some engines.
export function setText(node, text) {
  if (node && node.textContent !== text) node.textContent = text;
}

export function formatHz(f) {
  if (f >= 1000) {
    const k = f / 1000;
    return `${k >= 10 ? k.toFixed(1).replace(/\.0$/, '') : k.toFixed(2).replace(/0$/, '').replace(/\.$/, '')} kHz`;
  }
  return `${Math.round(f)} Hz`;
}

export function formatDb(db, digits = 1) {
  const v = Number(db.toFixed(digits));
  return `${v > 0 ? '+' : v < 0 ? '−' : ''}${Math.abs(v).toFixed(digits)} dB`;
}

export function formatTime(seconds) {
  const s = Math.max(0, Math.floor(readNumber(seconds, 0)));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`;
}

// Keeps a <select>'s options in step with a list without rebuilding it when nothing changed,
// so keyboard focus and an open menu survive the frequent status pushes.
export function syncOptions(select, options, selectedValue) {
  const signature = JSON.stringify(options.map((o) => [o.value, o.label]));
  if (select.dataset.signature !== signature) {
    select.replaceChildren(...options.map((o) => el('option', { value: o.value, text: o.label })));
    select.dataset.signature = signature;
  }
  if (selectedValue !== undefined && select.value !== selectedValue) select.value = selectedValue;
}
