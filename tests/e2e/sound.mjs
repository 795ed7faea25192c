// Sound in and out of the private sound server: a steady tone played as another application,
// and the level of what an output plays, read from its monitor.

import { execFileSync, spawn } from 'node:child_process';
import { Readable } from 'node:stream';

const RATE = 48000;

// A 1-second stereo block of an integral number of cycles, so the tone loops without a click.
function toneBlock(frequency, amplitude) {
  const block = Buffer.alloc(RATE * 4);
  for (let i = 0; i < RATE; i++) {
    const v = Math.round(amplitude * 32767 * Math.sin((2 * Math.PI * frequency * i) / RATE));
    block.writeInt16LE(v, i * 4);
    block.writeInt16LE(v, i * 4 + 2);
  }
  return block;
}

// Plays the tone until stopped, as the application `name`.
export function playTone(frequency, amplitude, name, env) {
  const block = toneBlock(frequency, amplitude);
  const proc = spawn('pacat', ['--playback', '--raw', '--format=s16le', `--rate=${RATE}`, '--channels=2',
    '--latency-msec=50', `--property=application.name=${name}`], { env, stdio: ['pipe', 'ignore', 'inherit'] });
  const source = new Readable({ read() { this.push(block); } });
  source.pipe(proc.stdin);
  proc.stdin.on('error', () => {});
  return { stop: () => { source.unpipe(); proc.kill('SIGTERM'); } };
}

// The RMS level in dB full scale of what `sink` plays, over `ms` after a settling time.
export function level(sink, env, { ms = 600, settle = 300 } = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn('parec', ['-d', `${sink}.monitor`, '--raw', '--format=s16le', `--rate=${RATE}`,
      '--channels=2', '--latency-msec=20'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    const chunks = [];
    proc.stdout.on('data', (c) => chunks.push(c));
    proc.on('error', reject);
    setTimeout(() => proc.kill('SIGTERM'), settle + ms + 100);
    proc.on('close', () => {
      const data = Buffer.concat(chunks);
      const skip = Math.floor((settle * RATE) / 1000) * 4;
      let sum = 0;
      let n = 0;
      for (let at = skip; at + 4 <= data.length; at += 2) {
        const v = data.readInt16LE(at) / 32768;
        sum += v * v;
        n++;
      }
      resolve(n ? 10 * Math.log10(sum / n + 1e-12) : -120);
    });
  });
}

// The sink each playing application's stream is on, by application name.
export function streamSinks(env) {
  const sinks = JSON.parse(execFileSync('pactl', ['-f', 'json', 'list', 'short', 'sinks'], { env }));
  const names = new Map(sinks.map((s) => [s.index, s.name]));
  const inputs = JSON.parse(execFileSync('pactl', ['-f', 'json', 'list', 'sink-inputs'], { env }));
  return Object.fromEntries(inputs.map((i) => [i.properties['application.name'], names.get(i.sink)]));
}
