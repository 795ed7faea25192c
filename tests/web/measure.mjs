// Prints the page's load time and the main-thread time spent per frame while telemetry arrives
// at 60 messages a second, measured in the same headless Chromium as the page tests.
//
//   node measure.mjs [seconds]      (default 10 s of telemetry per window size)

import { writeFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { artifacts, launchBrowser, openPage, startServer, tapStatus, telemetryFrame } from './harness.mjs';

const seconds = Number(process.argv[2] ?? 10);
const LOADS = 10;

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const fmt = (v) => `${v.toFixed(2)} ms`;

// Runs before the page: times every animation-frame callback, grouped by frame, and offers a
// 60 Hz telemetry source whose handler time is charged to the frame that follows it.
function instrument() {
  const raf = window.requestAnimationFrame.bind(window);
  const perFrame = new Map();
  let handlerSincePaint = 0;
  window.__frameCosts = perFrame;
  window.requestAnimationFrame = (cb) => raf((ts) => {
    const t0 = performance.now();
    cb(ts);
    const spent = performance.now() - t0 + handlerSincePaint;
    handlerSincePaint = 0;
    perFrame.set(ts, (perFrame.get(ts) ?? 0) + spent);
  });
  window.__startTelemetry = (frames, durationMs) => new Promise((resolve) => {
    // The native side evaluates a script holding the JSON text; parsing it is part of the cost.
    const texts = frames.map((f) => JSON.stringify(f));
    let i = 0;
    let handled = 0;
    let handlerTotal = 0;
    perFrame.clear();
    const started = performance.now();
    const timer = setInterval(() => {
      const t0 = performance.now();
      window.__vornekNativeTelemetry(JSON.parse(texts[i++ % texts.length]));
      const dt = performance.now() - t0;
      handlerSincePaint += dt;
      handlerTotal += dt;
      handled++;
      if (performance.now() - started >= durationMs) {
        clearInterval(timer);
        setTimeout(() => resolve({ handled, handlerTotal, elapsed: performance.now() - started }), 50);
      }
    }, 1000 / 60);
  });
}

async function measureFrames(browser, origin, viewport) {
  const t = await openPage(browser, origin, { viewport });
  await t.page.addInitScript(instrument);
  await t.page.reload();
  await t.page.waitForFunction(() => document.body.classList.contains('ready'));
  await t.push('__vornekNativeTapStatus', tapStatus());
  const cdp = await t.page.context().newCDPSession(t.page);
  await cdp.send('Performance.enable');
  const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const frames = Array.from({ length: 120 }, (_, i) => telemetryFrame(i, 0.6 + 0.4 * Math.abs(Math.sin(i / 9))));
  const before = await metric();
  const run = await t.page.evaluate(([f, ms]) => window.__startTelemetry(f, ms), [frames, seconds * 1000]);
  const afterRun = await metric();
  const costs = await t.page.evaluate(() => Array.from(window.__frameCosts.values()));
  await t.close();
  const taskMs = (afterRun.TaskDuration - before.TaskDuration) * 1000;
  return {
    viewport: `${viewport.width}x${viewport.height}`,
    messages: run.handled,
    messagesPerSecond: run.handled / (run.elapsed / 1000),
    framesPainted: costs.length,
    handlerMeanMs: run.handlerTotal / run.handled,
    frameP50Ms: percentile(costs, 50),
    frameP95Ms: percentile(costs, 95),
    frameMaxMs: Math.max(...costs),
    mainThreadPerFrameMs: taskMs / Math.max(1, costs.length),
    // CPU time rather than wall time: on a loaded machine the wall-clock figures include time
    // the renderer spent waiting for a core.
    mainThreadCpuPerFrameMs: ((afterRun.ThreadTime - before.ThreadTime) * 1000) / Math.max(1, costs.length),
    rendererCpuPerFrameMs: ((afterRun.ProcessTime - before.ProcessTime) * 1000) / Math.max(1, costs.length),
  };
}

async function measureLoad(browser, origin) {
  const samples = [];
  for (let i = 0; i < LOADS; i++) {
    const t = await openPage(browser, origin, { viewport: { width: 1440, height: 900 } });
    samples.push(await t.page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const ready = performance.getEntriesByName('vornek-ready')[0];
      const fcp = performance.getEntriesByName('first-contentful-paint')[0];
      return { ready: ready.startTime, load: nav.loadEventEnd, fcp: fcp ? fcp.startTime : NaN };
    }));
    await t.close();
  }
  const pick = (k) => samples.map((s) => s[k]);
  return {
    loads: LOADS,
    readyMedianMs: percentile(pick('ready'), 50),
    readyP95Ms: percentile(pick('ready'), 95),
    loadEventMedianMs: percentile(pick('load'), 50),
    firstPaintMedianMs: percentile(pick('fcp'), 50),
  };
}

const server = await startServer();
const browser = await launchBrowser();
try {
  const load = await measureLoad(browser, server.origin);
  const frames = [];
  for (const viewport of [{ width: 1440, height: 900 }, { width: 640, height: 520 }]) {
    frames.push(await measureFrames(browser, server.origin, viewport));
  }
  console.log(`page load (${load.loads} fresh loads, local server): ready ${fmt(load.readyMedianMs)} median, ${fmt(load.readyP95Ms)} p95; `
    + `load event ${fmt(load.loadEventMedianMs)}; first paint ${fmt(load.firstPaintMedianMs)}`);
  for (const f of frames) {
    console.log(`telemetry ${f.viewport}: ${f.messages} messages at ${f.messagesPerSecond.toFixed(1)}/s, ${f.framesPainted} frames painted; `
      + `script per frame (handlers + drawing) p50 ${fmt(f.frameP50Ms)}, p95 ${fmt(f.frameP95Ms)}, max ${fmt(f.frameMaxMs)}; `
      + `handler ${fmt(f.handlerMeanMs)} per message; all main-thread tasks ${fmt(f.mainThreadPerFrameMs)} wall, `
      + `${fmt(f.mainThreadCpuPerFrameMs)} CPU per frame; renderer process CPU ${fmt(f.rendererCpuPerFrameMs)} per frame`);
  }
  await mkdir(artifacts, { recursive: true });
  await writeFile(path.join(artifacts, 'measure.json'), JSON.stringify({ load, frames }, null, 2));
} finally {
  await browser.close();
  await server.close();
}
