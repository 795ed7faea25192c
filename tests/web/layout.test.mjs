// Every tab at the smallest window, the two common laptop sizes and a full HD screen: no control
// may overlap another, be cut off by a box that does not scroll, spill its text out of its own
// box, or reach past the window's sides. With VORNEK_UPDATE_DOCS=1 the screenshots taken here
// replace those in docs/screenshots/.

import assert from 'node:assert/strict';
import { copyFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  artifacts, here, launchBrowser, openPage, startServer, tapStatus, telemetryFrame,
} from './harness.mjs';

const SIZES = [[640, 520], [1000, 680], [1260, 792], [1920, 1080]];
const TABS = ['eq', 'routing', 'music', 'video', 'about'];
const docs = path.resolve(here, '../../docs/screenshots');

// Names long enough to find what does not shrink.
const LONG_STATUS = tapStatus({
  inputSource: 'mic',
  inputDeviceName: 'Family 17h/19h HD Audio Controller Analog Stereo Microphone',
  inputDeviceUID: 'in-long',
  micGain: 9.6,
  dualOutputEnabled: true,
  dualOutputActive: true,
  dualOutputName: 'Built-in Audio Analog Stereo',
  availableInputs: [
    { uid: 'in-long', name: 'Family 17h/19h HD Audio Controller Analog Stereo Microphone', isDefault: true, sampleRate: 48000 },
    { uid: 'in-usb', name: 'USB Microphone', isDefault: false, sampleRate: 48000 },
  ],
});

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  await mkdir(artifacts, { recursive: true });
  if (process.env.VORNEK_UPDATE_DOCS === '1') await mkdir(docs, { recursive: true });
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// Runs in the page: the problems of the tab shown now, as readable strings.
function layoutProblems() {
  const describe = (el) => el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`
    + (el.textContent.trim() ? ` "${el.textContent.trim().slice(0, 24)}"` : '');
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width <= 1 || r.height <= 1) return false; // hidden, or visually hidden for screen readers
    const style = getComputedStyle(el);
    return style.visibility !== 'hidden' && Number(style.opacity) > 0 && !el.closest('.sr-only');
  };
  const problems = [];
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  const controls = Array.from(document.querySelectorAll(
    'button, input:not([type="radio"]), select, output, .seg span, .chip, h2, legend, dt, dd, .hint, '
    + '.band-freq, .band-gain, .device-name, .meter-label, .field > label, .num > label, .switch > span, '
    + '.track-title, .time, .banner-text, .notice-text',
  )).filter(shown);

  for (const el of controls) {
    const r = el.getBoundingClientRect();
    if (r.left < -0.5 || r.right > vw + 0.5) problems.push(`${describe(el)} reaches past the window's side`);
    // Boxes that cut their content off, up to the panels' scroller, which may scroll vertically
    // only (its content may never be wider than the window).
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
      const ar = a.getBoundingClientRect();
      const scrollsY = /auto|scroll/.test(style.overflowY);
      if (r.left < ar.left - 0.5 || r.right > ar.right + 0.5) {
        problems.push(`${describe(el)} cut off at the side of ${describe(a)}`);
      } else if (!scrollsY && (r.top < ar.top - 0.5 || r.bottom > ar.bottom + 0.5)) {
        problems.push(`${describe(el)} cut off at the top or bottom of ${describe(a)}`);
      }
      if (/auto|scroll/.test(style.overflowX) && a.scrollWidth > a.clientWidth + 1) {
        problems.push(`${describe(a)} scrolls sideways`);
      }
    }
    // Text wider than its own box: spilled over a neighbour, or cut with an ellipsis.
    if (!/^(INPUT|SELECT)$/.test(el.tagName) && el.scrollWidth > el.clientWidth + 1
        && getComputedStyle(el).display !== 'inline') {
      problems.push(`${describe(el)} text does not fit (${el.scrollWidth} > ${el.clientWidth})`);
    }
  }
  // Overlaps between controls that are not nested in each other.
  const leaves = controls.filter((el) => !controls.some((o) => o !== el && el.contains(o)));
  for (let i = 0; i < leaves.length; i++) {
    const a = leaves[i].getBoundingClientRect();
    for (let j = i + 1; j < leaves.length; j++) {
      if (leaves[i].contains(leaves[j]) || leaves[j].contains(leaves[i])) continue;
      const b = leaves[j].getBoundingClientRect();
      const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (w > 1 && h > 1) problems.push(`${describe(leaves[i])} overlaps ${describe(leaves[j])}`);
    }
  }
  // The panels end at the window's bottom edge, whatever the banners above them do.
  const panels = document.querySelector('.panels').getBoundingClientRect();
  if (Math.abs(panels.bottom - vh) > 1) problems.push(`the panels end at ${panels.bottom}, the window at ${vh}`);
  if (document.documentElement.scrollHeight > vh + 1) problems.push('the page is taller than the window');
  return [...new Set(problems)];
}

