// What the page test files share: the server and browser for the file, a page per test that
// must end without errors, and the EQ the fake native side starts from.

import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { after, before } from 'node:test';
import { artifacts, launchBrowser, openPage, startServer } from './harness.mjs';

export const DEFAULT_BANDS = [
  [25, 1.5, 1.15], [50, 3.5, 1.2], [100, 2, 1.25], [200, -1.5, 1.25],
  [400, -0.5, 1.25], [1000, 2, 1.25], [3000, 2.5, 1.25], [10000, 1.5, 1.25],
].map(([frequency, gain, q]) => ({ frequency, gain, q, type: 'peaking' }));

// The messages that change what the native side keeps.
export const EDITS = new Set(['updateBands', 'setTilt', 'updateMasterFilters', 'setBypassed', 'setOutputMode',
  'setVolume', 'setVuBallistics', 'applyPreset', 'setAppSettings', 'savePreset', 'renamePreset']);

export function bandsWith(index, patch) {
  return DEFAULT_BANDS.map((b, i) => (i === index ? { ...b, ...patch } : b));
}

let server;
let browser;
// Every importing file gets its own server and browser (node runs each file in its own process).
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  await mkdir(artifacts, { recursive: true });
});
after(async () => {
  await browser?.close();
  await server?.close();
});

export async function withPage(options, fn) {
  const t = await openPage(browser, server.origin, options);
  try {
    await fn(t);
    assert.deepEqual(t.problems, [], 'page reported errors');
    assert.deepEqual(t.foreign, [], 'page loaded something outside the web root');
    assert.deepEqual(await t.sent('jsError'), [], 'page reported a script error');
  } finally {
    await t.close();
  }
}

// Screen position of band i's node; mirrors the graph's plot margins and ±13.5 dB range.
export async function nodePoint(page, band) {
  const box = await page.locator('#eq-graph').boundingBox();
  const w = box.width - 34 - 30;
  const h = box.height - 10 - 20;
  return {
    x: box.x + 34 + ((Math.log10(band.frequency) - Math.log10(20)) / 3) * w,
    y: box.y + 10 + ((13.5 - band.gain) / 27) * h,
  };
}

export async function slide(page, selector, key = 'ArrowRight') {
  await page.focus(selector);
  await page.keyboard.press(key);
}

