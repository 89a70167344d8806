// End-to-end test of a library linked at a folder that holds the application's own data directory (as
// a home folder or ~/.local would): its scans never index the data directory, so the counts stay the
// same over rescans, and the asset server answers of the data directory only thumbnails and preview
// copies, however the request spells the path.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {launchWithLibrary, scanPhases, thumbnailPath, waitFor, writeLibrary} from './harness.mjs';

function filesBelow(folder) {
  if (!fs.existsSync(folder)) return 0;
  return fs.readdirSync(folder, {recursive: true, withFileTypes: true}).filter((entry) => entry.isFile()).length;
}

test('a library holding the data directory indexes only its own files and never serves the index', async () => {
  let libraryRoot;
  const app = await launchWithLibrary((home) => {
    // XDG_DATA_HOME: the data directory com.brelvix.tarnwick is in it already.
    libraryRoot = path.join(home, 'data');
    writeLibrary(libraryRoot, {
      'photos/a.jpg': ['-f', 'lavfi', '-i', 'testsrc2=size=320x240', '-frames:v', '1'],
      'photos/b.png': ['-f', 'lavfi', '-i', 'smptebars=size=320x240', '-frames:v', '1'],
      'notes/readme.txt': 'notes',
    });
    fs.symlinkSync(path.join(libraryRoot, 'com.brelvix.tarnwick'), path.join(libraryRoot, 'shortcut'));
    return libraryRoot;
  }, "return document.querySelectorAll('#body .it[data-i]').length >= 1;");
  const {session, dataDir} = app;
  try {
    const lib = (await session.invoke('last_library', {})).value;
    const counts = async () => {
      const libs = (await session.invoke('list_libraries', {})).value;
      return [libs.find((l) => l.id === lib.id).fileCount, filesBelow(path.join(dataDir, 'thumbs'))];
    };
    const seen = [await counts()];
    for (let rescan = 0; rescan < 3; rescan++) {
      const phases = await scanPhases(session, lib.id);
      assert.equal(phases.at(-1), 'done', `rescan ${rescan + 1}: ${phases.join(' ')}`);
      await new Promise((resolve) => setTimeout(resolve, 1500));  // the page reloads after done
      await waitFor(session, 'the page after the rescan', "return document.readyState === 'complete' && !!window.__SHELL__ && document.querySelectorAll('#body .it[data-i]').length >= 1;");
      seen.push(await counts());
    }
    assert.deepEqual(seen, [[3, 2], [3, 2], [3, 2], [3, 2]]);

    // Of the data directory, through the library's own scope, only the thumbnails are answered.
    const urlOf = (file) => session.execute('return window.__SHELL__.core.convertFileSrc(arguments[0]);', file);
    const storage = fs.readdirSync(path.join(dataDir, 'webview'), {recursive: true, withFileTypes: true})
      .filter((entry) => entry.isFile()).map((entry) => path.join(entry.parentPath ?? entry.path, entry.name));
    assert.ok(storage.length > 0, 'the web view keeps its storage in the data directory');
    const refused = [];
    for (const spelling of [dataDir, path.join(libraryRoot, 'shortcut'), path.join(libraryRoot, 'photos', '..', 'com.brelvix.tarnwick')]) {
      for (const file of ['library.db', 'library.db-wal', 'logs/app.log', path.relative(dataDir, storage[0])]) {
        const answer = await fetch(await urlOf(path.join(spelling, file)));
        refused.push(`${answer.status} ${path.relative(libraryRoot, path.join(spelling, file))}`);
      }
    }
    assert.deepEqual(refused.filter((line) => !line.startsWith('403 ')), []);
    const thumb = await fetch(await urlOf(thumbnailPath(dataDir, lib.id, 'photos/a.jpg')));
    assert.equal(thumb.status, 200);
    assert.equal(thumb.headers.get('content-type'), 'image/jpeg');
    assert.equal((await fetch(await urlOf(path.join(libraryRoot, 'notes/readme.txt')))).status, 200);
  } finally {
    await app.stop();
  }
});
