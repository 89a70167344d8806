// The application's commands through the real channel: JSON answers and error texts of the library
// commands, the asset allowance that load_payload adds, and scan-progress from a real scan. Its own
// launch, because a finished scan makes the page reload itself.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {launchApp} from './harness.mjs';

const LOAD_IMAGE = `
  const image = document.createElement('img');
  return new Promise((resolve) => {
    image.onload = () => resolve('load');
    image.onerror = () => resolve('error');
    image.src = window.__SHELL__.core.convertFileSrc(arguments[0]);
  });`;

describe('application commands', () => {
  let app;
  let session;
  let library;

  before(async () => {
    app = await launchApp();
    session = app.session;
    library = path.join(app.home, 'my library #1');
    fs.mkdirSync(path.join(library, 'photos'), {recursive: true});
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=blue:s=4x4',
      '-frames:v', '1', path.join(library, 'photos', 'cover 1%.png')]);
    fs.writeFileSync(path.join(library, 'notes.txt'), '素材说明\n');
  });

  after(async () => {
    if (app) await app.stop();
  });

  test('library commands answer JSON values and error texts', async () => {
    assert.deepEqual(await session.invoke('list_libraries', {}), {ok: true, value: []});
    assert.deepEqual(await session.invoke('last_library', {}), {ok: true, value: null});
    const missing = path.join(app.home, 'no such folder');
    assert.deepEqual(await session.invoke('open_library', {path: missing}), {ok: false, error: `目录不存在：${missing}`});
    const wrongArgs = await session.invoke('open_library', {path: 7});
    assert.equal(wrongArgs.ok, false);
    assert.ok(wrongArgs.error.includes('open_library'), wrongArgs.error);
  });

  test('a library folder becomes reachable through the asset protocol once its payload is loaded', async () => {
    const image = path.join(library, 'photos', 'cover 1%.png');
    assert.equal(await session.execute(LOAD_IMAGE, image), 'error');
    const opened = await session.invoke('open_library', {path: library});
    assert.equal(opened.ok, true, opened.error);
    assert.equal(opened.value.path, library);
    assert.equal(opened.value.online, true);
    const payload = await session.invoke('load_payload', {libId: opened.value.id});
    assert.equal(payload.ok, true, payload.error);
    assert.equal(await session.execute(LOAD_IMAGE, image), 'load');
    assert.equal(await session.execute(LOAD_IMAGE, path.join(app.home, 'logs', 'xvfb.log')), 'error');
  });

  test('a scan reports scan-progress through the page\'s event listening, from walking to done', async () => {
    const id = (await session.invoke('last_library', {})).value.id;
    const events = await session.execute(`
      const seen = [];
      const keys = [];
      return window.__SHELL__.event.listen('scan-progress', (e) => {
        seen.push(e.payload);
        keys.push(Object.keys(e.payload).join(','));
      }).then(async () => {
        const started = await window.__SHELL__.core.invoke('scan_library', {libId: arguments[0]});
        for (let i = 0; i < 300 && !seen.some((p) => p.phase === 'done' || p.phase === 'error'); i++)
          await new Promise((resolve) => setTimeout(resolve, 50));
        return {started, seen, keys};
      });`, id);
    assert.equal(events.started, null);
    const phases = events.seen.map((p) => p.phase);
    assert.equal(phases[0], 'walking', JSON.stringify(phases));
    assert.equal(phases.at(-1), 'done', JSON.stringify(events.seen.at(-1)));
    // (Key order is checked in the page: WebDriver's own serialisation does not keep it.)
    for (const keys of events.keys) assert.equal(keys, 'phase,done,total,detail');
    assert.ok(phases.includes('indexing'), JSON.stringify(phases));
  });
});
