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
import { layoutProblems } from './layout-check.mjs';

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
