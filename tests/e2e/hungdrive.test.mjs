// End-to-end test of a drive that never answers, in the real application: a folder of a linked library
// becomes a FUSE file system whose every call blocks (Debian's fuse3 and python3-fusepy), 400 asset
// requests for its files are left hanging, and meanwhile the application keeps a bounded number of
// threads and still answers the thumbnails, another library's files and the library's own other files.
import assert from 'node:assert/strict';
import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {test} from 'node:test';

import {REPO, appProcess, launchWithLibrary, thumbnailPath, waitUntil, writeLibrary} from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function mounted(at) {
  return fs.readFileSync('/proc/self/mounts', 'utf8').split('\n').some((line) => line.split(' ')[1] === at);
}

function threadsOf(pid) {
  return fs.readdirSync(`/proc/${pid}/task`).length;
}

/** Answers the status of a GET within `ms`, or 'timeout'. */
function status(url, ms = 15000) {
  return new Promise((resolve) => {
    const request = http.get(url, (answer) => {
      answer.resume();
      resolve(answer.statusCode);
    });
    request.setTimeout(ms, () => {
      request.destroy();
      resolve('timeout');
    });
    request.on('error', () => resolve('error'));
  });
}

test('a drive that never answers holds a few threads while everything else is still served', async (t) => {
  if (!fs.existsSync('/dev/fuse')) {
    t.skip('no FUSE on this machine');
    return;
  }
  let libraryRoot;
  const app = await launchWithLibrary((home) => {
    libraryRoot = path.join(home, 'library');
    writeLibrary(libraryRoot, {
      'photos/a.jpg': ['-f', 'lavfi', '-i', 'testsrc2=size=320x240', '-frames:v', '1'],
      'notes/readme.txt': 'notes',
    });
    fs.mkdirSync(path.join(libraryRoot, 'drive'));
    return libraryRoot;
  }, "return document.querySelectorAll('#body .it[data-i]').length >= 2;");
  const mountPoint = path.join(libraryRoot, 'drive');
  const drive = spawn('/usr/bin/python3', [path.join(REPO, 'tests/support/hung_fs.py'), mountPoint], {stdio: 'ignore'});
  const held = [];
  try {
    await waitUntil('the hung drive', () => mounted(mountPoint), 10000);
    const {session, dataDir} = app;
    const lib = (await session.invoke('last_library', {})).value;
    const urlOf = (file) => session.execute('return window.__SHELL__.core.convertFileSrc(arguments[0]);', file);
    // A second library, on another drive, whose files the asset server is allowed to answer too.
    const other = writeLibrary(path.join(app.home, 'other'), {'x.txt': 'other library'});
    const second = await session.invoke('open_library', {path: other});
    assert.equal(second.ok, true, JSON.stringify(second));
    assert.equal((await session.invoke('load_payload', {libId: second.value.id})).ok, true);
    const pid = appProcess(app);
    const before = threadsOf(pid);

    const agent = new http.Agent({keepAlive: false, maxSockets: Infinity});
    for (let i = 0; i < 400; i++) {
      const request = http.get(await urlOf(path.join(mountPoint, `clip-${i}.mp4`)), {agent});
      request.on('error', () => {});
      held.push(request);
    }
    await sleep(3000);
    assert.equal(await status(await urlOf(thumbnailPath(dataDir, lib.id, 'photos/a.jpg'))), 200);
    assert.equal(await status(await urlOf(path.join(other, 'x.txt'))), 200);
    assert.equal(await status(await urlOf(path.join(libraryRoot, 'notes/readme.txt'))), 200);
    const after = threadsOf(pid);
    assert.ok(after < before + 16, `threads: ${before} before the hanging requests, ${after} with them`);
  } finally {
    for (const request of held) request.destroy();
    drive.kill('SIGKILL');
    await sleep(200);
    spawnSync('fusermount', ['-u', '-z', mountPoint]);
    await app.stop();
  }
});
