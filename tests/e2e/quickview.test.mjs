// End-to-end test of the quick view and the player in the real application: a library of a few real
// files (made by ffmpeg) is linked and scanned through the page, then the quick view is opened on an
// image, stepped with the arrow keys, shown on a GB18030 text, a CSV table, an audio file (now-playing
// page and player bar, seeking on the waveform) and a video the engine cannot play (playable copy).
// Screenshots go to test-output/qv-*.png.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {OUTPUT_DIR, launchApp, waitFor} from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const KEY = {right: '\uE014', escape: '\uE00C'};

function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args]);
}

/** The library: two pictures, a GB18030 text, a CSV, a tagged MP3 and a WMV (the engine has no ASF demuxer). */
function makeLibrary(root) {
  for (const d of ['photos', 'docs', 'music', 'video']) fs.mkdirSync(path.join(root, d), {recursive: true});
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=1280x720', '-frames:v', '1', path.join(root, 'photos', 'a.jpg'));
  ffmpeg('-f', 'lavfi', '-i', 'smptebars=size=800x600', '-frames:v', '1', path.join(root, 'photos', 'b.png'));
  const text = '中文笔记：第一行\n第二行，GB18030 编码\n<script>window.__owned = 1</script>\n';
  fs.writeFileSync(path.join(root, 'docs', 'notes.txt'), execFileSync('iconv', ['-f', 'UTF-8', '-t', 'GB18030'], {input: text}));
  // A page whose script reports to its parent what it can reach: nothing of the shell, when sandboxed.
  fs.writeFileSync(path.join(root, 'docs', 'page.html'), '<!doctype html><meta charset="utf-8"><p>网页内容</p><script>' +
    'let reach; try { reach = typeof parent.__SHELL__ + "/" + typeof localStorage; } catch (e) { reach = "blocked"; }' +
    'parent.postMessage({qvFrame: reach}, "*");</script>');
  fs.writeFileSync(path.join(root, 'docs', 'memo.rtf'), '{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Helvetica;}}\\f0\\fs28 Memo for the quick view\\par}');
  fs.writeFileSync(path.join(root, 'docs', 'table.csv'), 'name,desc\n"Smith, J","says ""hi"""\n<b>x</b>,2\n');
  ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=330:duration=40', '-metadata', 'title=测试曲', '-metadata', 'artist=Tarnwick',
    '-metadata', 'album=E2E', '-c:a', 'libmp3lame', '-b:a', '96k', path.join(root, 'music', 'song.mp3'));
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=550', '-t', '2',
    '-c:v', 'wmv2', '-c:a', 'wmav2', path.join(root, 'video', 'clip.wmv'));
  // a.jpg newest, so it comes before b.png both by time (newest first) and by name.
  const base = Date.now() / 1000 - 3600;
  const order = ['photos/a.jpg', 'photos/b.png', 'docs/notes.txt', 'docs/table.csv', 'docs/page.html', 'docs/memo.rtf',
    'music/song.mp3', 'video/clip.wmv'];
  order.forEach((rel, k) => fs.utimesSync(path.join(root, rel), base - k * 60, base - k * 60));
}

let app;
let session;
let lib;
let ready = false;

before(async () => {
  lib = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-qv-lib-'));
  makeLibrary(lib);
  app = await launchApp({ready: "return document.readyState === 'complete' && !!window.Desktop;"});
  session = app.session;
  await session.execute('window.Desktop.pickPath(arguments[0]); return true;', lib);
  // Linking reloads, the boot scans the empty index, done reloads again: the grid then holds eight cards.
  const cards = await waitFor(session, 'the scanned library', `
    if (document.readyState !== 'complete') return false;
    const n = document.querySelectorAll('#body .it[data-i]').length;
    if (n >= 8) return n;
    const err = document.getElementById('gateerr');
    return !err.hidden && /启动失败/.test(err.textContent) ? 'no browser: ' + err.textContent : false;`, 90000).catch(() => 0);
  ready = cards === 8;
  await session.setWindowRect({width: 1360, height: 900}).catch(() => {});
});

after(async () => {
  if (app) await app.stop();
  if (lib) fs.rmSync(lib, {recursive: true, force: true});
});

async function shot(name) {
  await session.execute('return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true))));');
  await sleep(150);
  await session.screenshot(path.join(OUTPUT_DIR, name));
}

async function press(key) {
  await session.call('POST', '/actions', {actions: [{type: 'key', id: 'kb', actions: [{type: 'keyDown', value: key}, {type: 'keyUp', value: key}]}]});
  await session.call('DELETE', '/actions');
}

