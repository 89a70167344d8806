// Damaged pictures in a real library, through the real executable: view_image answers the decoder's
// format error, and a scan over them reaches done, logs each failure and makes no thumbnail of them;
// a sound picture that only looks odd still gets both.
// Its own launch, because a finished scan makes the page reload itself.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import {after, before, describe, test} from 'node:test';

import {launchApp, scanPhases, thumbnailPath} from './harness.mjs';

/** A Radiance picture of 16 × 8 in run-length scanlines, every channel one literal stretch of 16. */
function radiance() {
  const rows = [];
  for (let y = 0; y < 8; y++) {
    rows.push(Buffer.from([2, 2, 0, 16]));
    for (let channel = 0; channel < 4; channel++)
      rows.push(Buffer.from([16, ...Array.from({length: 16}, (_, x) => (channel === 3 ? 130 : 16 * x + y) & 255)]));
  }
  return Buffer.concat([Buffer.from('#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8 +X 16\n'), ...rows]);
}

const half = (bytes) => bytes.subarray(0, bytes.length >> 1);

/** The JPEG with the frame size in its start-of-frame segment set to width × height. */
function labelled(jpeg, width, height) {
  const out = Buffer.from(jpeg);
  for (let at = 2; at + 9 < out.length; at += 2 + out.readUInt16BE(at + 2)) {
    if (out[at + 1] !== 0xC0) continue;
    out.writeUInt16BE(height, at + 5);
    out.writeUInt16BE(width, at + 7);
    return out;
  }
  throw new Error('no baseline frame header');
}

/** A sound PNG of 100 × 8 whose zlib header declares a window of 256 bytes while its rows, all alike,
 * reach 301 bytes back: the other common readers show it. */
function understatedWindowPng() {
  const row = Buffer.alloc(301);  // filter type none, then 300 bytes of RGB
  for (let i = 0; i < 300; i++) row[i + 1] = Math.imul(i, 2654435761) >>> 24;
  const packed = zlib.deflateSync(Buffer.concat(Array(8).fill(row)), {level: 9});
  packed[0] = 0x08;  // deflate, a window of 256 bytes
  packed[1] = 31 - (0x0800 % 31);
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.from([0, 0, 0, 100, 0, 0, 0, 8, 8, 2, 0, 0, 0]);
  return Buffer.concat([Buffer.from('\x89PNG\r\n\x1a\n', 'latin1'), chunk('IHDR', header), chunk('IDAT', packed),
    chunk('IEND', Buffer.alloc(0))]);
}

describe('damaged pictures', () => {
  let app;
  let session;
  let library;
  let libId;
  // Each cut file with the text its thumbnail failure and its rendering answer.
  const damaged = {
    'sky.tif': 'Format error decoding HDR: image data runs past the end',  // Radiance, by its signature
    'cut.tga': 'Format error decoding TGA: image data runs past the end',
    'cut.bmp': 'Format error decoding BMP: image data runs past the end',
    'empty.jpg': 'Format error decoding JPEG: file is empty',
    // data that stops early, where libjpeg would fill the rest with grey
    'closed.jpg': 'Format error decoding JPEG: Corrupt JPEG data: premature end of data segment',
    'labelled.jpg': 'Format error decoding JPEG: Corrupt JPEG data: premature end of data segment',
  };

  before(async () => {
    app = await launchApp();
    session = app.session;
    library = path.join(app.home, 'damaged');
    fs.mkdirSync(library, {recursive: true});
    const picture = (name, ...args) => {
      const file = path.join(library, name);
      execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=40x30',
        '-frames:v', '1', ...args, file]);
      return fs.readFileSync(file);
    };
    fs.writeFileSync(path.join(library, 'sky.tif'), half(radiance()));
    fs.writeFileSync(path.join(library, 'cut.tga'), half(picture('cut.tga', '-rle', '0')));
    fs.writeFileSync(path.join(library, 'cut.bmp'), half(picture('cut.bmp')));
    fs.writeFileSync(path.join(library, 'empty.jpg'), '');
    const photo = picture('closed.jpg');
    fs.writeFileSync(path.join(library, 'closed.jpg'), Buffer.concat([half(photo), Buffer.from([0xFF, 0xD9])]));
    fs.writeFileSync(path.join(library, 'labelled.jpg'), labelled(photo, 600, 400));
    picture('fine.png');
    fs.writeFileSync(path.join(library, 'icon.png'), understatedWindowPng());
    const opened = await session.invoke('open_library', {path: library});
    assert.equal(opened.ok, true, opened.error);
    libId = opened.value.id;
  });

  after(async () => {
    if (app) await app.stop();
  });

  test('view_image of each cut picture answers the decoder\'s format error', async () => {
    for (const [name, text] of Object.entries(damaged))
      assert.deepEqual(await session.invoke('view_image', {libId, relPath: name}), {ok: false, error: text}, name);
    const icon = await session.invoke('view_image', {libId, relPath: 'icon.png'});
    assert.equal(icon.ok, true, icon.error);
  });

  test('a scan over cut pictures reaches done, logs each one and makes no thumbnail of it', async () => {
    const phases = await scanPhases(session, libId);
    assert.equal(phases.at(-1), 'done', JSON.stringify(phases));
    const log = fs.readFileSync(path.join(app.dataDir, 'logs', 'app.log'), 'utf8');
    const thumbOf = (name) => thumbnailPath(app.dataDir, libId, name);
    for (const [name, text] of Object.entries(damaged)) {
      assert.ok(log.includes(` ERROR 缩略图失败 ${name} : ${text}\n`), `${name}:\n${log}`);
      assert.equal(fs.existsSync(thumbOf(name)), false, name);
    }
    assert.ok(fs.existsSync(thumbOf('fine.png')));
    assert.ok(fs.existsSync(thumbOf('icon.png')), log);
  });
});
