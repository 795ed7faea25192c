// Now playing: asks the native side for the player's status ("musicStatus"), sends transport
// commands ("musicAction") and renders the replies. Every request carries a fresh reqId so a
// late answer to an older request never overwrites a newer one.

import { flushKey, on, send, sendPerFrame } from './bridge.js';
import {
  $, $$, formatTime, readBool, readNumber, readObject, readString, setText,
} from './util.js';

const POLL_MS = 1500;
const UNAVAILABLE_AFTER_MS = 3000;
// "apple-music" is the wire name of the desktop's own player: whichever MPRIS player plays.
const SOURCE_NAMES = { 'apple-music': 'the media player', spotify: 'Spotify' };

const sourceRadios = $$('input[name="music-source"]');
const notice = $('#music-notice');
const stateText = $('#music-state');
const title = $('#track-title');
const artist = $('#track-artist');
const album = $('#track-album');
const artImg = $('#artwork-img');
const seek = $('#seek');
const posText = $('#pos-text');
const durText = $('#dur-text');
const playBtn = $('#play-btn');
const volume = $('#player-volume');
const volumeOut = $('#player-volume-out');
const lyrics = $('#lyrics');
const lyricsText = $('#lyrics-text');
const playerMenu = $('#music-player');
const muteBtn = $('#mute-btn');

let source = 'apple-music';
let nextReqId = 1;
let lastApplied = 0;
let answered = false;
let pollTimer = 0;
let visible = false;
let seeking = false;
// The volume handle follows the player except while the user holds it.
let draggingVolume = false;
// The player's volume before the speaker button muted it; null while not muted.
let volumeBeforeMute = null;
let lastVolume = null;
// A play/pause command whose answer is awaited: polls meanwhile see the player before it has
// paused (the pause comes after a fade) and would undo the state shown at the click.
let awaiting = 0;
let awaitingSince = 0;
const heldPolls = new Set();
const AWAIT_AT_MOST_MS = 5000;
// Position is extrapolated between polls while playing so the bar moves smoothly.
let position = { at: 0, seconds: 0, duration: 0, playing: false };

function request(type, fields = {}) {
  const reqId = nextReqId++;
  send(type, { reqId, source, ...fields });
  return reqId;
}

function action(name, value = 0, fields = {}) {
  awaiting = 0;
  heldPolls.clear();
  const reqId = request('musicAction', { action: name, value, ...fields });
  // Polls sent before the command answer with the state before it: not shown over the
  // command's own (optimistic) state.
  lastApplied = Math.max(lastApplied, reqId - 1);
  return reqId;
}

function poll() {
  const reqId = request('musicStatus');
  if (awaiting) heldPolls.add(reqId);
}

function schedulePoll() {
  clearInterval(pollTimer);
  pollTimer = 0;
  if (visible && !document.hidden) pollTimer = setInterval(poll, POLL_MS);
}

function showNotice(text) {
  notice.hidden = !text;
  setText(notice, text);
}

const capitalised = (text) => text.charAt(0).toUpperCase() + text.slice(1);

function explain(s, playerName) {
  const commandError = readString(s.commandError);
  if (commandError) return commandError;
  const permission = readString(s.permissionError);
  if (permission === 'automation-denied') {
    return `${capitalised(playerName)} refused to be controlled. Check that it allows control over MPRIS (D-Bus), then switch players or try again.`;
  }
  if (permission === 'script-error') {
    const reason = readString(s.scriptError);
    return `${capitalised(playerName)} did not answer${reason ? `: ${reason}` : '.'}`;
  }
  if (s.appRunning === false) {
    return playerName === SOURCE_NAMES['apple-music']
      ? 'No media player is running. Start one to see what is playing.'
      : `${capitalised(playerName)} is not running. Start it to see what is playing.`;
  }
  return '';
}

function artworkSource(track) {
  const b64 = readString(track.artworkBase64);
  if (b64 && /^[A-Za-z0-9+/=\s]+$/.test(b64)) return `data:image/jpeg;base64,${b64}`;
  // Addresses on the network are not loaded: the page never reaches outside its own files.
  const url = readString(track.artworkUrl);
  return url.startsWith('data:image/') ? url : '';
}

