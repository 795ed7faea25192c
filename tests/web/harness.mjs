// Shared set-up for the page tests and the measurements: a static server for web/, headless
// Chromium, and a fake native side injected before the page's own scripts run.

import { existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const webRoot = path.resolve(here, '../../web');
export const artifacts = path.join(here, 'artifacts');

// Debian installs Chromium as /usr/bin/chromium, Ubuntu as chromium-browser or a snap.
function chromiumPath() {
  const candidates = ['/usr/bin/chromium', '/usr/bin/chromium-browser', '/snap/bin/chromium'];
  return candidates.find((p) => existsSync(p)) ?? candidates[0];
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'application/javascript; charset=utf-8',
  '.mjs': 'application/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
};

// Serves web/ the way the application's scheme handler does: no-cache, 404 outside the root.
export async function startServer() {
  const server = createServer(async (req, res) => {
    let rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (rel === '/' || rel === '') rel = '/index.html';
    const file = path.resolve(webRoot, `.${rel}`);
    if (file !== webRoot && !file.startsWith(webRoot + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      if (!(await stat(file)).isFile()) throw new Error('not a file');
      const body = await readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[path.extname(file).toLowerCase()] ?? 'application/octet-stream',
        'Content-Length': body.length,
        'Cache-Control': 'no-cache',
      }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

export async function launchBrowser() {
  // Playwright gives every launch a fresh temporary profile; a user-data-dir argument is
  // reserved for persistent contexts, so the profile dir is owned by it, not passed here.
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? chromiumPath(),
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return browser;
}

// Runs in the page before any of its scripts: the members the application's start-up script
// defines, with a send that records instead of posting. Like the program, it keeps the EQ the
// page last sent (in sessionStorage, so it outlives a reload as the program outlives the web
// process) and answers "pageReady" with it and the preset list, unless `holdState` is set.
function fakeNative(options) {
  window.__sent = [];
  const KEY = '__fakeNativeEq';
  const load = () => {
    try {
      return JSON.parse(sessionStorage.getItem(KEY)) ?? options.state;
    } catch {
      return options.state;
    }
  };
  const keep = (msg) => {
    const s = { ...load() };
    if (msg.type === 'updateBands') s.bands = msg.bands;
    else if (msg.type === 'setTilt') s.tiltDb = msg.tiltDb;
    else if (msg.type === 'setVolume') s.volume = msg.volume;
    else if (msg.type === 'setBypassed') s.bypassed = msg.bypassed;
    else if (msg.type === 'setOutputMode') s.mono = msg.mode === 'mono';
    else if (msg.type === 'updateMasterFilters') s.masterFilters = msg.filters;
    else return;
    if (msg.type !== 'setVolume' && msg.type !== 'setBypassed' && msg.type !== 'setOutputMode') {
      s.presetId = null;
    }
    sessionStorage.setItem(KEY, JSON.stringify(s));
  };
  const answerReady = () => {
    if (options.holdState) return;
    setTimeout(() => {
      window.__vornekNativeEqState(load());
      window.__vornekNativePresets(options.presets);
    }, 0);
  };
  window.__VORNEK_NATIVE__ = {
    version: '1.2.6',
    build: '47',
    commit: 'abc123def4567890',
    platform: 'linux-test',
    supportsAirPlay: true,
    supportsDualOutput: true,
    supportsMicInput: true,
    supportsVideoStream: true,
    ...options.members,
    send(msg) {
      window.__sent.push(JSON.parse(JSON.stringify(msg)));
      keep(msg);
      if (msg.type === 'pageReady') answerReady();
    },
  };
}

// What the program holds at a first start: the default EQ and the built-in presets.
export const NATIVE_STATE = Object.freeze({
  bands: [
    [25, 1.5, 1.15], [50, 3.5, 1.2], [100, 2, 1.25], [200, -1.5, 1.25],
    [400, -0.5, 1.25], [1000, 2, 1.25], [3000, 2.5, 1.25], [10000, 1.5, 1.25],
  ].map(([frequency, gain, q]) => ({ frequency, gain, q, type: 'peaking' })),
  tiltDb: -0.5,
  masterFilters: { hpfEnabled: false, hpfFreq: 40, lpfEnabled: false, lpfFreq: 14000, slopeDb: 12 },
  bypassed: false,
  mono: false,
  volume: 0.72,
  presetId: 'vornek',
});
export const NATIVE_PRESETS = Object.freeze({
  presets: [
    ['vornek', 'Vornek signature'], ['flat', 'Flat'], ['bass', 'Bass boost'], ['loudness', 'Loudness'],
    ['vocal', 'Vocal presence'], ['treble', 'Treble lift'], ['speech', 'Speech clarity'], ['night', 'Late night'],
  ].map(([id, name]) => ({ id, name, builtIn: true })),
  devicePresets: {},
  keepRunningInBackground: false,
  startAtLogin: false,
});

export async function openPage(browser, origin, {
  viewport = { width: 1280, height: 800 }, members = {}, state = NATIVE_STATE,
  presets = NATIVE_PRESETS, holdState = false, waitReady = !holdState,
} = {}) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  context.setDefaultTimeout(5000);
  const page = await context.newPage();
  const problems = [];
  const foreign = [];
  page.on('pageerror', (err) => problems.push(`pageerror: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  page.on('request', (req) => {
    if (!req.url().startsWith(origin) && !req.url().startsWith('data:')) foreign.push(req.url());
  });
  await page.addInitScript(fakeNative, { members, state, presets, holdState });
  await page.goto(`${origin}/index.html`);
  if (waitReady) await page.waitForFunction(() => document.body.classList.contains('ready'));
  return {
    page,
    problems,
    foreign,
    close: () => context.close(),
    sent: (type) => page.evaluate((t) => window.__sent.filter((m) => !t || m.type === t), type),
    clearSent: () => page.evaluate(() => { window.__sent.length = 0; }),
    push: (name, payload) => page.evaluate(([n, p]) => window[n](p), [name, payload]),
    frames: (n = 2) => page.evaluate((count) => new Promise((resolve) => {
      const step = (left) => (left ? requestAnimationFrame(() => step(left - 1)) : resolve());
      step(count);
    }), n),
  };
}

// Plausible payloads for screenshots and render tests.
export function tapStatus(overrides = {}) {
  return {
    running: true,
    inputSource: 'system',
    inputDeviceName: 'USB Microphone',
    inputDeviceUID: 'in-usb',
    micMonitor: false,
    micGain: 2.8,
    outputDeviceName: 'Studio Monitors',
    outputDeviceUID: 'out-studio',
    isAirPlay: false,
    engineMode: 'split-bridge',
    sampleRate: 48000,
    dualOutputEnabled: false,
    dualOutputActive: false,
    dualOutputName: '',
    dualSyncMs: 0,
    dualLocalVolume: 1,
    autoLatencyMs: 0,
    availableOutputs: [
      { uid: 'out-studio', name: 'Studio Monitors', isAirPlay: false, isDefault: true, sampleRate: 48000 },
      { uid: 'out-hdmi', name: 'HDMI Living Room', isAirPlay: false, isDefault: false, sampleRate: 44100 },
      { uid: 'out-air', name: 'Kitchen Speaker', isAirPlay: true, isDefault: false, sampleRate: 44100 },
    ],
    availableInputs: [
      { uid: 'in-builtin', name: 'Built-in Microphone', isDefault: true, sampleRate: 48000 },
      { uid: 'in-usb', name: 'USB Microphone', isDefault: false, sampleRate: 48000 },
    ],
    ...overrides,
  };
}

// A music-like spectrum: pink-ish slope with a little movement per frame.
export function telemetryFrame(i, level = 0.8) {
  const s = Array.from({ length: 160 }, (_, b) => {
    const base = 0.78 - (b / 160) * 0.42 + 0.08 * Math.sin(b / 7 + i / 5) + 0.05 * Math.sin(b / 2.3 + i);
    return Math.max(0, Math.min(1, base * level));
  });
  const p = [];
  for (let m = 0; m < 64; m++) {
    const l = 0.55 * Math.sin(m / 3 + i / 4) * level;
    p.push(l, l * 0.8 + 0.15 * Math.cos(m + i) * level);
  }
  const v = 0.55 + 0.35 * level + 0.05 * Math.sin(i / 3);
  return { h: [v, v - 0.03, v - 0.05, v - 0.07, v + 0.06, v + 0.04, -2.4 - 6 * (1 - level), 0.82, level], s, p };
}

