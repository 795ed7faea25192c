// The only module that talks to the native side. Outbound: `send` posts one message through
// window.__VORNEK_NATIVE__.send. Inbound: the native side evaluates calls of the global
// functions below; we define them here and fan each payload out to the panels that subscribed.
// Start-up handshake: main.js calls announceReady() ("pageReady") once every panel has
// subscribed, and the native side pushes nothing before that.
//
// The native side never checks what a page function does and ignores exceptions it raises, so
// every subscriber runs inside its own try/catch: one panel choking on an odd payload must not
// stop the others, and the error is reported once through "jsError" for the diagnostics line.

import { readBool, readString } from './util.js';
import { requestPaint, setErrorReporter } from './frame.js';

const native = typeof window.__VORNEK_NATIVE__ === 'object' && window.__VORNEK_NATIVE__ !== null
  ? window.__VORNEK_NATIVE__
  : null;

export const nativeInfo = Object.freeze({
  available: !!native && typeof native.send === 'function',
  version: readString(native?.version, ''),
  build: readString(native?.build, ''),
  commit: readString(native?.commit, ''),
  platform: readString(native?.platform, ''),
  supportsAirPlay: readBool(native?.supportsAirPlay, false),
  supportsDualOutput: readBool(native?.supportsDualOutput, false),
  supportsMicInput: readBool(native?.supportsMicInput, false),
  supportsVideoStream: readBool(native?.supportsVideoStream, false),
  demo: readBool(native?.demo, false),
});

export function send(type, fields = {}) {
  if (!nativeInfo.available) return;
  try {
    native.send({ type, ...fields });
  } catch {
    // The native side swallows its own failures; a throwing send must not break a handler.
  }
}

// Start-up figures for the benchmark (bench/page_cost.sh), posted only when the native side asks
// for them in its start-up script, so an ordinary run posts nothing beyond the page's messages.
export function reportTiming(event) {
  if (native?.reportTiming !== true) return;
  send('pageTiming', { event, ms: Math.round(performance.now()) });
}

// Coalesces a burst of updates (a drag, a slider) into one message per animation frame: only
// the newest builder of each key runs when the frame comes.
const pending = new Map();
function flushPending() {
  const batch = Array.from(pending.entries());
  pending.clear();
  for (const [, build] of batch) {
    const msg = build();
    if (msg) send(msg.type, msg.fields);
  }
}

export function sendPerFrame(key, build) {
  pending.set(key, build);
  requestPaint(flushPending);
}

// Sends what is pending for `key` now (end of a drag), so the last value is never lost.
export function flushKey(key) {
  const build = pending.get(key);
  if (!build) return;
  pending.delete(key);
  const msg = build();
  if (msg) send(msg.type, msg.fields);
}

const PAGE_FUNCTIONS = {
  __vornekNativeTapStatus: 'tapStatus',
  __vornekNativeVideoStatus: 'videoStatus',
  __vornekNativeMusicReply: 'musicReply',
  __vornekNativeCompanionStatus: 'companionStatus',
  __vornekNativeTelemetry: 'telemetry',
  __vornekNativeRemoteEqSync: 'remoteEqSync',
  __vornekNativeFullscreen: 'fullscreen',
  // Something the user asked for could not be done, with what to do about it.
  __vornekNativeNotice: 'notice',
  // The EQ, presets and desktop settings the native side keeps between runs.
  __vornekNativeEqState: 'eqState',
  __vornekNativePresets: 'presets',
  __vornekNativeSettingsResult: 'settingsResult',
};

const subscribers = new Map(Object.values(PAGE_FUNCTIONS).map((topic) => [topic, []]));

export function on(topic, handler) {
  const list = subscribers.get(topic);
  if (!list) throw new Error(`unknown topic ${topic}`);
  list.push(handler);
}

// Reported errors are limited so a handler failing on every telemetry tick does not flood the
// bridge with 60 messages a second.
let lastReport = '';
let lastReportAt = -Infinity;
export function reportPageError(err) {
  const message = String(err && err.stack ? err.stack : err).slice(0, 400);
  const now = performance.now();
  if (message === lastReport && now - lastReportAt < 5000) return;
  lastReport = message;
  lastReportAt = now;
  send('jsError', { message });
}
setErrorReporter(reportPageError);

// Pushes that found no subscriber: a push the page drops is a fault (it once dropped the EQ
// restored at start), so it is kept here for tests and reported to the native side.
export const lostPushes = [];
window.__vornekLostPushes = lostPushes;

function dispatch(topic, payload) {
  const handlers = subscribers.get(topic);
  if (!handlers.length) {
    if (lostPushes.length < 50) lostPushes.push(topic);
    send('pushLost', { name: topic });
    return;
  }
  for (const handler of handlers) {
    try {
      handler(payload);
    } catch (err) {
      reportPageError(err);
    }
  }
}

// Called once every panel has subscribed: the native side sends its whole state only after this,
// so nothing it pushes can arrive before a handler exists.
let announced = false;
export function announceReady() {
  if (announced) return;
  announced = true;
  send('pageReady');
}

for (const [name, topic] of Object.entries(PAGE_FUNCTIONS)) {
  Object.defineProperty(window, name, {
    value: (payload) => dispatch(topic, payload),
    writable: false,
    configurable: false,
  });
}
