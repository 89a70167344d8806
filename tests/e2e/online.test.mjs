// End-to-end tests of libraries whose drive is away, through the real executable in a real window: a
// share that stops answering (a FUSE file system that holds every call while it is switched off, the
// way a hard network mount holds its callers) while the application runs and when it starts, and an
// unmounted drive whose mount point stays behind as an empty folder. Throughout, the window answers,
// the library shows offline with its index browsable, and its index is left as it was.
import assert from 'node:assert/strict';
import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, describe, test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {appProcess, launchApp, launchWithLibrary, removeHome, shot, waitFor, waitUntil, writeLibrary} from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What a person would still call an answer from a window that works; far above the one second the
// application waits for a folder, far below a frozen window.
const ANSWER_WITHIN_MS = 5000;
// A frozen window holds every WebDriver call for good; the test then fails here and its cleanup frees it.
const TEST_TIMEOUT_MS = 120000;

const BROWSING = `return document.readyState === 'complete' && !!document.querySelector('#tree .tn') &&
  document.querySelectorAll('#body [data-i]').length > 0;`;
const SCAN_IDLE = "return document.getElementById('scanbar').hidden;";
const STATUS = "return document.getElementById('status').textContent;";

const FILES = {
  'a.png': ['-f', 'lavfi', '-i', 'color=red:s=64x48', '-frames:v', '1'],
  'sub/b.png': ['-f', 'lavfi', '-i', 'color=green:s=48x64', '-frames:v', '1'],
  'sub/tone.wav': ['-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', '-ac', '1'],
  'notes.txt': 'notes\n',
};

/** A page command's answer ({ok, value} or {ok: false, error}) and how long it took; 'no answer' after twice the bound. */
async function timedInvoke(session, command, args = {}) {
  const started = Date.now();
  const answer = await Promise.race([session.invoke(command, args), sleep(2 * ANSWER_WITHIN_MS).then(() => 'no answer')]);
  return {answer, ms: Date.now() - started};
}

async function answered(session, command, args = {}) {
  const {answer, ms} = await timedInvoke(session, command, args);
  assert.notEqual(answer, 'no answer', `${command} was not answered: the window is frozen`);
  assert.ok(ms < ANSWER_WITHIN_MS, `${command} took ${ms} ms`);
  return answer;
}

/** Starts a scan through the page's shell and answers its last event (done or error). */
function scanToEnd(session, libId) {
  return session.execute(`
    let last = null;
    return window.__SHELL__.event.listen('scan-progress', (e) => { last = e.payload; }).then(async () => {
      await window.__SHELL__.core.invoke('scan_library', {libId: arguments[0]});
      for (let i = 0; i < 1200 && !(last && (last.phase === 'done' || last.phase === 'error')); i++)
        await new Promise((resolve) => setTimeout(resolve, 50));
      return last;
    });`, libId);
}

/** Closes the application's window (it ends with it) and keeps a copy of its data directory. */
async function quitKeepingData(app, keep) {
  const pid = appProcess(app);
  await app.session.call('DELETE', '').catch(() => {});
  app.session = null;
  await waitUntil('the application to end', () => !fs.existsSync(`/proc/${pid}`), 20000);
  // The instance channel's socket stays behind the ended process; a socket cannot be copied, and the
  // next holder makes its own.
  fs.cpSync(app.dataDir, keep, {recursive: true, filter: (from) => !fs.lstatSync(from).isSocket()});
  await app.stop();
}

/** Starts the application on a copy of a kept data directory, as it would start again after a quit. */
function startAgain(keep, ready) {
  return launchApp({ready, readyTimeoutMs: 30000, prepare: (parts) => fs.cpSync(keep, parts.dataDir, {recursive: true})});
}

/**
 * Once the share answers again, the check that hung on it returns within moments, and the next read
 * after that sees the library online.
 */
async function backOnline(session) {
  await waitUntil('the library to be online again', async () => {
    const listed = await answered(session, 'list_libraries');
    return listed.value[0].online;
  }, 5000);
}