function renderPosition() {
  const { seconds, duration, playing, at } = position;
  const now = playing ? Math.min(duration || Infinity, seconds + (performance.now() - at) / 1000) : seconds;
  if (!seeking) {
    seek.max = String(Math.max(0, Math.round(duration)));
    seek.value = String(Math.round(now));
    setText(posText, formatTime(now));
  }
  setText(durText, formatTime(duration));
  seek.setAttribute('aria-valuetext', `${formatTime(now)} of ${formatTime(duration)}`);
}

function renderVolume(v) {
  lastVolume = v;
  if (v === null) {
    setText(volumeOut, '—');
    volume.disabled = true;
    muteBtn.disabled = true;
    return;
  }
  volume.disabled = false;
  muteBtn.disabled = false;
  if (!draggingVolume) {
    volume.value = String(v);
    setText(volumeOut, String(v));
  }
  if (v > 0 && volumeBeforeMute !== null) volumeBeforeMute = null;
  const muted = v === 0;
  muteBtn.setAttribute('aria-pressed', String(muted));
  muteBtn.setAttribute('aria-label', muted ? 'Unmute the player' : 'Mute the player');
}

function sendVolume(v) {
  volume.value = String(v);
  setText(volumeOut, String(v));
  sendPerFrame('playerVolume', () => {
    const reqId = nextReqId++;
    return { type: 'musicAction', fields: { reqId, action: 'volume', source, value: v } };
  });
  flushKey('playerVolume');
}

function renderPlayers(s) {
  const players = Array.isArray(s.players) ? s.players.filter((p) => readObject(p) && readString(p.id)) : [];
  const shown = readString(s.playerId);
  // The menu is for choosing among several; with one player there is nothing to choose.
  playerMenu.hidden = readString(s.source, source) !== 'apple-music' || players.length < 2;
  if (playerMenu.hidden) return;
  const wanted = [['', 'Any player'], ...players.map((p) => [readString(p.id), readString(p.name) || readString(p.id)])];
  const current = [...playerMenu.options].map((o) => [o.value, o.textContent]);
  if (JSON.stringify(current) !== JSON.stringify(wanted)) {
    playerMenu.replaceChildren(...wanted.map(([value, label]) => {
      const o = document.createElement('option');
      o.value = value;
      o.textContent = label;
      return o;
    }));
  }
  if (document.activeElement !== playerMenu) playerMenu.value = shown;
}

// The card's state at once, before the player has answered; its answer corrects it.
function showPlaying(playing, playerName) {
  playBtn.classList.toggle('playing', playing);
  playBtn.setAttribute('aria-label', playing ? 'Pause' : 'Play');
  position = { ...position, seconds: currentPosition(), at: performance.now(), playing };
  setText(stateText, `${playing ? 'Playing' : 'Paused'} in ${playerName}`);
}

function currentPosition() {
  const { seconds, duration, playing, at } = position;
  return playing ? Math.min(duration || Infinity, seconds + (performance.now() - at) / 1000) : seconds;
}

let shownName = SOURCE_NAMES['apple-music'];

function render(s) {
  const playerSource = readString(s.source, source);
  // The player's own name ("mpv", "Spotify"); the source's when the player gives none.
  const playerName = readString(s.playerName) || (SOURCE_NAMES[playerSource] ?? (playerSource || 'the player'));
  shownName = playerName;
  renderPlayers(s);
  const track = readObject(s.track);
  const playerState = readString(s.playerState, 'stopped');
  const playing = playerState === 'playing';

  showNotice(explain(s, playerName));
  setText(stateText, track ? `${playing ? 'Playing' : playerState === 'paused' ? 'Paused' : 'Stopped'} in ${playerName}` : `${capitalised(playerName)}: nothing playing`);
  playBtn.classList.toggle('playing', playing);
  playBtn.setAttribute('aria-label', playing ? 'Pause' : 'Play');

  setText(title, track ? readString(track.name) || 'Unknown title' : 'Nothing playing');
  setText(artist, track ? readString(track.artist) : '');
  setText(album, track ? readString(track.album) : '');
  const art = track ? artworkSource(track) : '';
  if (artImg.getAttribute('src') !== art) {
    if (art) artImg.src = art;
    else artImg.removeAttribute('src');
  }
  artImg.hidden = !art;
  artImg.alt = track && art ? `Artwork of ${readString(track.album) || readString(track.name)}` : '';

  position = {
    at: performance.now(),
    seconds: track ? Math.max(0, readNumber(track.position, 0)) : 0,
    duration: track ? Math.max(0, readNumber(track.duration, 0)) : 0,
    playing,
  };
  seek.disabled = !track || position.duration <= 0;
  renderPosition();

  const v = s.volume;
  renderVolume(typeof v === 'number' && Number.isFinite(v) ? Math.round(Math.min(100, Math.max(0, v))) : null);

  const words = track ? readString(track.embeddedLyrics).trim() : '';
  lyrics.hidden = !words;
  setText(lyricsText, words);

  for (const b of [$('#prev-btn'), playBtn, $('#next-btn')]) b.disabled = s.appRunning === false;
}

