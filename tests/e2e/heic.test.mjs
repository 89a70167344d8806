// HEIC photos in a real library, through the real executable: photos heif-enc made from JPEGs get
// their quick-view rendering and their thumbnails at ffmpeg's frame width, a video clip named .heic
// still goes to ffmpeg, and a cut photo answers and logs the decoder's format error. Its own launch,
// because a finished scan makes the page reload itself.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {launchApp, scanPhases, thumbnailPath} from './harness.mjs';

/** Width and height of the picture at `file`, as ffprobe reads them. */
function sizeOf(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=width,height', '-of', 'csv=p=0', file]);
  return out.toString().trim();
}

describe('HEIC photos', () => {
  let app;
  let session;
  let libId;
  const formatError = 'Format error decoding HEIF: ';

  before(async () => {
    app = await launchApp();
    session = app.session;
    const library = path.join(app.home, 'phone');
    fs.mkdirSync(library, {recursive: true});
    const ffmpeg = (...args) => execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]);
    const jpeg = path.join(app.home, 'photo.jpg');
    ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=640x480', '-frames:v', '1', jpeg);
    execFileSync('heif-enc', [jpeg, '-o', path.join(library, 'IMG_0001.heic')]);
    const portrait = path.join(app.home, 'portrait.jpg');
    ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=600x800', '-frames:v', '1', portrait);
    execFileSync('heif-enc', [portrait, '-o', path.join(library, 'IMG_0002.heic')]);
    const photo = fs.readFileSync(path.join(library, 'IMG_0001.heic'));
    fs.writeFileSync(path.join(library, 'cut.heic'), photo.subarray(0, photo.length >> 1));
    ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25', '-t', '0.4', '-pix_fmt', 'yuv420p', '-f', 'mp4',
      path.join(library, 'clip.heic'));
    const opened = await session.invoke('open_library', {path: library});
    assert.equal(opened.ok, true, opened.error);
    libId = opened.value.id;
  });

  after(async () => {
    if (app) await app.stop();
  });

  test('view_image renders the photo and the clip, and answers the cut photo\'s format error', async () => {
    const photo = await session.invoke('view_image', {libId, relPath: 'IMG_0001.heic'});
    assert.equal(photo.ok, true, photo.error);
    assert.equal(sizeOf(photo.value), '640,480');
    const clip = await session.invoke('view_image', {libId, relPath: 'clip.heic'});
    assert.equal(clip.ok, true, clip.error);
    assert.equal(sizeOf(clip.value), '320,240');
    const cut = await session.invoke('view_image', {libId, relPath: 'cut.heic'});
    assert.equal(cut.ok, false);
    assert.ok(cut.error.startsWith(formatError), cut.error);
  });

  test('a scan makes thumbnails of the photo and the clip and logs the cut photo', async () => {
    const phases = await scanPhases(session, libId);
    assert.equal(phases.at(-1), 'done', JSON.stringify(phases));
    const thumbOf = (name) => thumbnailPath(app.dataDir, libId, name);
    assert.equal(sizeOf(thumbOf('IMG_0001.heic')), '512,384');
    assert.equal(sizeOf(thumbOf('IMG_0002.heic')), '512,682');  // as wide as ffmpeg's frame, not a 512 square
    assert.equal(sizeOf(thumbOf('clip.heic')), '320,240');
    assert.equal(fs.existsSync(thumbOf('cut.heic')), false);
    const log = fs.readFileSync(path.join(app.dataDir, 'logs', 'app.log'), 'utf8');
    assert.ok(log.includes(` ERROR 缩略图失败 cut.heic : ${formatError}`), log);
    assert.equal(log.includes('缩略图失败 IMG_0001.heic'), false, log);
  });
});
