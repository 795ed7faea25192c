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

let source = 'apple-music';
let nextReqId = 1;
let lastApplied = 0;
let answered = false;
let pollTimer = 0;
let visible = false;
let seeking = false;
// Position is extrapolated between polls while playing so the bar moves smoothly.
let position = { at: 0, seconds: 0, duration: 0, playing: false };

function request(type, fields = {}) {
  const reqId = nextReqId++;
  send(type, { reqId, source, ...fields });
  return reqId;
}

function action(name, value = 0) {
  request('musicAction', { action: name, value });
}

function poll() {
  request('musicStatus');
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
  if (v === null) {
    setText(volumeOut, '—');
    volume.disabled = true;
    return;
  }
  volume.disabled = false;
  if (document.activeElement !== volume) volume.value = String(v);
  setText(volumeOut, String(v));
}

function render(s) {
  const playerSource = readString(s.source, source);
  const playerName = SOURCE_NAMES[playerSource] ?? (playerSource || 'the player');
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
  lastApplied = Math.max(lastApplied, reqId);
  answered = true;
  document.getElementById('panel-music').classList.remove('unavailable');
  // A volume command is acknowledged with only the new volume; the track stays as it was.
  if (!('playerState' in s) && !('track' in s)) {
    if (typeof s.volume === 'number' && Number.isFinite(s.volume)) renderVolume(Math.round(s.volume));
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
  playBtn.addEventListener('click', () => action('playpause'));
  seek.addEventListener('input', () => {
    seeking = true;
    setText(posText, formatTime(seek.valueAsNumber));
  });
  seek.addEventListener('change', () => {
    seeking = false;
    position = { ...position, seconds: seek.valueAsNumber, at: performance.now() };
    action('seek', seek.valueAsNumber);
  });
  volume.addEventListener('input', () => {
    setText(volumeOut, String(volume.valueAsNumber));
    sendPerFrame('playerVolume', () => {
      const reqId = nextReqId++;
      return { type: 'musicAction', fields: { reqId, action: 'volume', source, value: volume.valueAsNumber } };
    });
  });
  volume.addEventListener('change', () => flushKey('playerVolume'));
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
