// The audio player inside the browser (queue, stepping, looping, the playable-copy fallback, the
// position format) and the quick view's now-playing page, on the fake document of fake-browser.js.
'use strict';
const assert = require('node:assert/strict');
const test = require('node:test');
const { loadBrowser, payloadOf } = require('./fake-browser');

const tick = () => new Promise(resolve => setImmediate(resolve));

function library() {
  const rows = [
    ['', 'a.mp3', 10, 400, 3, 0, [200, 0, 0, 'mp3'], ['Alpha', 'Art', 'Alb', 44100, 2, 320000]],
    ['', 'b.mp3', 10, 300, 3, 0, [5, 0, 0, 'mp3']],
    ['', 'pic.jpg', 10, 250, 0, 1],
    ['', 'c.wav', 10, 200, 3],
  ];
  const b = loadBrowser(payloadOf(rows));
  const { player } = b.B;
  const byName = n => b.B.view().find(f => f[1] === n);
  return { ...b, player, byName, A: player.audio() };
}

test('the queue is the view\'s audio files; stepping wraps only while looping', () => {
  const { B, player, byName, A, el } = library();
  const paused = [];
  A.pause = () => paused.push(true);
  player.playFile(byName('a.mp3'));
  assert.deepEqual([...player.P.queue].map(f => f[1]), ['a.mp3', 'b.mp3', 'c.wav']);
  assert.equal(A.src, 'file:/lib/a.mp3');
  assert.deepEqual([el('pb').classList.contains('on'), el('pbname').textContent, el('pbdir').textContent, el('pbdur').textContent],
    [true, 'Alpha', 'Art · Alb', '3:20']);
  player.step(1);
  player.step(1);
  assert.equal(player.P.file[1], 'c.wav');
  assert.equal(B.view()[B.S.cur], player.P.file, 'stepping selects the file in the view');
  player.step(1);
  assert.equal(player.P.file[1], 'a.mp3', 'looping wraps at the end');
  player.step(-1);
  assert.equal(player.P.file[1], 'c.wav', 'and at the start');
  player.P.loop = false;
  player.step(1);
  assert.deepEqual([player.P.file[1], paused.length], ['c.wav', 1], 'without looping the last file pauses');
  player.playFile(byName('a.mp3'), 0, true);
  player.step(-1);
  assert.equal(player.P.file[1], 'a.mp3', 'previous on the first file starts it again');
});

test('a file outside the view is queued alone; a filter change keeps the queue', () => {
  const { B, player, byName } = library();
  const b = byName('b.mp3');
  player.playFile(byName('a.mp3'));
  B.S.q = 'c.wav';
  B.render();
  assert.deepEqual([...player.P.queue].map(f => f[1]), ['a.mp3', 'b.mp3', 'c.wav'], 'the queue stays');
  player.step(1);
  assert.equal(player.P.file, b, 'stepping plays a file that is no longer in the view');
  assert.equal(B.S.cur, -1, 'and selects nothing');
  player.playFile(b);
  assert.deepEqual([...player.P.queue], [b]);
});

test('fallback: one conversion request, its failure shown, the second error ends it; a closed player drops answers', async () => {
  const { player, byName, A, el } = library();
  const fire = name => A.listeners[name].forEach(fn => fn());
  player.playFile(byName('a.mp3'));
  fire('error');
  assert.equal(el('pbdir').textContent, '格式需要转换，正在处理…');
  await tick();
  assert.match(el('pbdir').textContent, /^转换失败：/, 'no bridge here, so the request fails');
  fire('error');
  assert.equal(el('pbdir').textContent, '这个音频放不了，可以在详情里用系统播放器打开');

  player.playFile(byName('b.mp3'));
  assert.equal(player.P.fb, false, 'a new file clears the fallback mark');
  fire('error');
  el('pb').listeners.click[0]({ target: { closest: () => ({ id: 'pbclose' }) } });
  await tick();
  assert.equal(player.P.file, null);
  assert.equal(el('pbdir').textContent, '格式需要转换，正在处理…', 'the late answer is dropped');
  assert.equal(el('pb').classList.contains('on'), false);
});

test('fmtPos: tenths of a second below 10 s, minutes and seconds above', () => {
  const { player } = library();
  assert.equal(player.fmtPos(0.44, 5), '0.4s');
  assert.equal(player.fmtPos(9.96, 9.96), '10.0s');
  assert.equal(player.fmtPos(65.4, 120), '1:05');
  assert.equal(player.fmtPos(3725, 4000), '62:05');
});

test('the now-playing page starts the file once; opening it again does not restart it', () => {
  const { B, player, byName, A, el } = library();
  let starts = 0;
  A.play = () => { starts++; return Promise.resolve(); };
  const i = B.view().indexOf(byName('a.mp3'));
  player.openQV(i);
  const html = el('qvstage').innerHTML;
  assert.match(html, /<div class="qvat" title="a.mp3">Alpha<\/div><div class="qvas">Art · Alb<\/div>/);
  assert.match(html, /<span id="qvcur">0:00<\/span><span>3:20<\/span>/);
  assert.match(html, /<div class="wv" data-wh="h000000000000000">/);
  assert.equal(el('qvidx').textContent, `${i + 1} / 4`);
  assert.equal(player.P.file[1], 'a.mp3');
  player.openQV(i);
  assert.equal(starts, 1);
  assert.ok(el('qvstage').dataset.vt, 'a filling without a mount has a token');
  player.closeQV();
  assert.deepEqual([el('qvstage').innerHTML, el('qvstage').dataset.vt], ['', '']);
});
