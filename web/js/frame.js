// One requestAnimationFrame loop for the whole page. Pushes may arrive far faster than the
// display refreshes (telemetry alone is 60 a second, drags many more); callers only mark what
// needs drawing, and each marked painter runs at most once per displayed frame.

const painters = new Set();
let scheduled = 0;

function run(now) {
  scheduled = 0;
  const batch = Array.from(painters);
  painters.clear();
  for (const paint of batch) {
    try {
      paint(now);
    } catch (err) {
      reportError(err);
    }
  }
}

export function requestPaint(paint) {
  painters.add(paint);
  if (!scheduled) scheduled = requestAnimationFrame(run);
}

let reporter = null;
export function setErrorReporter(fn) {
  reporter = fn;
}

export function reportError(err) {
  if (reporter) reporter(err);
  else console.error(err);
}
