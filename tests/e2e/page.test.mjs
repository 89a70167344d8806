// End-to-end tests of the page frame in the real application: the library gate, linking folders
// through the page's own functions (the native folder dialog is not scriptable), the scan bar driven
// by scan-progress, the reloads, and screenshots a person can look at (test-output/page-*.png).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {OUTPUT_DIR, launchApp, waitFor, writeLibrary} from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** The page's visible state, as the tests compare it. */
const STATE = `
  const $ = (id) => document.getElementById(id);
  return {
    gate: !$('gate').hidden, recent: !$('recent').hidden, error: $('gateerr').hidden ? '' : $('gateerr').textContent,
    scanbar: !$('scanbar').hidden, phase: $('sbphase').textContent, num: $('sbnum').textContent,
    fill: $('sbfill').style.width, red: $('sbfill').classList.contains('err'),
    items: [...document.querySelectorAll('#recentlist .ritem')].map((e) => ({path: e.dataset.path, off: e.classList.contains('off'),
      name: e.querySelector('.rname').textContent, meta: e.querySelector('.rmeta').textContent})),
    scanned: Object.keys(sessionStorage).filter((k) => k.startsWith('tarnwick.scanned:')).map((k) => [k, sessionStorage.getItem(k)]),
  };`;

/** Settled: the boot has reached one of its end states (gate, error line, a running scan, or the built browser). */
const BOOTED = `
  const $ = (id) => document.getElementById(id);
  return document.readyState === 'complete' && window.Desktop &&
    (!$('gate').hidden || !$('gateerr').hidden || !$('scanbar').hidden || !!document.querySelector('#tree .tn'));`;

/**
 * Page loads are told apart by a mark on the window: RELOADED holds once a new load (without the
 * mark) has its scripts, and marks that load at once so that its own reload can be seen in turn.
 */
const MARK = 'window.__e2eLoad = true; return true;';
const RELOADED = `const fresh = document.readyState === 'complete' && !window.__e2eLoad && !!window.Desktop;
  if (fresh) window.__e2eLoad = true;
  return fresh;`;

/** Keeps every scan-progress event with what the bar showed after it, across the reload that follows done. */
const RECORD = `return window.__SHELL__.event.listen('scan-progress', (e) => {
    const log = JSON.parse(sessionStorage.getItem('e2e.log') || '[]');
    log.push([e.payload.phase, document.getElementById('sbphase').textContent, document.getElementById('sbnum').textContent]);
    sessionStorage.setItem('e2e.log', JSON.stringify(log));
  }).then(() => true);`;

/** Emits one scan-progress event through the shell and waits for the page to have drawn it. */
async function emitProgress(session, payload) {
  await session.execute(`return window.__SHELL__.event.emit('scan-progress', arguments[0]).then(() =>
    new Promise((resolve) => setTimeout(resolve, 60)));`, payload);
  return session.execute(STATE);
}

/** Saves a screenshot once the page has painted what it shows now (two animation frames later). */
async function shot(session, name) {
  await session.execute('return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true))));');
  await sleep(150);
  await session.screenshot(path.join(OUTPUT_DIR, name));
}

function makeFolder(root, name, files) {
  const dir = path.join(root, name);
  fs.mkdirSync(dir, {recursive: true});
  return writeLibrary(dir, files);
}

const PNG = ['-f', 'lavfi', '-i', 'color=blue:s=64x48', '-frames:v', '1'];
const WAV = ['-f', 'lavfi', '-i', 'sine=frequency=330:duration=1', '-ac', '1'];

