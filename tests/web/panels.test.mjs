// The page's status panels in headless Chromium against a fake native side: TVs, now playing
// and video render what is pushed, post their messages, and survive damaged payloads.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { tapStatus, telemetryFrame } from './harness.mjs';
import { slide, withPage } from './page-fixture.mjs';

describe('page panels', () => {
  test('companion and full-screen pushes render', async () => {
    await withPage({}, async (t) => {
      const p = t.page;
      const cases = [
        [{ connected: true, count: 2 }, '2 TVs'],
        [{ connected: true, count: 1 }, 'TV connected'],
        [{ connected: false, count: 0 }, 'No TV'],
      ];
      for (const [payload, text] of cases) {
        await t.push('__vornekNativeCompanionStatus', payload);
        assert.equal(await p.textContent('#tv-chip .chip-text'), text);
      }
      await t.push('__vornekNativeFullscreen', true);
      assert.equal(await p.getAttribute('#fullscreen-btn', 'aria-pressed'), 'true');
      assert.equal(await p.getAttribute('#fullscreen-btn', 'aria-label'), 'Leave full screen');
      await t.push('__vornekNativeFullscreen', false);
      assert.equal(await p.getAttribute('#fullscreen-btn', 'aria-pressed'), 'false');
    });
  });

  test('now playing renders replies, posts transport commands and explains player errors', async () => {
    await withPage({}, async (t) => {
      const p = t.page;
      // Each reply answers the last request sent; a timed poll sent after that was read would
      // make the reply an older one. A page that is not shown sends no timed polls, so every
      // request here is the test's own.
      await p.evaluate(() => {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
        document.dispatchEvent(new Event('visibilitychange'));
      });
      await p.click('#tab-music');
      const lastReq = async () => (await t.sent()).filter((m) => m.reqId).at(-1).reqId;
      const track = {
        id: 'x1', name: 'Northern Lights', artist: 'Aurora Field', album: 'Polar Nights',
        duration: 245, position: 62, embeddedLyrics: 'First line\nSecond line',
        artworkBase64: 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
        isVideo: false, videoIsDrm: false,
      };
      const playing = { connected: true, source: 'apple-music', appRunning: true, playerState: 'playing', volume: 40, track };
      await t.push('__vornekNativeMusicReply', { ...playing, _reqId: await lastReq() });
      assert.equal(await p.textContent('#track-title'), 'Northern Lights');
      assert.equal(await p.textContent('#track-artist'), 'Aurora Field');
      assert.equal(await p.textContent('#track-album'), 'Polar Nights');
      assert.equal(await p.textContent('#dur-text'), '4:05');
      assert.equal(await p.textContent('#music-state'), 'Playing in the media player');
      assert.equal(await p.textContent('#lyrics-text'), 'First line\nSecond line');
      assert.match(await p.getAttribute('#artwork-img', 'src'), /^data:image\/jpeg;base64,/);
      assert.equal(await p.getAttribute('#play-btn', 'aria-label'), 'Pause');

      const cases = [
        [() => p.click('#play-btn'), { action: 'playpause', value: 0 }],
        [() => p.click('#next-btn'), { action: 'next', value: 0 }],
        [() => p.click('#prev-btn'), { action: 'previous', value: 0 }],
        [() => slide(p, '#player-volume'), { action: 'volume', value: 41 }],
      ];
      for (const [act, expected] of cases) {
        await t.clearSent();
        await act();
        await t.frames(2);
        const [msg] = (await t.sent()).filter((m) => m.type === 'musicAction');
        assert.ok(Number.isInteger(msg.reqId) && msg.reqId > 1);
        assert.deepEqual(msg, { type: 'musicAction', reqId: msg.reqId, source: 'apple-music', ...expected });
      }
      await t.clearSent();
      await slide(p, '#seek');
      const [seek] = await t.sent('musicAction');
      assert.equal(seek.action, 'seek');
      assert.ok(seek.value >= 63 && seek.value < 70, `seek to ${seek.value}`);

      // The volume acknowledgement carries only the volume; the track stays.
      await t.push('__vornekNativeMusicReply', { connected: true, source: 'apple-music', volume: 55, _reqId: await lastReq() });
      assert.equal(await p.textContent('#player-volume-out'), '55');
      assert.equal(await p.textContent('#track-title'), 'Northern Lights');
      // A late answer to an older request is ignored.
      await t.push('__vornekNativeMusicReply', { ...playing, track: { ...track, name: 'Old' }, _reqId: 1 });
      assert.equal(await p.textContent('#track-title'), 'Northern Lights');

      await t.clearSent();
      await p.check('input[name="music-source"][value="spotify"]');
      assert.deepEqual(await t.sent('musicStatus'), [{ type: 'musicStatus', reqId: await lastReq(), source: 'spotify' }]);
      const explained = [
        [{ permissionError: 'automation-denied' }, /^Spotify refused to be controlled/],
        [{ permissionError: 'script-error', scriptError: 'Player vanished' }, /Spotify did not answer: Player vanished/],
        [{ appRunning: false }, /Spotify is not running/],
      ];
      for (const [extra, pattern] of explained) {
        await t.push('__vornekNativeMusicReply', {
          connected: true, source: 'spotify', appRunning: true, playerState: 'stopped', volume: null, track: null,
          ...extra, _reqId: await lastReq(),
        });
        assert.match(await p.textContent('#music-notice'), pattern);
        assert.equal(await p.textContent('#track-title'), 'Nothing playing');
      }
      // The desktop player is whichever MPRIS player plays: there is no program called "Music".
      await p.check('input[name="music-source"][value="apple-music"]');
      await t.push('__vornekNativeMusicReply', {
        connected: true, source: 'apple-music', appRunning: false, playerState: 'stopped', volume: null, track: null,
        _reqId: await lastReq(),
      });
      assert.equal(await p.textContent('#music-notice'), 'No media player is running. Start one to see what is playing.');
      assert.equal(await p.textContent('#music-state'), 'The media player: nothing playing');
    });
  });

  test('now playing names the player, lets the user choose one, and answers clicks at once', async () => {
    await withPage({}, async (t) => {
      const p = t.page;
      await p.click('#tab-music');
      const lastReq = async () => (await t.sent()).filter((m) => m.reqId).at(-1).reqId;
      const track = { id: 't', name: 'Tone', artist: 'Lab', album: 'Cal', duration: 30, position: 3 };
      const players = [{ id: 'org.mpris.MediaPlayer2.mpv', name: 'mpv' }, { id: 'org.mpris.MediaPlayer2.vlc', name: 'VLC media player' }];
      const playing = {
        connected: true, source: 'apple-music', appRunning: true, playerState: 'playing', volume: 40, track,
        playerName: 'mpv', playerId: players[0].id, players,
      };
      await t.push('__vornekNativeMusicReply', { ...playing, _reqId: await lastReq() });
      assert.equal(await p.textContent('#music-state'), 'Playing in mpv');
      assert.equal(await p.isVisible('#music-player'), true);
      assert.deepEqual(await p.$$eval('#music-player option', (o) => o.map((x) => x.textContent)), ['Any player', 'mpv', 'VLC media player']);
      assert.equal(await p.inputValue('#music-player'), players[0].id);
      await t.clearSent();
      await p.selectOption('#music-player', players[1].id);
      const [chose] = await t.sent('musicAction');
      assert.equal(chose.action, 'choosePlayer');
      assert.equal(chose.player, players[1].id);

      // A click shows its result at once; a poll answered meanwhile (the player still plays
      // during the fade) does not undo it; the command's answer does.
      await t.push('__vornekNativeMusicReply', { ...playing, _reqId: await lastReq() });
      await t.clearSent();
      await p.click('#play-btn');
      assert.equal(await p.getAttribute('#play-btn', 'aria-label'), 'Play');
      assert.equal(await p.textContent('#music-state'), 'Paused in mpv');
      const [pause] = await t.sent('musicAction');
      await p.waitForTimeout(1700);
      const poll = (await t.sent('musicStatus')).at(-1);
      assert.ok(poll.reqId > pause.reqId);
      await t.push('__vornekNativeMusicReply', { ...playing, _reqId: poll.reqId });
      assert.equal(await p.getAttribute('#play-btn', 'aria-label'), 'Play');
      await t.push('__vornekNativeMusicReply', {
        ...playing, commandError: 'mpv refused to pause: Not supported', _reqId: pause.reqId,
      });
      assert.equal(await p.getAttribute('#play-btn', 'aria-label'), 'Pause', 'corrected by the answer');
      assert.equal(await p.textContent('#music-notice'), 'mpv refused to pause: Not supported');

      // The volume handle follows the player's volume after a drag, and the speaker mutes.
      await slide(p, '#player-volume');
      await t.push('__vornekNativeMusicReply', { ...playing, volume: 63, _reqId: await lastReq() });
      assert.equal(await p.inputValue('#player-volume'), '63');
      assert.equal(await p.textContent('#player-volume-out'), '63');
      await t.clearSent();
      await p.click('#mute-btn');
      await t.frames(2);
      assert.equal((await t.sent('musicAction')).at(-1).value, 0);
      assert.equal(await p.getAttribute('#mute-btn', 'aria-pressed'), 'true');
      await t.push('__vornekNativeMusicReply', { ...playing, volume: 0, _reqId: await lastReq() });
      await t.clearSent();
      await p.click('#mute-btn');
      await t.frames(2);
      assert.equal((await t.sent('musicAction')).at(-1).value, 63, 'unmute brings the volume back');
      await t.push('__vornekNativeMusicReply', {
        connected: true, source: 'apple-music', volume: 63, commandError: 'mpv refused to change its volume: read-only',
        _reqId: await lastReq(),
      });
      assert.equal(await p.textContent('#music-notice'), 'mpv refused to change its volume: read-only');

      // Spotify's card names Spotify alone.
      await p.check('input[name="music-source"][value="spotify"]');
      await t.push('__vornekNativeMusicReply', {
        connected: true, source: 'spotify', appRunning: false, playerState: 'stopped', volume: null, track: null,
        playerName: 'Spotify', _reqId: await lastReq(),
      });
      assert.equal(await p.textContent('#music-notice'), 'Spotify is not running. Start it to see what is playing.');
      assert.equal(await p.isVisible('#music-player'), false);
    });
  });

  test('the video panel renders its status and posts the video messages', async () => {
    await withPage({}, async (t) => {
      const p = t.page;
      await p.click('#tab-video');
      const status = {
        host: '192.168.1.20', port: 8090, mode: 'window', fileVersion: 1, isCapturing: true, isDrmTrack: false,
        availableWindows: [
          { id: 11, title: 'Holiday.mp4', appName: 'Video Player', width: 1920, height: 1080 },
          { id: 12, title: '', appName: 'Browser', width: 1280, height: 800 },
        ],
        token: '0123456789abcdef0123456789abcdef', activeWindowId: 11, activeWindowTitle: 'Video Player — Holiday.mp4',
      };
      await t.push('__vornekNativeVideoStatus', status);
      assert.equal(await p.textContent('#video-state'), 'Sharing Video Player — Holiday.mp4');
      assert.equal(await p.textContent('#video-address'), `http://192.168.1.20:8090/live.mjpg?t=${status.token}`);
      assert.equal(await p.textContent('#video-token'), status.token);
      assert.deepEqual(await p.$$eval('.window-title', (e) => e.map((x) => x.textContent)),
        ['Video Player — Holiday.mp4', 'Browser']);
      assert.equal(await p.getAttribute('[data-id="11"]', 'aria-pressed'), 'true');

      const cases = [
        [() => p.click('[data-id="12"]'), { type: 'setVideoSource', source: 'window', windowId: 12 }],
        [() => p.click('#video-refresh'), { type: 'refreshVideoWindows' }],
        [() => p.click('#video-cycle'), { type: 'cycleVideoWindow' }],
        [() => p.click('#video-stop'), { type: 'stopVideoCapture' }],
        [() => p.click('#video-pick'), { type: 'pickVideoFile' }],
        [() => p.check('input[name="video-source"][value="file"]'), { type: 'setVideoSource', source: 'file' }],
        [() => p.check('input[name="video-source"][value="auto"]'), { type: 'setVideoSource', source: 'auto' }],
      ];
      for (const [act, expected] of cases) {
        await t.clearSent();
        await act();
        assert.deepEqual(await t.sent(), [expected]);
      }

      // X11: the program's own list; Wayland: the desktop's dialog and the window chosen there.
      assert.equal(await p.isVisible('#video-choose'), false);
      await t.push('__vornekNativeVideoStatus', {
        ...status, desktopChoosesWindow: true, activeWindowId: 1, activeWindowTitle: 'Shared window — mpv',
        availableWindows: [{ id: 1, title: 'mpv', appName: 'Shared window', width: 854, height: 480 }],
      });
      assert.equal(await p.isVisible('#video-choose'), true);
      assert.equal(await p.isVisible('#video-desktop-hint'), true);
      assert.equal(await p.isVisible('#video-refresh'), false);
      assert.equal(await p.isVisible('#video-cycle'), false);
      assert.equal(await p.textContent('#video-state'), 'Sharing Shared window — mpv');
      await t.clearSent();
      await p.click('#video-choose');
      assert.deepEqual(await t.sent(), [{ type: 'chooseVideoWindow' }]);

      await t.push('__vornekNativeVideoStatus', {
        ...status, mode: 'file', isCapturing: false, fileName: 'Holiday.mp4', isDrmTrack: true,
        error: 'Screen recording permission is required.', activeWindowId: undefined,
      });
      assert.equal(await p.textContent('#video-state'), 'Sharing the file Holiday.mp4');
      // The source chosen last was "Automatic"; a file now shown is the choice the selector shows.
      assert.equal(await p.isChecked('input[name="video-source"][value="file"]'), true);
      assert.equal(await p.textContent('#video-file'), 'Holiday.mp4');
      assert.match(await p.textContent('#video-address'), /\/file\?t=/);
      assert.equal(await p.isVisible('#video-drm'), true);
      assert.equal(await p.textContent('#video-error'), 'Screen recording permission is required.');
      await t.clearSent();
      await p.click('#video-clear');
      assert.deepEqual(await t.sent(), [{ type: 'clearVideoFile' }]);
      // Window capture on Linux needs no grant, so there is no settings page to offer.
      assert.equal(await p.locator('#video-notice button').count(), 0);
    });
  });

  test('now playing and video say they are not available when nothing answers', async () => {
    await withPage({}, async (t) => {
      await t.page.waitForTimeout(3300);
      assert.equal(await t.page.textContent('#music-state'), 'Not available');
      assert.equal(await t.page.textContent('#video-state'), 'Not available');
      await t.push('__vornekNativeVideoStatus', { host: '127.0.0.1', port: 0, mode: 'none', token: 't' });
      assert.equal(await t.page.textContent('#video-state'), 'Nothing shared');
    });
  });

  test('malformed or missing payload members do not break the page', async () => {
    const junk = [undefined, null, 0, 'text', [], true];
    const cases = {
      __vornekNativeTapStatus: [...junk,
        { running: 'yes', availableOutputs: 'none', availableInputs: [null, 3, { uid: 5 }, { name: 'no uid' }], sampleRate: NaN, micGain: Infinity, error: 42 },
        { availableOutputs: [{ uid: 'a', name: null, isDefault: 'y', sampleRate: 'fast' }], dualSyncMs: 'x', engineMode: 7 }],
      __vornekNativeTelemetry: [...junk, { h: 'x', s: {}, p: 7 },
        { h: [NaN, Infinity, -Infinity, 'a', null], s: [NaN, 'b', 2, -1], p: new Array(500).fill(9) },
        { h: new Array(12).fill(1), s: new Array(1000).fill(0.5) }],
      __vornekNativeRemoteEqSync: [...junk,
        { gains: 'x', bandTypes: 7, masterFilters: [], tiltDb: '3', bypassed: 'no' },
        { gains: [NaN, null, 99, -99], bandTypes: ['bogus', 3, 'notch'], masterFilters: { hpfFreq: 'high', slopeDb: null } }],
      __vornekNativeCompanionStatus: [...junk, { count: 'many' }, { connected: 'x', count: -4 }],
      __vornekNativeFullscreen: [...junk, 'true', {}],
      __vornekNativeMusicReply: [...junk, {},
        { _reqId: 'x', track: 'song', playerState: 5, volume: 'loud' },
        { _reqId: 1e12, track: { name: 7, artist: null, duration: 'long', position: NaN, artworkBase64: '<b>', embeddedLyrics: 12 } }],
      __vornekNativeVideoStatus: [...junk,
        { availableWindows: [null, { id: 'x' }, { id: -1 }, { id: 3.5 }], port: '80', mode: 5 },
        { availableWindows: 'many', host: null }],
    };
    await withPage({}, async (t) => {
      for (const tab of ['#tab-eq', '#tab-routing', '#tab-music', '#tab-video']) {
        await t.page.click(tab);
        for (const [name, payloads] of Object.entries(cases)) {
          for (const payload of payloads) await t.push(name, payload);
        }
        await t.frames(2);
      }
      // Still alive: fresh valid pushes render as usual.
      await t.push('__vornekNativeTapStatus', tapStatus({ error: 'Still rendering' }));
      assert.equal(await t.page.textContent('#error-text'), 'Still rendering');
      await t.page.click('#tab-eq'); // the meters are drawn only where they can be seen
      await t.push('__vornekNativeTelemetry', telemetryFrame(1));
      await t.frames(2);
      assert.equal(await t.page.textContent('#peak-db'), '−3.6');
      const reqId = (await t.sent('musicStatus')).at(-1).reqId;
      await t.push('__vornekNativeMusicReply', { source: 'apple-music', playerState: 'paused', track: { name: 'After junk' }, _reqId: reqId });
      assert.equal(await t.page.textContent('#track-title'), 'After junk');
    });
  });
});
