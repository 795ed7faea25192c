// A minimal W3C WebDriver client for WebKitWebDriver: plain HTTP and JSON over fetch. Each
// session starts the program itself (the "webkitgtk:browserOptions" capability), and the
// program hands the session its own web view (--automation).

import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:net';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
export const Key = Object.freeze({
  null: '\uE000', tab: '\uE004', enter: '\uE007', control: '\uE009', end: '\uE010',
  home: '\uE011', left: '\uE012', up: '\uE013', right: '\uE014', down: '\uE015',
});
// Ctrl+<key>: the control key stays down until the null key releases it.
export const ctrl = (key) => `${Key.control}${key}${Key.null}`;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(what, fn, { timeout = 15000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(interval);
  }
}

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The processes whose parent is `pid` and whose command name is `name`.
export function childrenNamed(pid, name) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const comm = stat.slice(stat.indexOf('(') + 1, close);
      const ppid = Number(stat.slice(close + 2).split(' ')[1]);
      if (ppid === pid && comm === name.slice(0, 15)) found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

export function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/\) [ZX] /.test(stat);
  } catch {
    return false;
  }
}

export class Driver {
  static async start(env, log) {
    const port = await freePort();
    const proc = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', log, log] });
    const driver = new Driver(proc, `http://127.0.0.1:${port}`);
    await waitFor('WebKitWebDriver', async () => (await fetch(`${driver.base}/status`)).ok);
    return driver;
  }

  constructor(proc, base) {
    this.proc = proc;
    this.base = base;
  }

  async call(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      headers: { 'Content-Type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value).slice(0, 400)}`);
    return json.value;
  }

  // Starts the program with `args` and returns a session on its page.
  async session(binary, args) {
    const value = await this.call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    return new Session(this, value.sessionId);
  }

  stop() {
    this.proc.kill('SIGTERM');
  }
}

export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  call(method, path, body) {
    return this.driver.call(method, `/session/${this.id}${path}`, body);
  }

  // Runs `fn` (a function or its source) in the page with `args` and returns its result.
  exec(fn, ...args) {
    const source = typeof fn === 'function' ? fn.toString() : fn;
    return this.call('POST', '/execute/sync', { script: `return (${source}).apply(null, arguments);`, args });
  }

  async element(css) {
    const value = await this.call('POST', '/element', { using: 'css selector', value: css });
    return value[ELEMENT];
  }

  async keys(css, text) {
    await this.call('POST', `/element/${await this.element(css)}/value`, { text });
  }

  async click(css) {
    await this.call('POST', `/element/${await this.element(css)}/click`, {});
  }

  async value(css) {
    return this.exec((sel) => document.querySelector(sel).value, css);
  }

  async setWindowSize(width, height) {
    return this.call('POST', '/window/rect', { width, height });
  }

  async end() {
    try {
      await this.call('DELETE', '');
    } catch {
      // the program is gone already
    }
  }
}
