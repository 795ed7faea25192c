// The real program end to end: vornek-eq with its GTK window and WebKitGTK page on a private X
// display with a window manager, playing through the private sound server, its page driven in
// WebKitGTK itself through WebKitWebDriver. One program runs at a time; the scenarios follow each
// other on it, restarting it where the scenario is a restart.
//
// Needs VORNEK_APP_BIN (the program), PULSE_SERVER and DBUS_SESSION_BUS_ADDRESS (scripts/
// test-services), Xvfb, openbox and WebKitWebDriver; skips without them.

import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import {
  existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { layoutProblems } from '../web/layout-check.mjs';
import { level, playTone, streamSinks } from './sound.mjs';
import {
  alive, childrenNamed, Driver, Key, sleep, waitFor,
} from './webdriver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = path.join(here, 'artifacts');
const binary = process.env.VORNEK_APP_BIN;
const has = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
const missing = [
  !binary && 'VORNEK_APP_BIN', !process.env.PULSE_SERVER && 'PULSE_SERVER',
  !process.env.DBUS_SESSION_BUS_ADDRESS && 'DBUS_SESSION_BUS_ADDRESS',
  ...['Xvfb', 'openbox', 'xdotool', 'WebKitWebDriver', 'pacat', 'parec', 'pactl'].filter((c) => !has(c)),
].filter(Boolean);

const OUTPUT = 'vornek_test_speakers'; // the private server's default output
const LOUDNESS = [4, 4.5, 2, 0, -1, 0, 2, 3.5]; // the built-in "Loudness" preset's gains
const SIZES = [[640, 520], [1000, 680], [1260, 792], [1920, 1080]];
const TABS = ['eq', 'routing', 'music', 'video', 'about'];

let base;
let env;
let xvfb;
let openbox;
let driver;
let session;
let programPid;
let tone;
const logFile = () => path.join(base, 'program.log');
const settingsFile = () => path.join(base, 'config', 'vornek-eq', 'eq-settings.json');
const readSettings = () => JSON.parse(readFileSync(settingsFile(), 'utf8'));

// A private display large enough for the largest size, with a window manager: the program's
// window is managed, resized and closed as on a desktop.
async function startDisplay() {
  let n = 120;
  while (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) n++;
  xvfb = spawn('Xvfb', [`:${n}`, '-screen', '0', '2200x1300x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  await waitFor('Xvfb', () => existsSync(`/tmp/.X11-unix/X${n}`));
  env.DISPLAY = `:${n}`;
  openbox = spawn('openbox', ['--sm-disable'], { env, stdio: 'ignore' });
  await sleep(500);
}

async function startProgram() {
  session = await driver.session(binary, ['--automation']);
  programPid = await waitFor('the program process', () => childrenNamed(driver.proc.pid, 'vornek-eq')[0]);
  await waitFor('the page to have its state', () => session.exec(() => document.body.classList.contains('ready')));
}

// Quits as the user does (Ctrl+Q), so the shutdown sequence saves what it has to.
async function quitProgram() {
  press('ctrl+q');
  await waitFor('the program to quit', () => !alive(programPid), { timeout: 20000 });
  await session.end();
}

// Keys as the user types them: X events into the focused window, so they take the same way
// through GTK (accelerators, the web view, WebKit's input queue) as on a desktop. WebDriver's own
// key input is synthesised inside WebKit, past the window's accelerators.
const xdo = (...args) => execFileSync('xdotool', args, { env }).toString().trim();
function activate() {
  const window = xdo('search', '--onlyvisible', '--name', '^VORNEK EQ$').split('\n')[0];
  xdo('windowactivate', '--sync', window);
}
function press(...keys) {
  activate();
  xdo('key', '--delay', '40', ...keys);
}
function typeText(text) {
  activate();
  xdo('type', '--delay', '40', '--', text);
}
const focus = (css) => session.exec((sel) => document.querySelector(sel).focus(), css);
async function valueIs(css, expected) {
  let last;
  await waitFor(`${css} to read "${expected}"`, async () => (last = await session.value(css)) === expected, { timeout: 5000 })
    .catch(() => assert.fail(`${css} reads "${last}", not "${expected}"`));
}
const noticeShown = () => session.exec(() => !document.getElementById('notice').hidden);

const bandGains = () => session.exec(() => Array.from({ length: 8 }, (_, i) => document.getElementById(`band-${i + 1}-gain`).value));
const lostPushes = () => session.exec(() => window.__vornekLostPushes);
// Types into a field as the user does: select what is there, type, leave with Tab.
async function typeInto(css, text) {
  await focus(css);
  press('ctrl+a');
  typeText(text);
  press('Tab');
  await waitFor(`${css} to leave`, () => session.exec((sel) => document.activeElement !== document.querySelector(sel), css));
}

before(async () => {
  if (missing.length) return;
  base = mkdtempSync(path.join(tmpdir(), 'vornek-e2e-'));
  for (const dir of ['config', 'home', 'data', 'runtime']) mkdirSync(path.join(base, dir), { mode: 0o700 });
  env = {
    ...process.env,
    HOME: path.join(base, 'home'),
    XDG_CONFIG_HOME: path.join(base, 'config'),
    XDG_DATA_HOME: path.join(base, 'data'),
    XDG_RUNTIME_DIR: path.join(base, 'runtime'),
    DBUS_SYSTEM_BUS_ADDRESS: process.env.DBUS_SYSTEM_BUS_ADDRESS ?? process.env.DBUS_SESSION_BUS_ADDRESS,
    // Xvfb has no GPU, and containers often forbid the user namespaces WebKit sandboxes with.
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1',
    // Leaks are the unit and integration tests' business; here the program is killed on purpose.
    ASAN_OPTIONS: 'detect_leaks=0',
  };
  await startDisplay();
  driver = await Driver.start(env, openSync(logFile(), 'a'));
});

after(async () => {
  tone?.stop();
  if (session) await session.end();
  if (programPid && alive(programPid)) process.kill(programPid, 'SIGKILL');
  driver?.stop();
  openbox?.kill('SIGTERM');
  xvfb?.kill('SIGTERM');
  if (base && !process.env.VORNEK_E2E_KEEP) rmSync(base, { recursive: true, force: true });
});

describe('the program end to end', { skip: missing.length ? `missing ${missing.join(', ')}` : false }, () => {
  test('a restart shows exactly what was saved, and a first touch changes only what it touched', async () => {
    await startProgram();
    assert.deepEqual(await lostPushes(), []);
    await session.click('#preset option[value="loudness"]');
    await session.keys('#volume', Key.left.repeat(10));
    await session.click('#mono-btn');
    await session.click('#keep-running');
    await session.click('#start-at-login');
    await waitFor('the preset to show', async () => (await bandGains())[0] === '4.0');
    await sleep(1500); // a change is written once it has rested for half a second
    await quitProgram();
    const saved = readSettings();
    assert.deepEqual(saved.bands.map((b) => b.gain), LOUDNESS);
    assert.equal(saved.volume, 0.62);
    assert.equal(saved.mono, true);

    await startProgram();
    assert.deepEqual(await bandGains(), LOUDNESS.map((g) => g.toFixed(1)));
    assert.equal(await session.value('#preset'), 'loudness');
    assert.equal(await session.value('#volume'), '62');
    assert.equal(await session.exec(() => document.getElementById('mono-btn').getAttribute('aria-pressed')), 'true');
    assert.equal(await session.exec(() => document.getElementById('keep-running').checked), true);
    assert.equal(await session.exec(() => document.getElementById('start-at-login').checked), true);
    assert.deepEqual(await lostPushes(), []);

    await session.keys('#band-3-gain', Key.up);
    await waitFor('the touch to be saved', () => readSettings().bands[2].gain !== saved.bands[2].gain, { timeout: 5000 });
    const touched = readSettings();
    const expected = structuredClone(saved);
    expected.bands[2].gain = 2.1;
    expected.presetId = null; // an edited curve is no longer the preset
    assert.deepEqual(touched, expected);
  });

  test('Ctrl+A, C, V and Z in a text field edit the text and open nothing', async () => {
    const field = '#preset-name';
    await focus(field);
    typeText('Loud Mids');
    await valueIs(field, 'Loud Mids');
    press('ctrl+a', 'ctrl+c', 'End', 'ctrl+v');
    await valueIs(field, 'Loud MidsLoud Mids');
    press('ctrl+z');
    await valueIs(field, 'Loud Mids');
    press('ctrl+shift+z');
    await valueIs(field, 'Loud MidsLoud Mids');
    press('ctrl+a');
    typeText('12');
    await valueIs(field, '12');
    assert.equal(await noticeShown(), false, 'a notice opened');
    // The same keys in a number field: the text changes, and so does the band.
    await typeInto('#band-1-gain', '-3');
    assert.equal(await session.value('#band-1-gain'), '-3.0');
    assert.equal(await noticeShown(), false, 'a notice opened');
  });

  test('F11 toggles full screen and F1 opens About, from the page too', async () => {
    const fullscreen = () => session.exec(() => document.getElementById('fullscreen-btn').getAttribute('aria-pressed'));
    await focus('#preset-name');
    press('F11');
    await waitFor('full screen', async () => (await fullscreen()) === 'true', { timeout: 5000 });
    press('F11');
    await waitFor('a window again', async () => (await fullscreen()) === 'false', { timeout: 5000 });
    press('F1');
    const about = await waitFor('the About window', () => {
      const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^About VORNEK EQ$'], { env });
      return found.status === 0 && found.stdout.toString().trim().split('\n')[0];
    }, { timeout: 5000 });
    xdo('windowactivate', '--sync', about);
    xdo('key', 'Escape');
    await waitFor('About to close', () => spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^About VORNEK EQ$'], { env }).status !== 0, { timeout: 5000 });
  });

  test('a preset renamed right after typing takes the whole name', async () => {
    await focus('#preset-name');
    press('ctrl+a');
    typeText('Loud Mi');
    press('Return');
    await waitFor('the new preset', async () => (await session.value('#preset')).startsWith('user:'));
    await focus('#preset-name');
    typeText('Loud Mids');
    await session.click('#preset-rename');
    const shown = () => session.exec(() => document.querySelector('#preset option:checked').textContent);
    await waitFor('the renamed preset', async () => (await shown()) === 'Loud Mids', { timeout: 5000 })
      .catch(async () => assert.fail(`the preset is called "${await shown()}"`));
  });

  test('a band boosted with the keyboard is heard about that much louder', async () => {
    tone = playTone(1000, 0.1, 'e2e-tone', env);
    await waitFor('the tone through the equaliser', async () => (await streamSinks(env))['e2e-tone'] !== OUTPUT
      && (await level(OUTPUT, env)) > -50, { timeout: 20000 });
    await typeInto('#band-6-gain', '0');
    await sleep(300);
    const flat = await level(OUTPUT, env);
    await typeInto('#band-6-gain', '6');
    await sleep(300);
    const boosted = await level(OUTPUT, env);
    assert.ok(Math.abs(boosted - flat - 6) < 1.5, `1 kHz at ${flat.toFixed(1)} dB, boosted by 6 dB at ${boosted.toFixed(1)} dB`);
  });

  test('every tab fits at each window size', async () => {
    const failures = [];
    // The sizes are the page's: the window is larger by its menu bar and frame.
    const viewport = () => session.exec(() => [window.innerWidth, window.innerHeight]);
    for (const [width, height] of SIZES) {
      // The window manager applies a size some time after it is asked (long on a loaded
      // machine), so the frame's share is measured again until the page has its size.
      await session.setWindowSize(width, height);
      await waitFor(`a ${width}x${height} page`, async () => {
        const [w, h] = await viewport();
        if (w === width && h === height) return true;
        const rect = await session.call('GET', '/window/rect');
        await session.setWindowSize(rect.width + width - w, rect.height + height - h);
        await sleep(300);
        return false;
      }, { timeout: 15000 });
      for (const tab of TABS) {
        await session.click(`#tab-${tab}`);
        // At rest: the earlier scenarios scrolled the panel to the fields they used, and the
        // check takes what is scrolled under the top bar for an overlap.
        await session.exec(() => { document.querySelector('.panels').scrollTop = 0; });
        await sleep(150);
        const problems = await session.exec(layoutProblems);
        for (const problem of problems) failures.push(`${width}x${height} ${tab}: ${problem}`);
        // What WebKitGTK drew, for whoever looks into a failure.
        if (problems.length) {
          mkdirSync(artifacts, { recursive: true });
          writeFileSync(path.join(artifacts, `${tab}-${width}x${height}.png`), Buffer.from(await session.call('GET', '/screenshot'), 'base64'));
        }
      }
    }
    await session.click('#tab-eq');
    assert.deepEqual(failures, []);
  });

  // The same handshake runs after the web process died (the program reloads the page); WebKit
  // ends the WebDriver session with that process, so a reload stands in for it here and the
  // crash itself is covered by the delegate's unit tests.
  test('a reloaded page shows the EQ in force again and sends nothing back', async () => {
    const shown = await bandGains();
    const saved = readSettings();
    await session.call('POST', '/refresh', {});
    await waitFor('the reloaded page to have its state', () => session.exec(() => document.body.classList.contains('ready')), { timeout: 20000 });
    assert.deepEqual(await bandGains(), shown);
    assert.equal(await session.value('#volume'), '62');
    assert.deepEqual(await lostPushes(), []);
    await sleep(1200);
    assert.deepEqual(readSettings(), saved);
  });

  test('a window unmapped from outside is hidden to the page until it is mapped again', async () => {
    // As on another workspace of a window manager that unmaps: WebKit must stop drawing for it.
    const window = xdo('search', '--onlyvisible', '--name', '^VORNEK EQ$').split('\n')[0];
    const state = () => session.exec(() => document.visibilityState);
    xdo('windowunmap', '--sync', window);
    await waitFor('the page to be hidden', async () => (await state()) === 'hidden', { timeout: 5000 });
    xdo('windowmap', '--sync', window);
    await waitFor('the page to be visible again', async () => (await state()) === 'visible', { timeout: 5000 });
  });

  test('closing the window in background mode keeps the sound equalised', async () => {
    const before = await level(OUTPUT, env);
    press('ctrl+w');
    await waitFor('the window to go', async () => (await session.exec(() => document.visibilityState)) === 'hidden', { timeout: 5000 });
    await sleep(500);
    assert.ok(alive(programPid), 'the program quit');
    assert.equal(streamSinks(env)['e2e-tone'] === OUTPUT, false, 'the tone left the equaliser');
    const after = await level(OUTPUT, env);
    assert.ok(Math.abs(after - before) < 1, `level ${before.toFixed(1)} dB before, ${after.toFixed(1)} dB after`);
  });

  test('kill -9 gives every stream back to the real output', async () => {
    process.kill(programPid, 'SIGKILL');
    await waitFor('the stream back on the output', () => streamSinks(env)['e2e-tone'] === OUTPUT, { timeout: 10000 });
    assert.ok((await level(OUTPUT, env)) > -30, 'the tone is heard on the output');
    const sinks = execFileSync('pactl', ['list', 'short', 'sinks'], { env }).toString();
    assert.doesNotMatch(sinks, /com\.zentrolabs\.eq\./, "the tap sink is left behind");
    tone.stop();
    tone = null;
    await session.end();
    session = null;
  });
});
