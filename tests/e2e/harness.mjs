// Starts what an end-to-end test needs and gives it a WebDriver session on the real application:
// a private Xvfb display, WebKitWebDriver, and `tarnwick --automation` with its data in a temporary
// home folder. Plain W3C WebDriver over HTTP; no browser is downloaded.
import {execFileSync, spawn, spawnSync} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(HERE, '..', '..');
export const APP_BINARY = process.env.TARNWICK_BIN || path.join(REPO, 'build', 'tarnwick');
export const OUTPUT_DIR = path.join(REPO, 'test-output');
export const SCREEN = {width: 1920, height: 1080};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitUntil(what, check, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await check()) return;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Children are logged into the run's folder, so a failing run leaves what they said.
function startChild(command, args, env, logFile, cwd = undefined) {
  const log = fs.openSync(logFile, 'a');
  const child = spawn(command, args, {env, cwd, stdio: ['ignore', log, log]});
  fs.closeSync(log);
  return child;
}

export function stopChild(child) {
  if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
}

/** A private Xvfb display; resolves to {xvfb, display}. */
export async function startXvfb(runDir) {
  for (let attempt = 0; attempt < 20; attempt++) {
    const display = 100 + Math.floor(Math.random() * 400);
    if (fs.existsSync(`/tmp/.X11-unix/X${display}`) || fs.existsSync(`/tmp/.X${display}-lock`)) continue;
    const xvfb = startChild('Xvfb', [`:${display}`, '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`, '-nolisten', 'tcp'],
      process.env, path.join(runDir, 'xvfb.log'));
    try {
      await waitUntil('Xvfb', () => xvfb.exitCode !== null || fs.existsSync(`/tmp/.X11-unix/X${display}`), 10000);
    } catch (error) {
      stopChild(xvfb);
      throw error;
    }
    if (xvfb.exitCode === null) return {xvfb, display: `:${display}`};
  }
  throw new Error('no free X display for Xvfb');
}

/** A W3C WebDriver session: thin calls that throw with the driver's message on failure. */
export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  async call(method, route, body) {
    const answer = await fetch(`${this.base}/session/${this.id}${route}`, {
      method,
      headers: {'Content-Type': 'application/json'},
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const data = await answer.json();
    if (!answer.ok) throw new Error(`${method} ${route}: ${JSON.stringify(data.value)}`);
    return data.value;
  }

  /** Runs a function body in the page and returns its value (a promise's value, once settled). */
  execute(script, ...args) {
    return this.call('POST', '/execute/sync', {script, args});
  }

  /** Calls __SHELL__.core.invoke; answers {ok, value} or {ok: false, error} so rejections can be inspected. */
  invoke(cmd, args) {
    return this.execute(`return window.__SHELL__.core.invoke(arguments[0], arguments[1]).then(
      (value) => ({ok: true, value}), (error) => ({ok: false, error: String(error)}));`, cmd, args);
  }

  windowRect() {
    return this.call('GET', '/window/rect');
  }

  setWindowRect(rect) {
    return this.call('POST', '/window/rect', rect);
  }

  async screenshot(file) {
    const png = await this.call('GET', '/screenshot');
    fs.mkdirSync(path.dirname(file), {recursive: true});
    fs.writeFileSync(file, Buffer.from(png, 'base64'));
  }
}

const SHELL_READY = "return document.readyState === 'complete' && typeof window.__SHELL__ === 'object';";

/**
 * Starts Xvfb, WebKitWebDriver and the application; resolves once `ready` (by default: the page has
 * loaded and the shell's interface is present) holds in the page. `prepare(parts)`, when given, runs
 * before the application starts, with the temporary home and data folders in place (a benchmark puts an
 * index there). The application runs in the working folder `cwd` (by default the test runner's).
 * `home`, when given, is the home folder of an earlier launch to start again on (the caller removes
 * it); `env` adds variables to the application's environment (a session bus, say).
 * `stop()` ends everything and removes the temporary home folder.
 */
export async function launchApp({binary = APP_BINARY, ready = SHELL_READY, prepare = null, readyTimeoutMs = 20000, cwd = undefined,
  home = null, env: extraEnv = {}} = {}) {
  if (!fs.existsSync(binary)) throw new Error(`${binary} does not exist: build the project first`);
  const ownHome = !home;
  if (ownHome) home = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-e2e-'));
  const runDir = path.join(home, 'logs');
  fs.mkdirSync(runDir, {recursive: true});
  const parts = {home, ownHome, runDir, dataDir: path.join(home, 'data', 'com.brelvix.tarnwick')};
  try {
    if (prepare) await prepare(parts);
    Object.assign(parts, await startXvfb(runDir));
    const env = {
      ...process.env,
      DISPLAY: parts.display,
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_RUNTIME_DIR: home,
      NO_AT_BRIDGE: '1',
      GDK_BACKEND: 'x11',
    };
    // The two clicks of a WebDriver double click can arrive further apart than GTK's 400 ms when the
    // application runs slowly (under the sanitizers); a wider window keeps them one double click.
    fs.mkdirSync(path.join(env.XDG_CONFIG_HOME, 'gtk-3.0'), {recursive: true});
    fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-double-click-time=2000\n');
    delete env.WAYLAND_DISPLAY;
    delete env.DBUS_SESSION_BUS_ADDRESS;
    Object.assign(env, extraEnv);
    parts.env = env;
    const port = await freePort();
    parts.driver = startChild('WebKitWebDriver', [`--port=${port}`], env, path.join(runDir, 'webdriver.log'), cwd);
    const base = `http://127.0.0.1:${port}`;
    await waitUntil('WebKitWebDriver', async () => {
      try {
        return (await fetch(`${base}/status`)).ok;
      } catch {
        return false;
      }
    });
    const created = await fetch(`${base}/session`, {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({capabilities: {alwaysMatch: {'webkitgtk:browserOptions': {binary, args: ['--automation']}}}}),
    });
    const data = await created.json();
    if (!created.ok) throw new Error(`no WebDriver session: ${JSON.stringify(data.value)}`);
    parts.session = new Session(base, data.value.sessionId);
    // A page that is still navigating refuses scripts for a moment; that counts as not ready yet.
    if (ready) await waitUntil('the page', () => parts.session.execute(ready).catch(() => false), readyTimeoutMs);
  } catch (error) {
    await stop(parts);
    throw error;
  }
  return {...parts, stop: () => stop(parts)};
}

async function stop(parts) {
  if (parts.session) await parts.session.call('DELETE', '').catch(() => {});
  await stopAndWait(parts.driver);
  await stopAndWait(parts.xvfb);
  if (parts.ownHome) await removeHome(parts.home);
}

// The web view's helper processes outlive the application by a moment and may still write their
// caches; removal is retried for a few seconds, then the folder is left to the system's cleaning. A
// tree deeper than the system takes in one path is left to rm(1), which walks it folder by folder.
export async function removeHome(home) {
  for (let attempt = 0; attempt < 20; attempt++) {
    try {
      fs.rmSync(home, {recursive: true, force: true});
      return;
    } catch (error) {
      if (error.code === 'ENAMETOOLONG' && spawnSync('rm', ['-rf', home]).status === 0) return;
      await sleep(250);
    }
  }
  console.warn(`could not remove ${home}`);
}

async function stopAndWait(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await Promise.race([exited, sleep(3000)]);
}

/** The list of top-level X window names on the app's display (dialogs included). */
export function windowNames(display) {
  return new Promise((resolve) => {
    const child = spawn('xwininfo', ['-root', '-tree'], {env: {...process.env, DISPLAY: display}});
    let text = '';
    child.stdout.on('data', (chunk) => { text += chunk; });
    child.on('close', () => resolve([...text.matchAll(/"([^"]*)"/g)].map((match) => match[1])));
    child.on('error', () => resolve([]));
  });
}

/** The _NET_WM_ICON numbers (width, height, then ARGB pixels) of the window titled `title`. */
export function windowIcon(display, title) {
  return new Promise((resolve) => {
    const child = spawn('xprop', ['-name', title, '-notype', '-f', '_NET_WM_ICON', '32c', ' = $0+\\n', '_NET_WM_ICON'], {env: {...process.env, DISPLAY: display}});
    let text = '';
    child.stdout.on('data', (chunk) => { text += chunk; });
    child.on('close', () => resolve((text.split('=')[1] || '').split(',').map((n) => Number(n.trim())).filter(Number.isFinite)));
    child.on('error', () => resolve([]));
  });
}

/**
 * Starts a scan of the library through the page's shell and answers the phases of its scan-progress
 * events, up to done or error (or about twenty seconds).
 */
export function scanPhases(session, libId) {
  return session.execute(`
    const seen = [];
    return window.__SHELL__.event.listen('scan-progress', (e) => seen.push(e.payload.phase)).then(async () => {
      await window.__SHELL__.core.invoke('scan_library', {libId: arguments[0]});
      for (let i = 0; i < 400 && !seen.includes('done') && !seen.includes('error'); i++)
        await new Promise((resolve) => setTimeout(resolve, 50));
      return seen;
    });`, libId);
}

/** Where the thumbnail pass writes the JPEG thumbnail of the file at `relPath` of the library. */
export function thumbnailPath(dataDir, libId, relPath) {
  const hash = crypto.createHash('md5').update(relPath).digest('hex').slice(0, 16);
  return path.join(dataDir, 'thumbs', libId, hash.slice(0, 2), `${hash}.jpg`);
}

/**
 * Polls a function body in the page until it returns a truthy value and answers that value. A page that
 * is reloading answers an error, which counts as not yet.
 */
export async function waitFor(session, what, script, timeoutMs = 60000, ...args) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await session.execute(script, ...args);
      if (last) return last;
    } catch (error) {
      last = String(error);
    }
    await new Promise((resolve) => setTimeout(resolve, 40));
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

/** The parent process id of `pid` from /proc, or 0 when it has gone. */
function parentOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
  }
}

/** Whether the process runs (or is stopped); one that has ended, a zombie not yet reaped included, does not. */
export function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

/** The processes below `pid` (its children, their children, …) as {pid, name}. */
export function descendants(pid) {
  const all = fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).map(Number);
  const below = new Set([pid]);
  for (let grown = true; grown;) {
    grown = false;
    for (const p of all) {
      if (!below.has(p) && below.has(parentOf(p))) {
        below.add(p);
        grown = true;
      }
    }
  }
  below.delete(pid);
  return [...below].map((p) => {
    let name = '';
    try { name = fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim(); } catch { /* gone meanwhile */ }
    return {pid: p, name};
  });
}