/** Whether any thread of the process is still there and not ended (a zombie's leader with a live thread counts). */
function anyThreadLeft(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/task`).some((task) => {
      const stat = fs.readFileSync(`/proc/${pid}/task/${task}/stat`, 'utf8');
      return !'ZX'.includes(stat.slice(stat.lastIndexOf(')') + 2)[0]);
    });
  } catch {
    return false;
  }
}

function threadsOf(pid) {
  return fs.readdirSync(`/proc/${pid}/task`).length;
}

/** The FUSE share over a real folder, switched off by the existence of a file. */
async function startShare(root) {
  const source = writeLibrary(path.join(root, 'server'), FILES);
  const mountpoint = path.join(root, 'NAS 素材');
  const switchFile = path.join(root, 'share-is-dead');
  fs.mkdirSync(mountpoint);
  const daemon = spawn('/usr/bin/python3', [path.join(HERE, 'stalling_share.py'), source, mountpoint, switchFile],
    {stdio: ['ignore', 'ignore', fs.openSync(path.join(root, 'share.log'), 'a')]});
  await waitUntil('the share to be mounted', () => fs.statSync(mountpoint).dev !== fs.statSync(root).dev, 10000);
  return {
    mountpoint,
    die: () => fs.writeFileSync(switchFile, ''),
    revive: () => fs.rmSync(switchFile, {force: true}),
    // Callers held by the share are freed by the end of its daemon, not by a signal of their own.
    stop() {
      fs.rmSync(switchFile, {force: true});
      daemon.kill('SIGKILL');
      spawnSync('fusermount', ['-u', '-z', mountpoint]);
    },
  };
}

const noFuse = !fs.existsSync('/dev/fuse') && '/dev/fuse is absent on this machine: no FUSE share can be mounted';

describe('a library on a share that stops answering', {skip: noFuse}, () => {
  const cleanups = [];
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup();
  });

  async function sharedLibrary() {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-share-'));
    const share = await startShare(root);
    cleanups.push(async () => {
      share.stop();
      await removeHome(root);
    });
    const app = await launchWithLibrary(() => share.mountpoint, BROWSING);
    cleanups.push(() => {
      share.revive();
      return app.stop();
    });
    await waitFor(app.session, 'the first scan to end', SCAN_IDLE, 60000);
    return {share, app, root};
  }

  test('the share dies while the application runs: every call is answered, the index stays browsable, a rescan works once it is back', {timeout: TEST_TIMEOUT_MS}, async () => {
    const {share, app} = await sharedLibrary();
    const {session} = app;
    const before = await answered(session, 'load_payload', {libId: (await answered(session, 'last_library')).value.id});
    assert.equal(before.value.stats.online, true);

    share.die();
    const listed = await answered(session, 'list_libraries');
    assert.deepEqual(listed.value.map((l) => [l.path, l.online]), [[share.mountpoint, false]]);
    const last = await answered(session, 'last_library');
    assert.equal(last.value.online, false);
    const payload = await answered(session, 'load_payload', {libId: last.value.id});
    assert.equal(payload.value.stats.online, false);
    assert.deepEqual(payload.value.files, before.value.files);
    const revealed = await answered(session, 'reveal', {path: path.join(share.mountpoint, 'a.png')});
    assert.deepEqual(revealed, {ok: false, error: 'Connection timed out (os error 110)'});
    const linked = await answered(session, 'open_library', {path: share.mountpoint});
    assert.deepEqual(linked, {ok: false, error: `目录不存在：${share.mountpoint}`});

    // A check that hangs is not started again while it hangs: asking often starts no more threads.
    const pid = appProcess(app);
    const threads = threadsOf(pid);
    for (let i = 0; i < 10; i++) await answered(session, 'list_libraries');
    assert.ok(threadsOf(pid) <= threads + 2, `threads grew from ${threads} to ${threadsOf(pid)}`);

    // A scan cannot read the folder: it ends with the offline error and leaves the index alone.
    const failed = await scanToEnd(session, last.value.id);
    assert.deepEqual([failed.phase, failed.detail], ['error', `目录不在线：${share.mountpoint}`]);

    // The page loaded anew shows the stored index, says that the library is offline, starts no scan.
    await session.execute('sessionStorage.clear(); setTimeout(() => location.reload(), 0); return true;');
    await sleep(300);
    await waitFor(session, 'the browser from the stored index', BROWSING, 30000);
    assert.equal(await waitFor(session, 'the offline toast', `const s = document.getElementById('status').textContent;
      return s.includes('当前不在线') && s;`), `「NAS 素材」当前不在线，正在看的是本机缓存的索引`);
    assert.equal(await session.execute(SCAN_IDLE), true);
    assert.deepEqual((await answered(session, 'load_payload', {libId: last.value.id})).value.files, before.value.files);

    share.revive();
    await backOnline(session);
    const done = await scanToEnd(session, last.value.id);
    assert.equal(done.phase, 'done', JSON.stringify(done));
  });

  test('the window closed while the share is dead: the application ends all the same', {timeout: TEST_TIMEOUT_MS}, async () => {
    const {share, app} = await sharedLibrary();
    share.die();
    assert.equal((await answered(app.session, 'last_library')).value.online, false);
    const pid = appProcess(app);
    // Closing the session closes the window; a look at the share that still hangs must not keep the
    // process from ending (a thread held by a FUSE call cannot be killed, not even by SIGKILL).
    const closed = app.session.call('DELETE', '').catch(() => {});
    const ended = await waitUntil('the application to end', () => !anyThreadLeft(pid), 10000).then(() => true, () => false);
    share.revive();
    await closed;
    assert.ok(ended, 'the application did not end while its share was dead');
  });

  test('the share is dead when the application starts with it as the last library: the window comes up browsing it offline', {timeout: TEST_TIMEOUT_MS}, async () => {
    const {share, app, root} = await sharedLibrary();
    const before = await answered(app.session, 'load_payload', {libId: (await answered(app.session, 'last_library')).value.id});
    const keep = path.join(root, 'kept-data');
    await quitKeepingData(app, keep);

    share.die();
    // Stopped also when the start never ends (a window that does not come up once the share is back).
    const starting = startAgain(keep, BROWSING);
    cleanups.push(async () => {
      share.revive();
      const started = await starting.catch(() => null);
      if (started) await started.stop();
    });
    const {session} = await starting;
    assert.equal(await waitFor(session, 'the offline toast', `const s = document.getElementById('status').textContent;
      return s.includes('当前不在线') && s;`), `「NAS 素材」当前不在线，正在看的是本机缓存的索引`);
    await shot(session, 'online-share-dead-at-start.png');
    const last = await answered(session, 'last_library');
    assert.deepEqual([last.value.path, last.value.online], [share.mountpoint, false]);
    assert.deepEqual((await answered(session, 'load_payload', {libId: last.value.id})).value.files, before.value.files);
    // The rescan button knows the library was offline at boot.
    await session.execute("document.getElementById('btnrescan').click(); return true;");
    assert.equal(await session.execute(STATUS), '目录不在线，插回这块盘再扫');

    share.revive();
    await backOnline(session);
    const done = await scanToEnd(session, last.value.id);
    assert.equal(done.phase, 'done', JSON.stringify(done));
    assert.deepEqual((await answered(session, 'load_payload', {libId: last.value.id})).value.files, before.value.files);
  });
});

const notRoot = process.getuid() !== 0 && 'mounting a file system needs root; this run is not root';

describe('a library on a drive that is unmounted, its mount point left behind as an empty folder', {skip: notRoot}, () => {
  const cleanups = [];
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup();
  });

  test('start-up finds it offline and keeps its index; mounted again, a rescan changes nothing', {timeout: TEST_TIMEOUT_MS}, async () => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-drive-'));
    // The drive is a tmpfs that keeps its files while it is not mounted at the library folder: it is
    // mounted once elsewhere and bound to the library folder, which is unmounted and mounted again.
    const drive = path.join(root, 'drive');
    const mountpoint = path.join(root, 'Photos');
    fs.mkdirSync(drive);
    fs.mkdirSync(mountpoint);
    const run = (...args) => {
      const result = spawnSync(args[0], args.slice(1), {encoding: 'utf8'});
      assert.equal(result.status, 0, `${args.join(' ')}: ${result.stderr}`);
    };
    run('mount', '-t', 'tmpfs', '-o', 'size=16m', 'tarnwick-test', drive);
    cleanups.push(async () => {
      spawnSync('umount', ['-l', mountpoint]);
      spawnSync('umount', ['-l', drive]);
      await removeHome(root);
    });
    writeLibrary(drive, FILES);
    run('mount', '--bind', drive, mountpoint);

    const app = await launchWithLibrary(() => mountpoint, BROWSING);
    cleanups.push(() => app.stop());
    await waitFor(app.session, 'the first scan to end', SCAN_IDLE, 60000);
    const libId = (await answered(app.session, 'last_library')).value.id;
    const before = (await answered(app.session, 'load_payload', {libId})).value;
    assert.equal(before.files.length, Object.keys(FILES).length);
    const keep = path.join(root, 'kept-data');
    await quitKeepingData(app, keep);

    run('umount', mountpoint);
    assert.deepEqual(fs.readdirSync(mountpoint), []);
    const again = await startAgain(keep, BROWSING);
    cleanups.push(() => again.stop());
    const {session} = again;
    assert.equal(await waitFor(session, 'the offline toast', `const s = document.getElementById('status').textContent;
      return s.includes('当前不在线') && s;`), '「Photos」当前不在线，正在看的是本机缓存的索引');
    assert.equal(await session.execute(SCAN_IDLE), true);
    const offline = (await answered(session, 'load_payload', {libId})).value;
    assert.deepEqual([offline.stats.online, offline.files], [false, before.files]);
    assert.deepEqual((await answered(session, 'list_libraries')).value.map((l) => l.online), [false]);
    assert.deepEqual(await answered(session, 'open_library', {path: mountpoint}), {ok: false, error: `目录不存在：${mountpoint}`});
    const refused = await scanToEnd(session, libId);
    assert.deepEqual([refused.phase, refused.detail], ['error', `目录不在线：${mountpoint}`]);
    assert.deepEqual((await answered(session, 'load_payload', {libId})).value.files, before.files);

    run('mount', '--bind', drive, mountpoint);
    assert.equal((await answered(session, 'last_library')).value.online, true);
    const done = await scanToEnd(session, libId);
    assert.equal(done.phase, 'done', JSON.stringify(done));
    const after = (await answered(session, 'load_payload', {libId})).value;
    assert.deepEqual([after.stats.online, after.files], [true, before.files]);
    const log = fs.readFileSync(path.join(again.dataDir, 'logs', 'app.log'), 'utf8');
    assert.match(log, /索引完成：4 个文件，新增\/变更 0，移除 0/);
  });
});