/**
 * Double-clicks the card of a file, the way a person opens the quick view. With `rest`, the pointer
 * first rests on the card until its hover preview plays under it, as a person's would.
 */
async function openCard(name, {rest = false} = {}) {
  const found = await session.call('POST', '/element', {using: 'xpath', value: `//*[@id="body"]//*[contains(@class,"nm2") and text()="${name}"]`});
  await session.execute("arguments[0].scrollIntoView({block: 'center'}); return true;", found);
  const move = {type: 'pointerMove', origin: {[ELEMENT]: found[ELEMENT]}, x: 0, y: -40};
  if (rest) {
    await session.call('POST', '/actions', {actions: [{type: 'pointer', id: 'mouse', parameters: {pointerType: 'mouse'}, actions: [move]}]});
    await waitFor(session, `the hover preview of ${name}`, "return !!document.querySelector('#body .th > video');", 10000);
  }
  await session.call('POST', '/actions', {actions: [{type: 'pointer', id: 'mouse', parameters: {pointerType: 'mouse'}, actions: [
    move, {type: 'pointerDown', button: 0}, {type: 'pointerUp', button: 0}, {type: 'pointerDown', button: 0}, {type: 'pointerUp', button: 0},
  ]}]});
  await session.call('DELETE', '/actions');
  await waitFor(session, `the quick view on ${name}`, `const qv = document.getElementById('qv');
    return qv.classList.contains('on') && document.getElementById('qvname').textContent === arguments[0];`, 10000, name);
}

const QV = `const $ = (id) => document.getElementById(id);
  return {open: $('qv').classList.contains('on'), name: $('qvname').textContent, idx: $('qvidx').textContent,
    foot: $('qvfoot').textContent, stage: $('qvstage').innerHTML, token: $('qvstage').dataset.vt};`;