/**
 * The application's own process: the child of WebKitWebDriver named tarnwick (by name, since a wrapper
 * such as sanitized-app.sh execs the executable in its own place).
 */
export function appProcess(app) {
  for (const p of descendants(app.driver.pid)) {
    if (parentOf(p.pid) === app.driver.pid && p.name === 'tarnwick') return p.pid;
  }
  throw new Error('the application process was not found');
}

/** Saves a screenshot to test-output/ once the page has drawn two frames and settled a moment. */
export async function shot(session, name) {
  await session.execute('return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true))));');
  await sleep(250);
  await session.screenshot(path.join(OUTPUT_DIR, name));
}

/** Real key presses through WebDriver (W3C key values: arrows, Escape and friends are in the private-use area). */
export async function press(session, ...keys) {
  const actions = [];
  for (const k of keys) actions.push({type: 'keyDown', value: k}, {type: 'keyUp', value: k});
  await session.call('POST', '/actions', {actions: [{type: 'key', id: 'kb', actions}]});
  await session.call('DELETE', '/actions');
}

/** Writes a library folder: each relative path gets its text, or the output of ffmpeg with the given arguments. */
export function writeLibrary(dir, files) {
  for (const [rel, make] of Object.entries(files)) {
    const file = path.join(dir, rel);
    fs.mkdirSync(path.dirname(file), {recursive: true});
    if (typeof make === 'string') fs.writeFileSync(file, make);
    else execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...make, file]);
  }
  return dir;
}

