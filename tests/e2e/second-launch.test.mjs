// Launching the application again while it runs on the same data directory: the second launch hands
// over to the running one and ends, with no session bus, with one bus shared by both, and with a bus
// of its own; ratings made before and after it survive a restart. Another data directory runs beside
// it on the same bus, a killed instance leaves nothing that stops the next launch, and hostile peers on
// the channel of the running instance neither crash nor hold it.
import assert from 'node:assert/strict';
import {spawn, spawnSync} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {after, test} from 'node:test';

import {APP_BINARY, appProcess, launchApp, press, removeHome, running, waitFor, waitUntil, windowNames, writeLibrary} from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const BROWSING = `return document.readyState === 'complete' && !!document.querySelector('#tree .tn') &&
  document.getElementById('scanbar').hidden && document.querySelectorAll('#body [data-i]').length === 2;`;
const BOOTED = "return document.readyState === 'complete' && !!window.Desktop;";
const LIBRARY = {'a.txt': 'first file\n', 'b.txt': 'second file\n'};
const shortHash = (text) => crypto.createHash('md5').update(text).digest('hex').slice(0, 16);

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// A session bus without service files: nothing is started on it on demand (the accessibility bus, say),
// so the test's processes are only the ones it starts.
const BUS_CONFIG = `<busconfig><type>session</type><listen>unix:tmpdir=${os.tmpdir()}</listen><auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>`;
let busConfigFile;
function busConfig() {
  if (!busConfigFile) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-bus-'));
    cleanups.push(() => fs.rmSync(folder, {recursive: true, force: true}));
    busConfigFile = path.join(folder, 'session.conf');
    fs.writeFileSync(busConfigFile, BUS_CONFIG);
  }
  return busConfigFile;
}

/** A session bus of the test's own: {address}; ended with the test file. */
async function startBus() {
  const daemon = spawn('dbus-daemon', [`--config-file=${busConfig()}`, '--nofork', '--print-address=1'], {stdio: ['ignore', 'pipe', 'ignore']});
  cleanups.push(() => { if (running(daemon.pid)) daemon.kill('SIGKILL'); });
  let text = '';
  daemon.stdout.on('data', (chunk) => { text += chunk; });
  await waitUntil('the session bus', () => text.includes('\n'), 10000);
  return {address: text.trim()};
}

/**
 * Starts the executable once more in the environment `env` (through `dbus-run-session` when `ownBus`),
 * as a second click on the icon does; answers how it ended, or {status: 'running'} (after killing it)
 * when it has not ended within 15 seconds.
 */
function launchAgain(env, {ownBus = false} = {}) {
  const [command, args] = ownBus ? ['dbus-run-session', [`--config-file=${busConfig()}`, '--', APP_BINARY]] : [APP_BINARY, []];
  const child = spawn(command, args, {env, stdio: ['ignore', 'ignore', 'pipe']});
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      resolve({status: 'running', stderr});
    }, 15000);
    child.on('exit', (status, signal) => {
      clearTimeout(timer);
      resolve({status, signal, stderr});
    });
  });
}

/** The startup id that the window named Tarnwick carries (the desktop's token of the launch it answered). */
function startupIdOfWindow(display) {
  const shown = spawnSync('xprop', ['-name', 'Tarnwick', '_NET_STARTUP_ID'], {env: {...process.env, DISPLAY: display}, encoding: 'utf8'});
  return (shown.stdout.match(/= "(.*)"/) || [])[1];
}

const mainWindows = async (display) => (await windowNames(display)).filter((name) => name === 'Tarnwick').length;