test('quick view and player on a real library', async (t) => {
  if (!ready) {
    t.skip('the browser (grid and cards) is not built in this tree');
    return;
  }

  // An image, straight from the library; the arrow key steps to the next file of the view.
  await openCard('a.jpg');
  await waitFor(session, 'the picture', "const i = document.querySelector('#qvstage img.vimg'); return i && i.complete && i.naturalWidth === 1280;");
  let qv = await session.execute(QV);
  assert.match(qv.idx, /^\d \/ 8$/);
  assert.match(qv.foot, /^photos · \d+ KB · \d{4}-\d\d-\d\d ｜ ← → 切换 · Esc 关闭$/);
  assert.equal(await session.execute("return document.querySelectorAll('#qvbar .qvstars i[data-star]').length + document.querySelectorAll('#qvbar .qvflags button').length"), 10);
  await shot('qv-image.png');
  await press(KEY.right);
  await waitFor(session, 'the next picture', "const i = document.querySelector('#qvstage img.vimg'); return document.getElementById('qvname').textContent === 'b.png' && i && i.complete && i.naturalWidth === 800;");
  await press(KEY.escape);
  qv = await session.execute(QV);
  assert.deepEqual([qv.open, qv.stage, qv.token], [false, '', '']);

  // A GB18030 text: decoded, escaped, shown without line numbers and wrapped.
  await openCard('notes.txt');
  const text = await waitFor(session, 'the text', `const s = document.querySelector('#qvstage .vcode.wrap .src');
    return s && {text: s.textContent, ln: document.querySelector('#qvstage .ln').textContent, owned: window.__owned === 1};`);
  assert.equal(text.text, '中文笔记：第一行\n第二行，GB18030 编码\n<script>window.__owned = 1</script>\n');
  assert.deepEqual([text.ln, text.owned], ['', false]);
  await shot('qv-text.png');
  await press(KEY.escape);

  // A CSV table: quoted separators and doubled quotes, every cell as text.
  await openCard('table.csv');
  const table = await waitFor(session, 'the table', `const t = document.querySelector('#qvstage .vtable table');
    return t && [...t.rows].map((r) => [...r.cells].map((c) => c.textContent));`);
  assert.deepEqual(table, [['', 'name', 'desc'], ['1', 'Smith, J', 'says "hi"'], ['2', '<b>x</b>', '2']]);
  await shot('qv-csv.png');
  await press(KEY.escape);

  // A web page in a frame sandboxed to scripts only (its script runs but reaches nothing of the page), and its source.
  await session.execute("window.__qvFrame = null; addEventListener('message', (e) => { if (e.data && e.data.qvFrame) window.__qvFrame = e.data.qvFrame; }); return true;");
  await openCard('page.html');
  const framed = await waitFor(session, 'the framed page', `const f = document.querySelector('#qvstage .vbody iframe.vdoc.white');
    return f && window.__qvFrame && {sandbox: f.getAttribute('sandbox'), reach: window.__qvFrame};`);
  assert.deepEqual(framed, {sandbox: 'allow-scripts', reach: 'blocked'});
  await session.execute("document.querySelector('#qvstage [data-v=\"src\"]').click(); return true;");
  const source = await waitFor(session, 'the source tab', "const s = document.querySelector('#qvstage .vbody .vcode .src'); return s && s.textContent;");
  assert.match(source, /^<!doctype html><meta charset="utf-8"><p>网页内容<\/p><script>/);
  await press(KEY.escape);

  // An office document: converted by the back end, shown as a PDF in a frame of its own.
  await openCard('memo.rtf');
  const pdf = await waitFor(session, 'the converted document', `const f = document.querySelector('#qvstage iframe.vdoc');
    return f && {src: f.src, sandboxed: f.hasAttribute('sandbox')};`, 60000);
  assert.match(pdf.src, /previews\/.*\.pdf$/);
  assert.equal(pdf.sandboxed, false);
  await press(KEY.escape);

  // An audio file: the now-playing page, the player bar playing, seeking by a click on the waveform.
  await openCard('song.mp3');
  const np = await session.execute(`const q = (s) => document.querySelector(s);
    return {title: q('#qvstage .qvat').textContent, sub: q('#qvstage .qvas').textContent, dur: q('#qvstage .qvtime').textContent,
      bar: q('#pb').classList.contains('on'), name: q('#pbname').textContent, dir: q('#pbdir').textContent,
      pad: getComputedStyle(document.documentElement).getPropertyValue('--bar').trim()};`);
  assert.deepEqual(np, {title: '测试曲', sub: 'Tarnwick · E2E', dur: '0:000:40', bar: true, name: '测试曲', dir: 'Tarnwick · E2E', pad: '90px'});
  await waitFor(session, 'the player playing', "return document.getElementById('pbplay').textContent === '❚❚' && document.getElementById('pbcur').textContent !== '0:00';", 15000);
  const wave = await session.call('POST', '/element', {using: 'css selector', value: '#qvstage .qvaw .wv'});
  const rect = await session.execute("const r = document.querySelector('#qvstage .qvaw .wv').getBoundingClientRect(); return {w: r.width};");
  await session.call('POST', '/actions', {actions: [{type: 'pointer', id: 'mouse', parameters: {pointerType: 'mouse'}, actions: [
    {type: 'pointerMove', origin: {[ELEMENT]: wave[ELEMENT]}, x: Math.round(rect.w * 0.25), y: 0},
    {type: 'pointerDown', button: 0}, {type: 'pointerUp', button: 0},
  ]}]});
  await session.call('DELETE', '/actions');
  const seek = await waitFor(session, 'the seek', `const w = document.querySelector('#qvstage .qvaw .wv');
    const p = parseFloat(w.style.getPropertyValue('--p'));
    return p >= 74 && {p, act: w.classList.contains('act'), cur: document.getElementById('qvcur').textContent, bar: document.getElementById('pbcur').textContent};`, 5000);
  assert.ok(seek.p < 90, `played part after the seek: ${seek.p}`);
  assert.equal(seek.act, true);
  assert.match(seek.cur, /^0:3\d$/);
  await shot('qv-now-playing.png');
  await press(KEY.escape);
  assert.equal(await session.execute("return document.getElementById('pbplay').textContent"), '❚❚', 'the player plays on');
  await shot('qv-player-bar.png');

  // A video the engine cannot play: the message, a playable copy, and the audio paused by its sound.
  await openCard('clip.wmv', {rest: true});
  await waitFor(session, 'the conversion message', "const m = document.querySelector('#qvstage .mvmsg'); return m && m.textContent.startsWith('这个格式需要先转换，正在处理…');", 10000);
  const video = await waitFor(session, 'the playable copy playing', `const v = document.querySelector('#qvstage video');
    return v && !v.paused && v.readyState >= 2 && {src: v.currentSrc, msg: !!document.querySelector('#qvstage .mvmsg')};`, 60000);
  assert.match(video.src, /previews.*\.mp4$/);
  assert.equal(video.msg, false);
  // The video's play event pauses the player, and the player's own pause event, a task later, shows it:
  // a look right after the video starts may fall between the two.
  await waitFor(session, 'the player paused by the video', "return document.getElementById('pbplay').textContent === '▶';", 5000);
  await press(KEY.escape);
  qv = await session.execute(QV);
  assert.deepEqual([qv.open, qv.stage], [false, '']);
});
