// The layout check shared by the page tests in Chromium and the end-to-end tests in WebKitGTK:
// a self-contained function, so it can be sent to either browser as it is.

// Runs in the page: the problems of the tab shown now, as readable strings.
export function layoutProblems() {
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