/**
 * Starts the application at 1360×900 and links the folder that `makeLibrary(home)` writes, as a chosen
 * folder is linked (reload, scan, done, reload); resolves to the app once `browsing` holds in the page.
 */
export async function launchWithLibrary(makeLibrary, browsing) {
  const app = await launchApp({ready: "return document.readyState === 'complete' && !!window.Desktop;"});
  try {
    await app.session.setWindowRect({width: 1360, height: 900});
    await app.session.execute('window.Desktop.pickPath(arguments[0]); return true;', makeLibrary(app.home));
    await waitFor(app.session, 'the browser after the first scan', browsing, 90000);
  } catch (error) {
    await app.stop();
    throw error;
  }
  return app;
}

/**
 * In the page: `catchChannelToken()` resolves to the channel token that the page's core script sends
 * with its calls, caught from one real call by a stand-in for fetch; lets a test send channel requests
 * of its own making as the page's own.
 */
export const CATCH_CHANNEL_TOKEN = `
  const catchChannelToken = () => {
    const real = window.fetch;
    let token = null;
    window.fetch = (url, init) => {
      token = new Headers(init && init.headers).get('X-Tarnwick-Token');
      return real(url, init);
    };
    return window.__SHELL__.core.invoke('list_libraries', {}).then(() => token, () => token)
      .finally(() => { window.fetch = real; });
  };`;

/** The page's channel token (see CATCH_CHANNEL_TOKEN). */
export function channelToken(session) {
  return session.execute(`${CATCH_CHANNEL_TOKEN} return catchChannelToken();`);
}