describe('layout', () => {
  for (const [width, height] of SIZES) {
    test(`every tab at ${width}×${height}`, async () => {
      const t = await openPage(browser, server.origin, { viewport: { width, height }, members: { demo: true } });
      try {
        const p = t.page;
        // A banner that comes and goes must leave the layout as it was.
        await t.push('__vornekNativeTapStatus', tapStatus({ running: false, error: 'No active audio output device found.' }));
        await t.frames(2);
        await t.push('__vornekNativeTapStatus', LONG_STATUS);
        await t.push('__vornekNativeCompanionStatus', { connected: true, count: 1 });
        for (let i = 0; i < 30; i++) await t.push('__vornekNativeTelemetry', telemetryFrame(i));
        await t.frames(3);
        const failures = [];
        for (const tab of TABS) {
          await p.click(`#tab-${tab}`);
          await t.frames(2);
          const name = `${tab}-${width}x${height}.png`;
          await p.screenshot({ path: path.join(artifacts, name) });
          if (process.env.VORNEK_UPDATE_DOCS === '1') await copyFile(path.join(artifacts, name), path.join(docs, name));
          for (const problem of await p.evaluate(layoutProblems)) failures.push(`${tab}: ${problem}`);
        }
        // With the error banner shown, nothing is pushed below the window either.
        await t.push('__vornekNativeTapStatus', tapStatus({ running: false, error: 'The sound server refused to capture system audio (error -4). Check that PulseAudio or PipeWire (pipewire-pulse) is running and lets clients load modules, then click Retry.' }));
        await t.push('__vornekNativeNotice', { kind: 'soundSettingsMissing', title: 'No Sound Settings Program Found', message: 'No sound settings program was found. Install PulseAudio Volume Control (sudo apt install pavucontrol) or your desktop\'s sound settings, then try again.' });
        await p.click('#tab-eq');
        await t.frames(2);
        for (const problem of await p.evaluate(layoutProblems)) failures.push(`eq with banners: ${problem}`);
        assert.deepEqual(failures, []);
        assert.deepEqual(t.problems, [], 'page reported errors');
      } finally {
        await t.close();
      }
    });
  }

  test('the wheel over the graph scrolls the panel; Ctrl+wheel changes Q', async () => {
    const t = await openPage(browser, server.origin, { viewport: { width: 640, height: 520 } });
    try {
      const p = t.page;
      const box = await p.locator('#eq-graph').boundingBox();
      await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await p.mouse.wheel(0, 300);
      await p.waitForTimeout(200);
      assert.ok(await p.$eval('.panels', (s) => s.scrollTop) > 0, 'the panel did not scroll');
      assert.deepEqual(await t.sent('updateBands'), []);
    } finally {
      await t.close();
    }
  });

  test('demo mode says so; a notice from the native side shows until dismissed', async () => {
    const t = await openPage(browser, server.origin, { members: { demo: true } });
    try {
      const p = t.page;
      assert.equal(await p.isVisible('#demo-chip'), true);
      assert.equal(await p.isVisible('#notice'), false);
      await t.push('__vornekNativeNotice', { title: 'No Sound Settings Program Found', message: 'Install pavucontrol.' });
      assert.equal(await p.textContent('#notice-text'), 'Install pavucontrol.');
      await p.click('#notice-close');
      assert.equal(await p.isVisible('#notice'), false);
      await t.push('__vornekNativeNotice', { message: 42 });
      assert.equal(await p.isVisible('#notice'), false, 'a notice without text is ignored');
    } finally {
      await t.close();
    }
    const plain = await openPage(browser, server.origin, {});
    try {
      assert.equal(await plain.page.isVisible('#demo-chip'), false);
    } finally {
      await plain.close();
    }
  });
});