function onReply(payload) {
  const s = readObject(payload);
  if (!s) return;
  // Only answers to requests we made count; 0 is what the native side uses when a request had
  // no usable id, so it is shown but does not move the high-water mark.
  const reqId = readNumber(s._reqId, 0);
  if (!Number.isInteger(reqId) || reqId < 0 || reqId >= nextReqId) return;
  if (reqId !== 0 && reqId < lastApplied) return;
  if (reqId === awaiting) {
    awaiting = 0;
    heldPolls.clear();
  }
  if (heldPolls.delete(reqId) && awaiting && performance.now() - awaitingSince < AWAIT_AT_MOST_MS) return;
  lastApplied = Math.max(lastApplied, reqId);
  answered = true;
  document.getElementById('panel-music').classList.remove('unavailable');
  // A volume command is acknowledged with only the new volume; the track stays as it was.
  if (!('playerState' in s) && !('track' in s)) {
    if (typeof s.volume === 'number' && Number.isFinite(s.volume)) renderVolume(Math.round(s.volume));
    if (readString(s.commandError)) showNotice(readString(s.commandError));
    return;
  }
  render(s);
}

export function setMusicVisible(isVisible) {
  visible = isVisible;
  if (visible) poll();
  schedulePoll();
}

export function initMusic() {
  for (const r of sourceRadios) {
    r.addEventListener('change', () => {
      if (!r.checked) return;
      source = r.value;
      poll();
    });
  }
  $('#prev-btn').addEventListener('click', () => action('previous'));
  $('#next-btn').addEventListener('click', () => action('next'));
  playBtn.addEventListener('click', () => {
    showPlaying(!playBtn.classList.contains('playing'), shownName);
    awaiting = action('playpause');
    awaitingSince = performance.now();
  });
  playerMenu.addEventListener('change', () => action('choosePlayer', 0, { player: playerMenu.value }));
  muteBtn.addEventListener('click', () => {
    if (lastVolume === null) return;
    if (lastVolume > 0) {
      const before = lastVolume;
      sendVolume(0);
      renderVolume(0);
      volumeBeforeMute = before;
    } else {
      const back = volumeBeforeMute ?? 50;
      volumeBeforeMute = null;
      sendVolume(back);
      renderVolume(back);
    }
  });
  seek.addEventListener('input', () => {
    seeking = true;
    setText(posText, formatTime(seek.valueAsNumber));
  });
  seek.addEventListener('change', () => {
    seeking = false;
    position = { ...position, seconds: seek.valueAsNumber, at: performance.now() };
    action('seek', seek.valueAsNumber);
  });
  volume.addEventListener('pointerdown', () => { draggingVolume = true; });
  volume.addEventListener('input', () => {
    draggingVolume = true;
    setText(volumeOut, String(volume.valueAsNumber));
    sendPerFrame('playerVolume', () => {
      const reqId = nextReqId++;
      return { type: 'musicAction', fields: { reqId, action: 'volume', source, value: volume.valueAsNumber } };
    });
  });
  volume.addEventListener('change', () => {
    draggingVolume = false;
    flushKey('playerVolume');
  });
  volume.addEventListener('pointerup', () => { draggingVolume = false; });
  document.addEventListener('visibilitychange', schedulePoll);
  setInterval(() => position.playing && !document.hidden && renderPosition(), 500);

  on('musicReply', onReply);
  poll();
  setTimeout(() => {
    if (answered) return;
    document.getElementById('panel-music').classList.add('unavailable');
    setText(stateText, 'Not available');
    showNotice('Now playing is not available: the player controller did not answer.');
  }, UNAVAILABLE_AFTER_MS);
}
