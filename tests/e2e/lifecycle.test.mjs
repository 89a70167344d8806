// How the application ends: closing its window while a scan's thumbnail pass runs, and a kill of the
// process during a playable-copy conversion. Each runs the real executable in a launch of its own.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, test} from 'node:test';

import {appProcess, descendants, launchApp, running, waitUntil} from './harness.mjs';

const LOG_LINE = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (INFO |ERROR) \S/;
const folders = [];

function tempFolder(prefix) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  folders.push(folder);
  return folder;
}

function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args]);
}

after(() => {
  for (const folder of folders) fs.rmSync(folder, {recursive: true, force: true});
});

test('closing the window during the thumbnail pass writes nothing outside the data folder and keeps the log whole', async () => {
  // Truncated photos: each fails in the decoder and logs a line, so every worker logs up to the end.
  const lib = tempFolder('tarnwick-quit-lib-');
  const work = tempFolder('tarnwick-quit-cwd-');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=1600x1200', '-frames:v', '1', path.join(lib, 'whole.jpg'));
  const photo = fs.readFileSync(path.join(lib, 'whole.jpg'));
  fs.rmSync(path.join(lib, 'whole.jpg'));
  for (let i = 0; i < 3000; i++) fs.writeFileSync(path.join(lib, `${i}.jpg`), photo.subarray(0, photo.length / 2));
  fs.writeFileSync(path.join(lib, 'clip.mp4'), 'a video file that makes the pass ask for ffmpeg');

  const app = await launchApp({cwd: work});
  try {
    const log = path.join(app.dataDir, 'logs', 'app.log');
    const opened = await app.session.invoke('open_library', {path: lib});
    assert.equal(opened.ok, true, opened.error);
    await app.session.invoke('scan_library', {libId: opened.value.id});
    await waitUntil('the thumbnail pass', () => (fs.readFileSync(log, 'utf8').match(/缩略图失败/g) || []).length >= 50, 60000);
    const pid = appProcess(app);
    await app.session.call('DELETE', '/window').catch(() => {});  // the user closes the window
    await waitUntil('the end of the process', () => !running(pid), 30000);

    const text = fs.readFileSync(log, 'utf8');
    assert.ok(!text.includes('缩略图生成结束'), 'the pass ended before the window closed');
    assert.deepEqual(fs.readdirSync(work), []);
    assert.ok(text.endsWith('\n'), 'a torn last line');
    for (const line of text.slice(0, -1).split('\n')) assert.match(line, LOG_LINE);
    assert.ok(!text.includes('系统没有 ffmpeg'), 'ffmpeg is installed, yet the pass said it is not');
  } finally {
    await app.stop();
  }
});

test('a kill of the application during a full conversion ends its ffmpeg', async () => {
  // MPEG-4 Part 2 video cannot be copied into MP4 for the web view: make_playable re-encodes it.
  const lib = tempFolder('tarnwick-kill-lib-');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25', '-t', '120', '-c:v', 'mpeg4', '-q:v', '31',
    path.join(lib, 'long.avi'));
  const app = await launchApp();
  try {
    const opened = await app.session.invoke('open_library', {path: lib});
    assert.equal(opened.ok, true, opened.error);
    await app.session.execute(`window.__SHELL__.core.invoke('make_playable', {libId: arguments[0], relPath: 'long.avi'})
      .catch(() => {}); return true;`, opened.value.id);
    const pid = appProcess(app);
    let converters = [];
    await waitUntil('the conversion', () => (converters = descendants(pid).filter((p) => p.name === 'ffmpeg')).length > 0, 60000);
    // Stopped, ffmpeg can end only by a kill: the test does not race the conversion.
    for (const {pid: converter} of converters) process.kill(converter, 'SIGSTOP');
    process.kill(pid, 'SIGKILL');
    try {
      await waitUntil('the end of ffmpeg', () => converters.every((p) => !running(p.pid)), 10000);
    } finally {
      for (const {pid: converter} of converters) if (running(converter)) process.kill(converter, 'SIGKILL');
    }
  } finally {
    await app.stop();
  }
});