describe('the page frame', () => {
  let app;
  let session;
  let libraryCommands;

  before(async () => {
    app = await launchApp({ready: BOOTED});
    session = app.session;
    await session.setWindowRect({width: 1360, height: 900});
    libraryCommands = (await session.invoke('list_libraries', {})).ok;
  });

  after(async () => {
    if (app) await app.stop();
  });

  /** Links a folder the way a chosen folder is linked, and waits for the boot after the reload. */
  async function link(dir) {
    await session.execute(MARK);
    await session.execute('window.Desktop.pickPath(arguments[0]); return true;', dir);
    await waitFor(session, 'the reload after linking', RELOADED);
  }

  /** Waits for the end of a scan: its done text (or the reload, if that came first), the reload and the next boot. */
  async function scanToEnd() {
    const seen = await waitFor(session, 'the done text of the scan', `
      if (document.getElementById('sbphase').textContent === '扫描完成，正在刷新…') return 'done text';
      return window.__e2eLoad !== true && 'reloaded';`);
    await waitFor(session, 'the reload after done', RELOADED);
    await waitFor(session, 'the boot', BOOTED);
    return seen;
  }

  test('the first start shows the gate without a recent block', async () => {
    const state = await session.execute(STATE);
    assert.equal(state.gate, true);
    assert.equal(state.recent, false);
    assert.equal(state.scanbar, false);
    const texts = await session.execute(`return [document.querySelector('.gate h1').textContent,
      document.getElementById('gatepick').textContent, document.title];`);
    assert.deepEqual(texts, ['选一个素材文件夹', '选择文件夹…', 'Tarnwick']);
    await shot(session, 'page-gate.png');
  });

  test('the scan bar follows scan-progress: phases, counts, fill, red after an error, hide until the next event', async () => {
    // Events sent through the shell's emitter reach the page like a scan's; none of these is done.
    let s = await emitProgress(session, {phase: 'walking', done: 0, total: 0, detail: '正在遍历目录…'});
    assert.deepEqual([s.scanbar, s.phase, s.num, s.fill, s.red], [true, '正在遍历目录…', '', '18%', false]);
    s = await emitProgress(session, {phase: 'walking', done: 500, total: 0, detail: ''});
    assert.deepEqual([s.phase, s.num, s.fill], ['walking', '500 项', '18%']);
    s = await emitProgress(session, {phase: 'thumbs', done: 30, total: 120, detail: '正在生成缩略图'});
    assert.deepEqual([s.phase, s.num, s.fill], ['正在生成缩略图', '30 / 120', '25%']);

    await session.execute("document.getElementById('sbhide').click(); return true;");
    assert.equal((await session.execute(STATE)).scanbar, false);
    s = await emitProgress(session, {phase: 'media', done: 5, total: 4, detail: '读取媒体信息'});
    assert.deepEqual([s.scanbar, s.num, s.fill], [true, '5 / 4', '100%']);

    s = await emitProgress(session, {phase: 'error', done: 0, total: 0, detail: 'database is locked'});
    assert.deepEqual([s.phase, s.num, s.red], ['扫描失败：database is locked', '', true]);
    s = await emitProgress(session, {phase: 'thumbs', done: 1, total: 4, detail: '缩略图'});
    assert.deepEqual([s.phase, s.fill, s.red], ['缩略图', '25%', true], 'the red stays for the page load');
    assert.equal(s.gate, true, 'the gate stays above the bar');
  });

  test('done shows its text and reloads the page; without a scan of its own no flag is set', async () => {
    // A listener of the test, called after the page's own, keeps what the bar showed across the reload.
    await session.execute(`return window.__SHELL__.event.listen('scan-progress', (e) => {
      if (e.payload.phase === 'done') sessionStorage.setItem('e2e.done', document.getElementById('sbphase').textContent);
    }).then(() => { window.__e2eLoad = true; return true; });`);
    await session.execute("window.__SHELL__.event.emit('scan-progress', {phase: 'done', done: 3, total: 3, detail: '完成'}); return true;");
    await waitFor(session, 'the reload after done', RELOADED);
    await waitFor(session, 'the boot', BOOTED);
    assert.equal(await session.execute("return sessionStorage.getItem('e2e.done');"), '扫描完成，正在刷新…');
    const s = await session.execute(STATE);
    assert.deepEqual([s.scanbar, s.red, s.scanned], [false, false, []]);
  });

  test('linking a folder reloads, scans it, and after done boots on its index', async (t) => {
    if (!libraryCommands) return t.skip('the library commands are not in this build yet');
    const dir = makeFolder(app.home, 'lib A', {'a.png': PNG, 'sub/b.wav': WAV, 'sub/c 1.txt': 'hello'});
    await link(dir);
    // The boot found the linked library as the last one, online and not yet scanned: it scans, and
    // done holds its text for the 400 ms before the reload.
    assert.equal(await scanToEnd(), 'done text');
    let s = await session.execute(STATE);
    const libs = (await session.invoke('list_libraries', {})).value;
    assert.equal(libs[0].path, dir);
    assert.equal(libs[0].fileCount, 3);
    assert.deepEqual(s.scanned, [[`tarnwick.scanned:${libs[0].id}`, '1']]);
    // The boot builds the browser on the scanned index: no gate, no error, the files in the list.
    assert.deepEqual([s.gate, s.error], [false, '']);
    assert.equal(await session.execute("return document.querySelectorAll('#body [data-i]').length;"), 3);

    // A scan this page starts, followed event by event: the bar's text is the detail (or the phase).
    await session.execute(RECORD);
    await session.execute("sessionStorage.removeItem('tarnwick.scanned:' + arguments[0]); window.Desktop.startScan({id: arguments[0]}); return true;", libs[0].id);
    await scanToEnd();
    const log = JSON.parse(await session.execute("return sessionStorage.getItem('e2e.log');"));
    assert.deepEqual(log[0], ['walking', '正在遍历目录…', '']);
    assert.deepEqual(log.find((e) => e[0] === 'indexing'), ['indexing', '写入索引…', '']);
    assert.deepEqual(log.at(-1), ['done', '扫描完成，正在刷新…', '3 / 3']);
    s = await session.execute(STATE);
    assert.deepEqual(s.scanned, [[`tarnwick.scanned:${libs[0].id}`, '1']]);

    // The empty layout with a scan bar, at the window's default and smallest sizes.
    await emitProgress(session, {phase: 'thumbs', done: 3120, total: 7384, detail: '正在生成缩略图'});
    await shot(session, 'page-scanbar-1360x900.png');
    await session.setWindowRect({width: 900, height: 600});
    await sleep(300);
    await shot(session, 'page-layout-900x600.png');
    await session.setWindowRect({width: 1360, height: 900});
  });

  test('the recent list after linking two folders and removing one', async (t) => {
    if (!libraryCommands) return t.skip('the library commands are not in this build yet');
    const odd = makeFolder(app.home, 'B & <"q">', {'x.png': PNG});
    await link(odd);
    await scanToEnd();
    await session.execute('window.Desktop.showGate(); return true;');
    let s = await waitFor(session, 'the recent list', `const s = (() => {${STATE}})(); return s.recent && s;`);
    assert.deepEqual(s.items.map((i) => [i.path, i.name]), [[odd, 'B & <"q">'], [path.join(app.home, 'lib A'), 'lib A']]);
    const size = fs.statSync(path.join(odd, 'x.png')).size; // a few hundred bytes
    assert.equal(s.items[0].meta, `1 项${size} B`);
    await shot(session, 'page-gate-recent.png');

    const id = (await session.invoke('list_libraries', {})).value[1].id;
    await session.execute(`document.querySelector('[data-forget="${id}"]').click(); return true;`);
    s = await waitFor(session, 'one item left', `const s = (() => {${STATE}})(); return s.items.length === 1 && s;`);
    assert.equal(s.items[0].path, odd);
    await session.execute(`document.querySelector('#recentlist .rx').click(); return true;`);
    await waitFor(session, 'the recent block hidden', "return document.getElementById('recent').hidden;");
  });

  test('an offline library with an empty index: its path and the drive hint, no recent list; a failed scan turns the fill red', async (t) => {
    if (!libraryCommands) return t.skip('the library commands are not in this build yet');
    const dir = makeFolder(app.home, 'empty C', {});
    await link(dir);
    await scanToEnd();
    let s = await session.execute(STATE);
    assert.deepEqual([s.gate, s.recent, s.error], [true, false, '这个目录里没有扫到文件。']);

    fs.rmSync(dir, {recursive: true});
    await session.execute('window.__e2eLoad = true; setTimeout(() => location.reload(), 0); return true;');
    await waitFor(session, 'the reload', RELOADED);
    s = await waitFor(session, 'the boot', `const s = (() => {${STATE}})(); return s.error && s;`);
    assert.equal(s.error, `目录当前不在线：${dir}\n插回这块盘后再打开，或换一个目录。`);
    assert.deepEqual([s.gate, s.recent, s.scanbar], [true, false, false]);

    // A scan of the unplugged folder fails in its thread; the bar shows the error in red.
    const id = (await session.invoke('last_library', {})).value.id;
    await session.execute('window.Desktop.startScan({id: arguments[0]}); return true;', id);
    s = await waitFor(session, 'the error event', `const s = (() => {${STATE}})(); return s.red && s;`);
    assert.equal(s.phase, `扫描失败：目录不在线：${dir}`);
  });
});
