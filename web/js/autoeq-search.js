// Finding the headphones in AutoEQ's results from the import area: the native side downloads the
// results index (or reads the copy kept from an earlier search when offline) and answers each
// search with the matching results, names as the index gives them, with who measured them and
// the target folder. Choosing one imports its text as "Import pasted text" would, saved as a
// preset when a name is typed above. Messages (offline, nothing found) go to the card's status.

import { on, send } from './bridge.js';
import { $, readObject, readString } from './util.js';

const query = $('#autoeq-query');
const searchBtn = $('#autoeq-search');
const list = $('#autoeq-results');
const nameInput = $('#preset-name');

// Each keystroke would be a search: wait until typing pauses.
const TYPING_PAUSE_MS = 350;
let pending = 0;

function search() {
  clearTimeout(pending);
  const text = query.value.trim();
  if (!text) {
    list.replaceChildren();
    return;
  }
  send('searchAutoEq', { query: text });
}

function showResults(payload) {
  const r = readObject(payload);
  if (!r || r.op !== 'searchAutoEq') return;
  // An answer to an older query that typing has since replaced is dropped.
  if (readString(r.query, '') !== query.value.trim()) return;
  const results = Array.isArray(r.results) ? r.results : [];
  const items = [];
  for (const entry of results) {
    const e = readObject(entry);
    const path = e && readString(e.path, '');
    if (!path) continue;
    const name = readString(e.name, '');
    const from = [readString(e.source, ''), readString(e.target, '')].filter(Boolean).join(' · ');
    const button = document.createElement('button');
    button.type = 'button';
    const title = document.createElement('span');
    title.textContent = name;
    const detail = document.createElement('span');
    detail.className = 'autoeq-from';
    detail.textContent = from;
    button.append(title, detail);
    button.setAttribute('aria-label', from ? `Import ${name}, ${from}` : `Import ${name}`);
    button.addEventListener('click', () => {
      const typed = nameInput.value.trim();
      send('importAutoEq', typed ? { path, name: typed } : { path });
    });
    const item = document.createElement('li');
    item.append(button);
    items.push(item);
  }
  list.replaceChildren(...items);
}

export function initAutoEqSearch() {
  searchBtn.addEventListener('click', search);
  query.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') search();
  });
  query.addEventListener('input', () => {
    clearTimeout(pending);
    if (!query.value.trim()) list.replaceChildren();
    else pending = setTimeout(search, TYPING_PAUSE_MS);
  });
  on('settingsResult', showResults);
}