/** The web processes serving this home folder's data. */
function webProcesses(home) {
  return fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProc') &&
        fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home}`);
    } catch {
      return false;
    }
  }).length;
}

/** Rates the card of file `name` with `stars` stars by keyboard, as the user does. */
async function rate(session, name, stars) {
  const clicked = await session.execute(`const card = [...document.querySelectorAll('#body [data-i]')]
      .find((el) => el.textContent.includes(arguments[0]));
    if (!card) return false;
    card.dispatchEvent(new MouseEvent('click', {bubbles: true}));
    return true;`, name);
  assert.ok(clicked, `no card of ${name}`);
  await press(session, String(stars));
}

/** The stored ratings of the page, by file hash. */
const storedRates = (session) => session.execute(`const key = Object.keys(localStorage).find((k) => k.startsWith('tarnwick.marks.v1:'));
  const marks = key ? JSON.parse(localStorage.getItem(key)) : {};
  return Object.fromEntries(Object.entries(marks).map(([hash, mark]) => [hash, Number(mark.r)]));`);

/** A home folder of the test's own, kept across the launches that restart on it. */
function testHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-again-'));
  cleanups.push(() => removeHome(home));
  return home;
}

async function launchWithLibrary(env) {
  const app = await launchApp({ready: BOOTED, env, home: testHome()});
  const lib = writeLibrary(path.join(app.home, 'lib'), LIBRARY);
  await app.session.execute('window.Desktop.pickPath(arguments[0]); return true;', lib);
  await waitFor(app.session, 'the browser after the first scan', BROWSING, 90000);
  return app;
}

/** Closes the window as the user does and waits for the process to end. */
async function closeWindow(app) {
  const pid = appProcess(app);
  await app.session.call('DELETE', '/window').catch(() => {});
  await waitUntil('the end of the application', () => !running(pid), 30000);
  await app.stop();
}

const CASES = [
  {name: 'without a session bus', firstBus: false, secondBus: 'same'},
  {name: 'with one session bus for both', firstBus: true, secondBus: 'same'},
  {name: 'with a bus of its own for the second launch', firstBus: true, secondBus: 'own'},
];

for (const {name, firstBus, secondBus} of CASES) {
  test(`a second launch on the same data directory hands over and ends, ${name}; ratings survive a restart`, async () => {
    const busEnv = firstBus ? {DBUS_SESSION_BUS_ADDRESS: (await startBus()).address} : {};
    const app = await launchWithLibrary(busEnv);
    try {
      await rate(app.session, 'a.txt', 3);
      const windows = await mainWindows(app.display);
      const webBefore = webProcesses(app.home);
      assert.equal(webBefore, 1);

      // The desktop's startup id of the second launch goes to the running window, which presents itself.
      const token = `tarnwick-e2e-${process.pid}-${Date.now()}_TIME${Date.now() % 100000}`;
      const started = Date.now();
      const second = await launchAgain({...app.env, DESKTOP_STARTUP_ID: token}, {ownBus: secondBus === 'own'});
      assert.deepEqual({status: second.status, signal: second.signal}, {status: 0, signal: null}, second.stderr);
      assert.ok(Date.now() - started < 10000, `the second launch took ${Date.now() - started} ms`);
      assert.equal(startupIdOfWindow(app.display), token);
      assert.equal(await mainWindows(app.display), windows);
      assert.equal(webProcesses(app.home), webBefore);
      assert.ok(running(appProcess(app)), 'the first instance ended');

      await rate(app.session, 'b.txt', 5);
      // The web view writes its storage out a moment after a change.
      await sleep(1500);
      await closeWindow(app);
    } finally {
      await app.stop();
    }
    const again = await launchApp({ready: BOOTED, home: app.home, env: busEnv});
    try {
      await waitFor(again.session, 'the browser after the restart', BROWSING, 60000);
      assert.deepEqual(await storedRates(again.session), {[shortHash('a.txt')]: 3, [shortHash('b.txt')]: 5});
    } finally {
      await again.stop();
    }
  });
}

test('another data directory on the same bus runs beside the first', async () => {
  const bus = await startBus();
  const app = await launchApp({env: {DBUS_SESSION_BUS_ADDRESS: bus.address}});
  const other = testHome();
  const child = spawn(APP_BINARY, [], {env: {...app.env, HOME: other, XDG_DATA_HOME: path.join(other, 'data')}, stdio: 'ignore'});
  try {
    const windows = await mainWindows(app.display);
    await waitUntil('the window of the other data directory', async () => (await mainWindows(app.display)) > windows, 30000);
    assert.ok(running(child.pid), 'the launch on another data directory ended');
    assert.equal(webProcesses(other), 1);
    assert.ok(running(appProcess(app)));
  } finally {
    if (running(child.pid)) child.kill('SIGTERM');
    await app.stop();
  }
});

test('a killed instance leaves no lock that stops the next launch, which then holds it', async () => {
  const app = await launchApp({home: testHome()});
  try {
    process.kill(appProcess(app), 'SIGKILL');
    await waitUntil('the end of the killed instance', () => { try { appProcess(app); return false; } catch { return true; } }, 10000);
  } finally {
    await app.stop();
  }
  const next = await launchApp({home: app.home});
  try {
    assert.equal((await next.session.invoke('list_libraries', {})).ok, true);
    const second = await launchAgain(next.env);
    assert.deepEqual({status: second.status, signal: second.signal}, {status: 0, signal: null}, second.stderr);
    assert.ok(running(appProcess(next)));
  } finally {
    await next.stop();
  }
});

/** Opens a connection to the channel, writes `bytes` (if any) and leaves it open; answers the socket. */
function peer(socketPath, bytes) {
  return new Promise((resolve) => {
    const socket = net.createConnection(socketPath, () => {
      if (bytes) socket.write(bytes);
      resolve(socket);
    });
    socket.on('error', () => resolve(socket));
  });
}

test('hostile peers on the channel neither crash nor hold the running instance, and other users cannot reach it', async () => {
  const app = await launchApp();
  try {
    const folder = path.join(app.dataDir, 'instance');
    const socketPath = path.join(folder, 'socket');
    assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
    assert.equal(fs.statSync(socketPath).mode & 0o777, 0o600);

    const hostile = [
      Buffer.alloc(256 * 1024, 'x'),                                  // no line end, far past any request
      Buffer.from([0, 0xff, 0xfe, 0x0a]),                             // binary bytes
      Buffer.from('present ' + 'x'.repeat(100000) + '\n'),            // a token beyond any bound
      Buffer.from('present \u001b]0;title\u0007\n'),                   // control characters in the token
      Buffer.from('quit\npresent\n'),                                 // an unknown word first
      null,                                                           // silent, kept open
    ];
    const sockets = await Promise.all([...hostile, ...Array(40).fill(null)].map((bytes) => peer(socketPath, bytes)));
    try {
      const started = Date.now();
      const answer = await app.session.invoke('list_libraries', {});
      assert.equal(answer.ok, true);
      assert.ok(Date.now() - started < 3000, 'the main loop was held');
      assert.ok(running(appProcess(app)));
    } finally {
      for (const socket of sockets) socket.destroy();
    }
    // Once the silent peers are gone, a real launch is heard again.
    const second = await launchAgain(app.env);
    assert.deepEqual({status: second.status, signal: second.signal}, {status: 0, signal: null}, second.stderr);

    // Another local user, with every folder above the channel opened to it, is still kept out.
    for (let dir = app.dataDir; dir !== path.dirname(app.home); dir = path.dirname(dir)) fs.chmodSync(dir, 0o755);
    const intruder = spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', '/usr/bin/python3', '-c',
      'import socket, sys; s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"present\\n"); print(s.recv(64))',
      socketPath], {encoding: 'utf8'});
    assert.notEqual(intruder.status, 0, intruder.stdout);
    assert.match(intruder.stderr, /PermissionError/);
    assert.ok(running(appProcess(app)));
  } finally {
    await app.stop();
  }
});

/** The processor time the process has used so far, in clock ticks. */
function cpuTicks(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

test('a running instance out of descriptors rests instead of spinning, and hears launches again once it has some', async () => {
  const app = await launchApp();
  try {
    const pid = appProcess(app);
    const limits = spawnSync('prlimit', ['--pid', String(pid), '--nofile', '--raw', '--noheadings', '--output=SOFT,HARD'], {encoding: 'utf8'});
    const [soft, hard] = limits.stdout.trim().split(/\s+/);
    // The lowest free descriptor becomes the limit: no new one can be had.
    const open = new Set(fs.readdirSync(`/proc/${pid}/fd`).map(Number));
    let lowestFree = 0;
    while (open.has(lowestFree)) lowestFree++;
    assert.equal(spawnSync('prlimit', ['--pid', String(pid), `--nofile=${lowestFree}:${hard}`]).status, 0);
    let waiting;
    try {
      waiting = await peer(path.join(app.dataDir, 'instance', 'socket'), 'present\n');
      await sleep(300);
      const before = cpuTicks(pid);
      await sleep(2000);
      const used = cpuTicks(pid) - before;
      assert.ok(used < 50, `the application used ${used} ticks of processor time in 2 s while it could not take a peer`);
    } finally {
      spawnSync('prlimit', ['--pid', String(pid), `--nofile=${soft}:${hard}`]);
    }
    const answer = await new Promise((resolve) => {
      let text = '';
      waiting.on('data', (chunk) => { text += chunk; });
      waiting.on('close', () => resolve(text));
      setTimeout(() => resolve(text), 5000);
    });
    waiting.destroy();
    assert.equal(answer, 'presented\n');
    const second = await launchAgain(app.env);
    assert.deepEqual({status: second.status, signal: second.signal}, {status: 0, signal: null}, second.stderr);
    assert.ok(running(pid));
  } finally {
    await app.stop();
  }
});
