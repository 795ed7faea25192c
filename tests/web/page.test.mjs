// Drives the page in headless Chromium against a fake native side: every control must post the
// exact message the native dispatcher expects, every push must render, and damaged payloads must
// leave the page working.

import assert from 'node:assert/strict';
import { copyFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import {
  artifacts, here, NATIVE_STATE, tapStatus, telemetryFrame,
} from './harness.mjs';
import { bandsWith, DEFAULT_BANDS, EDITS, nodePoint, slide, withPage } from './page-fixture.mjs';

describe('page', () => {
  test('loads from its own files only, asks for its state and shows the version', async () => {
    await withPage({}, async (t) => {
      const types = (await t.sent()).map((m) => m.type);
      assert.ok(types.includes('getTapStatus'));
      assert.ok(types.includes('getVideoStatus'));
      const [music] = await t.sent('musicStatus');
      assert.deepEqual(music, { type: 'musicStatus', reqId: 1, source: 'apple-music' });
      // Nothing changes the EQ on a first load: the native side starts from the same defaults.
      assert.deepEqual((await t.sent()).filter((m) => /^(update|set)/.test(m.type)), []);
      await t.page.click('#tab-about');
      assert.equal(await t.page.textContent('#about-version'), '1.2.6');
      assert.equal(await t.page.textContent('#about-build'), '47');
      assert.equal(await t.page.textContent('#about-commit'), 'abc123def4567890');
    });
  });

  test('each EQ control posts its exact message', async () => {
    const cases = [
      ['band type', (p) => p.selectOption('#band-3-type', 'lowshelf'),
        { type: 'updateBands', bands: bandsWith(2, { type: 'lowshelf' }) }],
      ['band gain field', async (p) => { await p.fill('#band-2-gain', '-4.5'); await p.press('#band-2-gain', 'Tab'); },
        { type: 'updateBands', bands: bandsWith(1, { gain: -4.5 }) }],
      ['band frequency field', async (p) => { await p.fill('#band-8-freq', '12000'); await p.press('#band-8-freq', 'Tab'); },
        { type: 'updateBands', bands: bandsWith(7, { frequency: 12000 }) }],
      ['band q field clamps to 18', async (p) => { await p.fill('#band-5-q', '40'); await p.press('#band-5-q', 'Tab'); },
        { type: 'updateBands', bands: bandsWith(4, { q: 18 }) }],
      ['tilt', (p) => slide(p, '#tilt'), { type: 'setTilt', tiltDb: -0.4 }],
      ['high-pass on', (p) => p.check('#hpf-on'),
        { type: 'updateMasterFilters', filters: { hpfEnabled: true, hpfFreq: 40, lpfEnabled: false, lpfFreq: 14000, slopeDb: 12 } }],
      ['low-pass frequency', (p) => slide(p, '#lpf-freq', 'ArrowLeft'),
        { type: 'updateMasterFilters', filters: { hpfEnabled: false, hpfFreq: 40, lpfEnabled: false, lpfFreq: 13900, slopeDb: 12 } }],
      ['slope 24', (p) => p.check('input[name="slope"][value="24"]'),
        { type: 'updateMasterFilters', filters: { hpfEnabled: false, hpfFreq: 40, lpfEnabled: false, lpfFreq: 14000, slopeDb: 24 } }],
      ['bypass', (p) => p.click('#bypass-btn'), { type: 'setBypassed', bypassed: true }],
      ['mono', (p) => p.click('#mono-btn'), { type: 'setOutputMode', mode: 'mono' }],
      ['volume', (p) => slide(p, '#volume'), { type: 'setVolume', volume: 0.73 }],
      ['ballistics', (p) => p.selectOption('#vu-mode', 'smooth'), { type: 'setVuBallistics', mode: 'smooth' }],
      ['full screen', (p) => p.click('#fullscreen-btn'), { type: 'toggleFullscreen' }],
    ];
    for (const [name, act, expected] of cases) {
      await withPage({}, async (t) => {
        await t.clearSent();
        await act(t.page);
        await t.frames(2);
        const sent = (await t.sent()).filter((m) => m.type !== 'musicStatus');
        assert.deepEqual(sent, [expected], name);
      });
    }
  });

  test('presets, updates and links post their messages', async () => {
    await withPage({}, async (t) => {
      await t.clearSent();
      await t.page.selectOption('#preset', 'flat');
      // The native side applies it (and keeps the choice); the page shows it at once.
      assert.deepEqual(await t.sent(), [{ type: 'applyPreset', presetId: 'flat' }]);
      assert.equal(await t.page.inputValue('#band-2-gain'), '0.0');
      await t.page.click('#tab-about');
      await t.clearSent();
      await t.page.click('#update-btn');
      await t.page.click('#site-link');
      await t.page.click('#support-link');
      assert.deepEqual(await t.sent(), [
        { type: 'checkForUpdates' },
        { type: 'openExternalUrl', url: await t.page.getAttribute('#site-link', 'href') },
        { type: 'openExternalUrl', url: await t.page.getAttribute('#support-link', 'href') },
      ]);
      assert.ok(t.page.url().endsWith('/index.html'), 'a link navigated the view');
    });
  });

  test('the native EQ state, user presets, device ties, import, export and settings', async () => {
    await withPage({}, async (t) => {
      await t.push('__vornekNativeTapStatus', tapStatus());
      await t.push('__vornekNativePresets', {
        presets: [{ id: 'flat', name: 'Flat', builtIn: true }, { id: 'user:hd-650', name: 'HD 650', builtIn: false }],
        devicePresets: { 'out-hdmi': 'flat' },
        outputDevice: { uid: 'out-studio', name: 'Studio Monitors' },
        keepRunningInBackground: true,
        startAtLogin: false,
        statusIcon: true,
      });
      await t.push('__vornekNativeEqState', {
        bands: DEFAULT_BANDS.map((b, i) => (i === 0 ? { frequency: 105, gain: 5.8, q: 0.7, type: 'lowshelf' } : b)),
        tiltDb: 0, masterFilters: { hpfEnabled: true, hpfFreq: 30, lpfEnabled: false, lpfFreq: 14000, slopeDb: 24 },
        bypassed: false, mono: true, volume: 0.49, presetId: 'user:hd-650',
      });
      await t.clearSent();
      // The restored state shows without anything posted back.
      assert.equal(await t.page.inputValue('#band-1-freq'), '105');
      assert.equal(await t.page.inputValue('#band-1-type'), 'lowshelf');
      assert.equal(await t.page.inputValue('#preset'), 'user:hd-650');
      assert.equal(await t.page.getAttribute('#mono-btn', 'aria-pressed'), 'true');
      assert.equal(await t.page.isChecked('#hpf-on'), true);
      assert.equal(await t.page.isChecked('#keep-running'), true);
      assert.match(await t.page.textContent('#device-preset-text'), /HD 650.*Studio Monitors/);
      assert.deepEqual(await t.sent(), []);

      await t.page.check('#device-preset');
      await t.page.fill('#preset-name', 'Cans');
      // Rename and Save read the name once it has rested (0.8 s without a key after the click).
      await t.page.click('#preset-rename');
      await t.page.waitForTimeout(900);
      await t.page.click('#preset-save');
      await t.page.waitForTimeout(900);
      await t.page.click('#preset-delete');
      await t.page.fill('#peq-text', 'Preamp: -6 dB');
      await t.page.click('#peq-import');
      await t.page.click('#peq-import-file');
      await t.page.click('#peq-export');
      await t.page.click('#peq-export-file');
      await t.page.uncheck('#keep-running');
      await t.page.check('#start-at-login');
      assert.deepEqual(await t.sent(), [
        { type: 'setDevicePreset', uid: 'out-studio', presetId: 'user:hd-650' },
        { type: 'renamePreset', presetId: 'user:hd-650', name: 'Cans' },
        { type: 'savePreset', name: 'Cans' },
        { type: 'deletePreset', presetId: 'user:hd-650' },
        { type: 'importParametricEq', text: 'Preamp: -6 dB', name: 'Cans' },
        { type: 'importParametricEq', fromFile: true, name: 'Cans' },
        { type: 'exportParametricEq' },
        { type: 'exportParametricEq', toFile: true },
        { type: 'setAppSettings', keepRunningInBackground: false },
        { type: 'setAppSettings', startAtLogin: true },
      ]);

      // Results: a refusal names the line; an export fills the text box.
      await t.push('__vornekNativeSettingsResult', { op: 'importParametricEq', ok: false, message: 'Nothing was imported. Line 4: the gain 15 dB is outside -12 to +12 dB.' });
      assert.match(await t.page.textContent('#preset-status'), /Line 4/);
      assert.equal(await t.page.getAttribute('#preset-status', 'class'), 'hint preset-status bad');
      await t.push('__vornekNativeSettingsResult', { op: 'exportParametricEq', ok: true, message: 'Exported.', text: 'Preamp: -6 dB\n' });
      assert.equal(await t.page.inputValue('#peq-text'), 'Preamp: -6 dB\n');
      // Damaged pushes leave the card working.
      for (const bad of [null, 3, 'x', { presets: 'x', devicePresets: [1], outputDevice: 7 }]) {
        await t.push('__vornekNativePresets', bad);
        await t.push('__vornekNativeSettingsResult', bad);
        await t.push('__vornekNativeEqState', bad);
      }
      assert.equal(await t.page.inputValue('#band-1-freq'), '105');
    });
  });

  test('AutoEQ search: results listed as the index names them, a pick imports it, offline says so', async () => {
    await withPage({}, async (t) => {
      await t.page.fill('#autoeq-query', 'hd 650');
      await t.page.press('#autoeq-query', 'Enter');
      assert.deepEqual(await t.sent('searchAutoEq'), [{ type: 'searchAutoEq', query: 'hd 650' }]);

      // Names come from the network: shown as text, never as markup.
      const results = [
        { name: 'Sennheiser HD 650', source: 'oratory1990', target: 'over-ear', path: 'oratory1990/over-ear/Sennheiser%20HD%20650' },
        { name: '<img src=x onerror=alert(1)> HD 650', source: 'crinacle on GRAS 43AG-7', target: 'GRAS 43AG-7 over-ear', path: 'crinacle/x/HD%20650' },
        { name: 'no path' },
      ];
      await t.push('__vornekNativeSettingsResult', { op: 'searchAutoEq', ok: true, message: '', query: 'hd 650', results });
      const items = await t.page.$$eval('#autoeq-results li', (lis) => lis.map((li) => li.textContent));
      assert.deepEqual(items, [
        'Sennheiser HD 650oratory1990 · over-ear',
        '<img src=x onerror=alert(1)> HD 650crinacle on GRAS 43AG-7 · GRAS 43AG-7 over-ear',
      ]);
      assert.equal(await t.page.$$eval('#autoeq-results img', (imgs) => imgs.length), 0);

      // An answer for a query since replaced is dropped.
      await t.push('__vornekNativeSettingsResult', { op: 'searchAutoEq', ok: true, message: '', query: 'sony', results: [] });
      assert.equal(await t.page.$$eval('#autoeq-results li', (lis) => lis.length), 2);

      await t.page.fill('#preset-name', 'My HD 650');
      await t.page.click('#autoeq-results li:nth-child(2) button');
      await t.page.fill('#preset-name', '');
      await t.page.click('#autoeq-results li:nth-child(1) button');
      assert.deepEqual(await t.sent('importAutoEq'), [
        { type: 'importAutoEq', path: 'crinacle/x/HD%20650', name: 'My HD 650' },
        { type: 'importAutoEq', path: 'oratory1990/over-ear/Sennheiser%20HD%20650' },
      ]);

      const offline = 'The AutoEQ index could not be downloaded (Could not resolve host) and there is no copy of it from an earlier search. Search again once this computer is online.';
      await t.push('__vornekNativeSettingsResult', { op: 'searchAutoEq', ok: false, message: offline, query: 'hd 650', results: [] });
      assert.equal(await t.page.textContent('#preset-status'), offline);
      assert.equal(await t.page.getAttribute('#preset-status', 'class'), 'hint preset-status bad');
      assert.equal(await t.page.$$eval('#autoeq-results li', (lis) => lis.length), 0);
      for (const bad of [null, { op: 'searchAutoEq', query: 'hd 650', results: 'x' }, { op: 'searchAutoEq', query: 'hd 650', results: [null, 3, { path: 7 }] }]) {
        await t.push('__vornekNativeSettingsResult', bad);
      }
      assert.equal(await t.page.$$eval('#autoeq-results li', (lis) => lis.length), 0);
    });
  });

  test('start-up handshake: inert until the saved EQ and settings arrive, then a first touch changes only what it touched', async () => {
    const saved = {
      bands: bandsWith(1, { gain: 6 }), tiltDb: 0,
      masterFilters: { hpfEnabled: false, hpfFreq: 40, lpfEnabled: false, lpfFreq: 14000, slopeDb: 12 },
      bypassed: false, mono: true, volume: 0.35, presetId: 'user:loud',
    };
    const presets = {
      presets: [{ id: 'flat', name: 'Flat', builtIn: true }, { id: 'user:loud', name: 'Loud', builtIn: false }],
      devicePresets: {}, keepRunningInBackground: true, startAtLogin: true,
    };
    await withPage({ holdState: true }, async (t) => {
      const p = t.page;
      await p.waitForFunction(() => window.__sent.some((m) => m.type === 'pageReady'));
      // Nothing editable before the state: a key on a band field reaches nothing.
      assert.equal(await p.evaluate(() => document.getElementById('app').inert), true);
      await p.evaluate(() => document.getElementById('band-3-gain').focus());
      await p.keyboard.press('ArrowUp');
      const sent = await t.sent();
      assert.deepEqual(sent.filter((m) => m.type === 'pageReady').length, 1);
      assert.deepEqual(sent.filter((m) => EDITS.has(m.type)), []);

      await t.push('__vornekNativeEqState', saved);
      assert.equal(await p.evaluate(() => document.getElementById('app').inert), true, 'waits for the settings too');
      await t.push('__vornekNativePresets', presets);
      assert.equal(await p.evaluate(() => document.getElementById('app').inert), false);
      assert.equal(await p.evaluate(() => document.body.classList.contains('ready')), true);
      assert.equal(await p.inputValue('#band-2-gain'), '6.0');
      assert.equal(await p.inputValue('#preset'), 'user:loud');
      assert.equal(await p.inputValue('#volume'), '35');
      assert.equal(await p.getAttribute('#mono-btn', 'aria-pressed'), 'true');
      assert.equal(await p.isChecked('#keep-running'), true);
      assert.equal(await p.isChecked('#start-at-login'), true);

      await slide(p, '#band-3-gain', 'ArrowUp');
      const edits = (await t.sent()).filter((m) => EDITS.has(m.type));
      assert.deepEqual(edits, [{ type: 'updateBands', bands: saved.bands.map((b, i) => (i === 2 ? { ...b, gain: 2.1 } : b)) }]);
      assert.deepEqual(await p.evaluate(() => window.__vornekLostPushes), []);
    });
  });

  test('Rename takes the keys that arrive after its click, and keeps the focus in the name', async () => {
    const presets = {
      presets: [{ id: 'user:loud-mi', name: 'Loud Mi', builtIn: false }], devicePresets: {},
      keepRunningInBackground: false, startAtLogin: false,
    };
    await withPage({ presets, state: { ...NATIVE_STATE, presetId: 'user:loud-mi' } }, async (t) => {
      const p = t.page;
      await p.focus('#preset-name');
      await p.keyboard.type('Loud Mi');
      await t.clearSent();
      // WebKitGTK can deliver a click before the keys typed just before it: here the name still
      // reads as the preset's own, so Rename looks unavailable when the click comes.
      await p.click('#preset-rename', { force: true });
      assert.equal(await p.evaluate(() => document.activeElement.id), 'preset-name');
      await p.keyboard.type('ds');
      await p.waitForTimeout(1000);
      assert.deepEqual(await t.sent(), [{ type: 'renamePreset', presetId: 'user:loud-mi', name: 'Loud Mids' }]);
      // Unavailable, not disabled: the click still counts, and nothing goes out.
      await p.fill('#preset-name', '');
      assert.equal(await p.getAttribute('#preset-rename', 'aria-disabled'), 'true');
      await t.clearSent();
      await p.click('#preset-rename', { force: true });
      await p.click('#preset-save', { force: true });
      await p.waitForTimeout(1000);
      assert.deepEqual(await t.sent(), []);
    });
  });

  test('a reload shows the EQ the native side holds and sends none of its own', async () => {
    await withPage({}, async (t) => {
      await t.page.fill('#band-2-gain', '-4.5');
      await t.page.press('#band-2-gain', 'Tab');
      await t.page.click('#mono-btn');
      await t.page.waitForTimeout(400);
      await t.page.reload();
      await t.page.waitForFunction(() => document.body.classList.contains('ready'));
      assert.deepEqual((await t.sent()).filter((m) => EDITS.has(m.type)), []);
      assert.equal(await t.page.inputValue('#band-2-gain'), '-4.5');
      assert.equal(await t.page.getAttribute('#mono-btn', 'aria-pressed'), 'true');
    });
  });

  test('dragging a node sends at most one updateBands per frame and the final value on release', async () => {
    await withPage({}, async (t) => {
      const p = t.page;
      const start = await nodePoint(p, DEFAULT_BANDS[5]);
      const end = await nodePoint(p, { frequency: 2000, gain: 6 });
      await t.clearSent();
      await p.mouse.move(start.x, start.y);
      await p.mouse.down();
      // Fifty moves inside one task: a frame can only follow them, so one message may leave.
      await p.evaluate(([a, b]) => {
        const canvas = document.getElementById('eq-graph');
        for (let i = 1; i <= 50; i++) {
          canvas.dispatchEvent(new PointerEvent('pointermove', {
            clientX: a.x + ((b.x - a.x) * i) / 50, clientY: a.y + ((b.y - a.y) * i) / 50,
            pointerId: 1, bubbles: true, isPrimary: true, pointerType: 'mouse',
          }));
        }
      }, [start, end]);
      await t.frames(2);
      const during = await t.sent('updateBands');
      assert.equal(during.length, 1);
      await p.mouse.move(end.x + 1, end.y);
      await p.mouse.up();
      await t.frames(2);
      const all = await t.sent('updateBands');
      const last = all.at(-1).bands[5];
      assert.ok(Math.abs(last.frequency - 2000) / 2000 < 0.03, `frequency ${last.frequency}`);
      assert.ok(Math.abs(last.gain - 6) < 0.3, `gain ${last.gain}`);
      assert.equal(await p.inputValue('#band-6-freq'), String(last.frequency));
      assert.deepEqual(all.at(-1).bands.filter((_, i) => i !== 5), DEFAULT_BANDS.filter((_, i) => i !== 5));
    });
  });

  test('wheel, keyboard and the type menu edit the selected band', async () => {
    await withPage({}, async (t) => {
      const p = t.page;
      const node = await nodePoint(p, DEFAULT_BANDS[2]);
      await p.mouse.move(node.x, node.y);
      // The wheel alone scrolls the page and leaves the EQ alone; with Ctrl held it changes Q.
      await p.mouse.wheel(0, -100);
      await p.waitForTimeout(200);
      assert.deepEqual(await t.sent('updateBands'), []);
      await p.keyboard.down('Control');
      await p.mouse.wheel(0, -100);
      await p.keyboard.up('Control');
      await p.waitForTimeout(200);
      const afterWheel = (await t.sent('updateBands')).at(-1).bands[2];
      assert.ok(afterWheel.q > 1.25, `Ctrl+wheel raised q to ${afterWheel.q}`);

      await p.focus('#eq-graph');
      await p.keyboard.press('4');
      await t.clearSent();
      await p.keyboard.press('ArrowUp');
      assert.equal((await t.sent('updateBands')).at(-1).bands[3].gain, -1);
      await p.keyboard.press('t');
      await p.keyboard.press('ArrowDown');
      await p.keyboard.press('Enter');
      assert.equal((await t.sent('updateBands')).at(-1).bands[3].type, 'lowshelf');
      assert.equal(await p.evaluate(() => document.activeElement.id), 'eq-graph');
      assert.match(await p.textContent('#graph-readout'), /Band 4: Low shelf, 200 Hz/);
    });
  });

  test('the tap status renders and the routing controls post their messages', async () => {
    await withPage({}, async (t) => {
      const p = t.page;
      await t.push('__vornekNativeTapStatus', tapStatus());
      await p.click('#tab-routing');
      assert.equal(await p.isHidden('#error-banner'), true);
      assert.equal(await p.textContent('#rt-state'), 'Running');
      assert.equal(await p.textContent('#rt-mode'), 'Bridged to output');
      assert.equal(await p.textContent('#rt-rate'), '48 kHz');
      const rows = await p.$$eval('#output-list .device', (els) => els.map((e) => e.textContent));
      assert.deepEqual(rows, ['Studio MonitorsDefault48 kHz', 'HDMI Living Room44.1 kHz', 'Kitchen SpeakerAirPlay44.1 kHz']);
      assert.equal(await p.isChecked('#output-list input[value="out-studio"]'), true);

      const cases = [
        [() => p.check('#output-list input[value="out-air"]'), { type: 'selectOutputDevice', uid: 'out-air' }],
        [() => p.click('#airplay-btn'), { type: 'openAirPlayPicker' }],
        [() => p.click('#restart-btn'), { type: 'restartTap' }],
        [() => p.check('input[name="input-source"][value="mic"]'), { type: 'selectInputSource', source: 'mic', uid: 'in-usb' }],
        [() => p.selectOption('#input-device', 'in-builtin'), { type: 'selectInputSource', source: 'mic', uid: 'in-builtin' }],
        [() => p.check('#mic-monitor'), { type: 'configureMic', monitor: true }],
        [() => slide(p, '#mic-gain'), { type: 'configureMic', gain: 2.9 }],
        [() => p.check('#dual-on'), { type: 'setDualOutput', enabled: true }],
        [() => p.uncheck('#dual-auto'), { type: 'setDualOutput', syncMs: 0 }],
        [() => slide(p, '#dual-sync'), { type: 'setDualOutput', syncMs: 5 }],
        [() => p.check('#dual-auto'), { type: 'setDualOutput', resetAutoSync: true }],
        [() => slide(p, '#dual-volume', 'ArrowLeft'), { type: 'setDualOutput', localVolume: 0.99 }],
      ];
      for (const [act, expected] of cases) {
        await t.clearSent();
        await act();
        await t.frames(2);
        assert.deepEqual(await t.sent(), [expected]);
      }
    });
  });

  test('an engine error shows the banner with Retry and Open settings', async () => {
    await withPage({}, async (t) => {
      const p = t.page;
      const error = 'Audio capture permission is missing. Allow VORNEK EQ to capture system audio.';
      await t.push('__vornekNativeTapStatus', tapStatus({ running: false, error }));
      assert.equal(await p.isVisible('#error-banner'), true);
      assert.equal(await p.textContent('#error-text'), error);
      assert.equal(await p.textContent('#engine-chip .chip-text'), 'Audio problem');
      await t.clearSent();
      await p.click('#retry-btn');
      await p.click('#privacy-btn');
      assert.deepEqual(await t.sent(), [{ type: 'restartTap' }, { type: 'openPrivacySettings' }]);
      await t.push('__vornekNativeTapStatus', tapStatus());
      assert.equal(await p.isHidden('#error-banner'), true);
    });
  });

  test('telemetry moves the meters and the spectrum, painting once per frame', async () => {
    await withPage({}, async (t) => {
      const p = t.page;
      const pixels = () => p.evaluate(() => ['eq-spectrum', 'vu-canvas', 'phase-canvas']
        .map((id) => document.getElementById(id).toDataURL()));
      await t.frames(2);
      const quiet = await pixels();
      for (let i = 0; i < 30; i++) await t.push('__vornekNativeTelemetry', telemetryFrame(i));
      await t.frames(2);
      const loud = await pixels();
      quiet.forEach((img, i) => assert.notEqual(img, loud[i], `canvas ${i} did not change`));
      assert.equal(await p.textContent('#peak-db'), '−3.6');
      assert.equal(await p.textContent('#corr-value'), '+0.82');

      // Twenty snapshots within one task must lead to a single paint of each canvas.
      const paints = await p.evaluate(async (frames) => {
        const ctx = document.getElementById('vu-canvas').getContext('2d');
        let count = 0;
        const original = ctx.clearRect;
        ctx.clearRect = function (...args) { count++; return original.apply(this, args); };
        for (const f of frames) window.__vornekNativeTelemetry(f);
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        ctx.clearRect = original;
        return count;
      }, Array.from({ length: 20 }, (_, i) => telemetryFrame(i, 0.4)));
      assert.equal(paints, 1);
      assert.equal(await p.textContent('#peak-db'), '−6.0');
    });
  });

  test('a snapshot every frame: bars, spectrum, scope and numbers together, at most every other frame', async () => {
    await withPage({}, async (t) => {
      await t.frames(2);
      const result = await t.page.evaluate(async (frames) => {
        const ids = ['vu-canvas', 'eq-spectrum', 'phase-canvas'];
        const total = Object.fromEntries(ids.map((id) => [id, 0]));
        for (const id of ids) {
          const ctx = document.getElementById(id).getContext('2d');
          const original = ctx.clearRect;
          ctx.clearRect = function (...args) { total[id]++; return original.apply(this, args); };
        }
        // The most paints of one canvas seen between two frames.
        const most = Object.fromEntries(ids.map((id) => [id, 0]));
        let seen = { ...total };
        let n = 0;
        await new Promise((resolve) => {
          const step = () => {
            for (const id of ids) most[id] = Math.max(most[id], total[id] - seen[id]);
            seen = { ...total };
            if (n === frames.length) { resolve(); return; }
            window.__vornekNativeTelemetry(frames[n++]);
            requestAnimationFrame(step);
          };
          requestAnimationFrame(step);
        });
        return { total, most, pushed: n };
      }, Array.from({ length: 40 }, (_, i) => telemetryFrame(i, 0.5 + (i % 4) * 0.1)));
      const { total, most, pushed } = result;
      for (const [id, m] of Object.entries(most)) assert.ok(m <= 1, `${id}: ${m} paints in one frame`);
      for (const id of ['vu-canvas', 'eq-spectrum', 'phase-canvas']) {
        assert.ok(total[id] >= 1 && total[id] <= pushed / 2 + 1, `${id}: ${JSON.stringify(total)}`);
      }
      assert.equal(total['eq-spectrum'], total['phase-canvas'], 'drawn together');
      assert.equal(total['vu-canvas'], total['phase-canvas'], 'drawn together');
    });
  });

  test('nothing is drawn or posted in silence or while hidden; sound and showing draw again', async () => {
    await withPage({}, async (t) => {
      const p = t.page;
      // Counts the clears of the three telemetry canvases (each paint starts with one), and lets
      // the test say whether the page is hidden, as a minimised window makes it.
      await p.evaluate(() => {
        window.__paints = 0;
        for (const id of ['eq-spectrum', 'vu-canvas', 'phase-canvas']) {
          const ctx = document.getElementById(id).getContext('2d');
          const original = ctx.clearRect;
          ctx.clearRect = function (...args) { window.__paints++; return original.apply(this, args); };
        }
        let hidden = false;
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
        window.__setHidden = (h) => {
          hidden = h;
          document.dispatchEvent(new Event('visibilitychange'));
        };
      });
      const paints = () => p.evaluate(() => window.__paints);
      const resetPaints = () => p.evaluate(() => { window.__paints = 0; });
      const setHidden = (h) => p.evaluate((v) => window.__setHidden(v), h);
      const silence = telemetryFrame(0, 0);
      silence.h = [0, 0, 0, 0, 0, 0, -60, 0, 0];
      await t.frames(2);
      await t.clearSent();

      await t.push('__vornekNativeTelemetry', telemetryFrame(1));
      await t.frames(2);
      await resetPaints();
      await t.push('__vornekNativeTelemetry', silence);
      await t.frames(2);
      assert.equal(await paints(), 3, 'the meters come to rest once');
      for (let i = 0; i < 10; i++) {
        await t.push('__vornekNativeTelemetry', JSON.parse(JSON.stringify(silence)));
        await t.frames(1);
      }
      assert.equal(await paints(), 3, 'a repeated rest snapshot draws nothing');
      assert.equal(await p.textContent('#peak-db'), '−∞');

      await t.push('__vornekNativeTelemetry', telemetryFrame(2));
      await t.frames(2);
      assert.equal(await paints(), 6, 'sound returns: drawn again');

      await setHidden(true);
      await resetPaints();
      for (let i = 3; i < 13; i++) {
        await t.push('__vornekNativeTelemetry', telemetryFrame(i, i === 12 ? 0.4 : 0.9));
        await t.frames(1);
      }
      assert.equal(await paints(), 0, 'nothing drawn while hidden');
      await setHidden(false);
      await t.frames(2);
      assert.equal(await paints(), 3, 'shown again: the newest snapshot, drawn once');
      assert.equal(await p.textContent('#peak-db'), '−6.0');
      assert.deepEqual(await t.sent(), [], 'telemetry never makes the page post');

      // Another tab hides the meters: nothing drawn until the equaliser is back.
      await p.click('#tab-routing');
      await t.frames(2);
      await resetPaints();
      for (let i = 0; i < 5; i++) {
        await t.push('__vornekNativeTelemetry', telemetryFrame(i, i === 4 ? 1 : 0.5));
        await t.frames(1);
      }
      assert.equal(await paints(), 0, 'nothing drawn behind another tab');
      await p.click('#tab-eq');
      await t.frames(2);
      assert.equal(await p.textContent('#peak-db'), '−2.4');
    });
  });

  test('a remote EQ sync updates the editor without posting anything back', async () => {
    await withPage({}, async (t) => {
      const p = t.page;
      await t.clearSent();
      await t.push('__vornekNativeRemoteEqSync', {
        gains: [0, 1, 2, 3, 4, 5, 6, 7],
        bandTypes: ['lowshelf', 'peaking', 'peaking', 'notch', 'peaking', 'peaking', 'peaking', 'highshelf'],
        masterFilters: { hpfEnabled: true, hpfFreq: 80, lpfEnabled: false, lpfFreq: 14000, slopeDb: 24 },
        tiltDb: 2,
        bypassed: true,
        presetId: 'bass',
      });
      await t.frames(2);
      assert.equal(await p.inputValue('#band-8-gain'), '7.0');
      assert.equal(await p.inputValue('#band-1-type'), 'lowshelf');
      assert.equal(await p.inputValue('#band-4-type'), 'notch');
      assert.equal(await p.isDisabled('#band-4-gain'), true);
      assert.equal(await p.isChecked('#hpf-on'), true);
      assert.equal(await p.textContent('#hpf-out'), '80 Hz');
      assert.equal(await p.isChecked('input[name="slope"][value="24"]'), true);
      assert.equal(await p.textContent('#tilt-out'), '+2.0 dB');
      assert.equal(await p.getAttribute('#bypass-btn', 'aria-pressed'), 'true');
      assert.equal(await p.inputValue('#preset'), 'bass');
      await t.push('__vornekNativeRemoteEqSync', { gains: [1, 1, 1, 1, 1, 1, 1, 1], presetId: null });
      assert.equal(await p.$eval('#preset', (s) => s.selectedOptions[0].textContent), 'Custom');
      await t.push('__vornekNativeRemoteEqSync', { presetId: 'tv-rock' });
      assert.equal(await p.$eval('#preset', (s) => s.selectedOptions[0].textContent), 'tv-rock');
      await t.frames(2);
      assert.deepEqual(await t.sent(), []);
    });
  });

  test('the EQ is kept within the limits the program states', async () => {
    await withPage({}, async (t) => {
      const p = t.page;
      await t.push('__vornekNativeEqState', {
        tiltDb: 5,
        masterFilters: { hpfEnabled: true, hpfFreq: 200, lpfEnabled: false, lpfFreq: 14000, slopeDb: 12 },
        limits: { tiltDb: [-3, 3], hpfFreq: [30, 100], volume: 'x', q: [5, 1] },
      });
      await t.frames(2);
      assert.equal(await p.textContent('#tilt-out'), '+3.0 dB');
      assert.equal(await p.textContent('#hpf-out'), '100 Hz');
      assert.deepEqual(await p.$eval('#tilt', (i) => [i.min, i.max]), ['-3', '3']);
      assert.deepEqual(await p.$eval('#band-1-q', (i) => [i.min, i.max]), ['0.1', '18']);
      // A TV's values go through the same limits; damaged ones leave the stand-ins in force.
      await t.push('__vornekNativeRemoteEqSync', {
        masterFilters: { hpfEnabled: true, hpfFreq: 5000, lpfEnabled: true, lpfFreq: 90000, slopeDb: 12 },
      });
      await t.frames(2);
      assert.equal(await p.textContent('#hpf-out'), '100 Hz');
      assert.equal(await p.textContent('#lpf-out'), '20 kHz');
    });
  });

  test('every control is labelled and reachable from the keyboard with a visible focus', async () => {
    await withPage({}, async (t) => {
      const p = t.page;
      const unnamed = await p.evaluate(() => {
        const nameOf = (el) => {
          const by = el.getAttribute('aria-labelledby');
          return (el.getAttribute('aria-label')
            || (by && by.split(' ').map((id) => document.getElementById(id)?.textContent).join(' '))
            || Array.from(el.labels ?? []).map((l) => l.textContent).join(' ')
            || (/^(BUTTON|A)$/.test(el.tagName) ? el.textContent : '')
            || el.title || '').trim();
        };
        return Array.from(document.querySelectorAll('button, input, select, a[href], [tabindex="0"]'))
          .filter((el) => !nameOf(el)).map((el) => el.outerHTML.slice(0, 80));
      });
      assert.deepEqual(unnamed, []);

      const reached = new Set();
      for (let i = 0; i < 60; i++) {
        await p.keyboard.press('Tab');
        const info = await p.evaluate(() => {
          const el = document.activeElement;
          const style = getComputedStyle(el);
          if (el === document.body) return { id: 'body', visible: true };
          const shown = el.type === 'range' || (el.type === 'radio' && getComputedStyle(el.nextElementSibling ?? el).boxShadow !== 'none');
          return { id: el.id || el.outerHTML.slice(0, 60), visible: shown || style.boxShadow !== 'none' || style.outlineStyle !== 'none' };
        });
        if (info.id) reached.add(info.id);
        assert.ok(info.visible, `no visible focus on ${info.id}`);
      }
      for (const id of ['volume', 'bypass-btn', 'fullscreen-btn', 'tab-eq', 'eq-graph', 'vu-mode', 'band-1-gain', 'band-8-q', 'preset', 'tilt', 'hpf-on']) {
        assert.ok(reached.has(id), `${id} not reachable by Tab`);
      }
      await p.focus('#tab-eq');
      await p.keyboard.press('ArrowRight');
      assert.equal(await p.evaluate(() => document.activeElement.id), 'tab-routing');
      assert.equal(await p.isVisible('#panel-routing'), true);
    });
  });

  test('screenshots at the smallest and a large window', async () => {
    for (const [width, height] of [[640, 520], [1440, 900]]) {
      await withPage({ viewport: { width, height } }, async (t) => {
        await t.push('__vornekNativeTapStatus', tapStatus());
        await t.push('__vornekNativeCompanionStatus', { connected: true, count: 1 });
        for (let i = 0; i < 40; i++) await t.push('__vornekNativeTelemetry', telemetryFrame(i));
        await t.frames(3);
        const name = `page-${width}x${height}.png`;
        await t.page.screenshot({ path: path.join(artifacts, name) });
        if (process.env.VORNEK_UPDATE_DOCS === '1') {
          await copyFile(path.join(artifacts, name), path.resolve(here, '../../docs', name));
        }
        for (const tab of ['routing', 'music', 'video']) {
          await t.page.click(`#tab-${tab}`);
          await t.page.screenshot({ path: path.join(artifacts, `page-${tab}-${width}x${height}.png`) });
        }
      });
    }
  });
});
