// Installing the application: `cmake --install` of the build into one scratch root and the .deb that
// CPack makes of it unpacked into another. Their files, the desktop entry and metainfo through the
// desktop's own validators, the .deb's dependencies, and the installed executable started under Xvfb:
// its window is grouped under the entry, and it finds ffmpeg and ffprobe for a scan.
import assert from 'node:assert/strict';
import {execFileSync, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {OUTPUT_DIR, REPO, launchApp, removeHome, waitFor} from './harness.mjs';

const BUILD = process.env.TARNWICK_BUILD_DIR || path.join(REPO, 'build');
const ID = 'com.brelvix.tarnwick';
const VERSION = '0.3.0';

/** Every file an installation holds, below its prefix; a number is the pixel size of an icon. */
const INSTALLED = {
  'bin/tarnwick': 'program',
  [`share/applications/${ID}.desktop`]: 'desktop entry',
  [`share/metainfo/${ID}.metainfo.xml`]: 'metainfo',
  [`share/icons/hicolor/32x32/apps/${ID}.png`]: 32,
  [`share/icons/hicolor/128x128/apps/${ID}.png`]: 128,
  [`share/icons/hicolor/256x256/apps/${ID}.png`]: 256,
};

/** The .deb's run-time packages: the list's run-time section and libraries the executable links. */
const DEPENDS = ['ffmpeg', 'xdg-utils', 'libreoffice-writer-nogui', 'libreoffice-calc-nogui', 'libreoffice-impress-nogui',
  'gstreamer1.0-plugins-good', 'gstreamer1.0-libav', 'fonts-noto-cjk', 'fonts-noto-color-emoji', 'libgtk-3-0',
  'libwebkit2gtk-4.1-0', 'libsoup-3.0-0', 'libsqlite3-0', 'libjpeg62-turbo'];

function run(command, args, env = {}) {
  const result = spawnSync(command, args, {env: {...process.env, ...env}, encoding: 'utf8'});
  if (result.error) throw result.error;
  return result;
}

function mustRun(command, args, env) {
  const result = run(command, args, env);
  assert.equal(result.status, 0, `${command} ${args.join(' ')}\n${result.stdout}\n${result.stderr}`);
  return result.stdout;
}

/** Regular files below `root`, as paths relative to it. */
function filesBelow(root) {
  return fs.readdirSync(root, {recursive: true}).filter((rel) => fs.statSync(path.join(root, rel)).isFile()).sort();
}

/** Width and height of a PNG, from its header. */
function pngSize(file) {
  const header = fs.readFileSync(file).subarray(0, 24);
  assert.equal(header.subarray(12, 16).toString('latin1'), 'IHDR', file);
  return [header.readUInt32BE(16), header.readUInt32BE(20)];
}

/** The keys of a desktop entry's main group. */
function desktopKeys(file) {
  const keys = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const match = /^([A-Za-z0-9-]+(?:\[[^\]]+\])?)=(.*)$/.exec(line);
    if (match) keys[match[1]] = match[2];
  }
  return keys;
}

describe('installing the application', () => {
  let scratch;
  let roots;
  let deb;

  before(() => {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-install-'));
    mustRun('cmake', ['--install', BUILD], {DESTDIR: path.join(scratch, 'install')});
    mustRun('cpack', ['--config', path.join(BUILD, 'CPackConfig.cmake'), '-B', path.join(scratch, 'package')]);
    const debs = fs.readdirSync(path.join(scratch, 'package')).filter((name) => name.endsWith('.deb'));
    assert.equal(debs.length, 1, debs.join(', '));
    deb = path.join(scratch, 'package', debs[0]);
    mustRun('dpkg-deb', ['-x', deb, path.join(scratch, 'unpacked')]);
    // `cmake --install` goes to /usr/local by default; the .deb installs under /usr.
    roots = {'cmake --install': path.join(scratch, 'install', 'usr', 'local'), '.deb': path.join(scratch, 'unpacked', 'usr')};
  });

  after(async () => {
    if (scratch) await removeHome(scratch);
  });

  test('both installations hold the program, the desktop entry, the metainfo and an icon for each size', () => {
    for (const [how, root] of Object.entries(roots)) {
      assert.deepEqual(filesBelow(root), Object.keys(INSTALLED).sort(), how);
      for (const [rel, what] of Object.entries(INSTALLED)) {
        const file = path.join(root, rel);
        if (typeof what === 'number') assert.deepEqual(pngSize(file), [what, what], `${how}: ${rel}`);
      }
      assert.ok(fs.statSync(path.join(root, 'bin', 'tarnwick')).mode & 0o111, `${how}: the program is executable`);
    }
  });

  test('the desktop entry and the metainfo pass the desktop\'s validators, and the entry names the program and icon', () => {
    for (const [how, root] of Object.entries(roots)) {
      const entry = path.join(root, 'share', 'applications', `${ID}.desktop`);
      const check = run('desktop-file-validate', [entry]);
      assert.equal(check.status, 0, `${how}: ${check.stdout}${check.stderr}`);
      assert.equal(check.stdout + check.stderr, '', `${how}: no warnings or hints either`);
      // The tree check also finds the entry that the metainfo launches.
      const appstream = run('appstreamcli', ['validate-tree', '--no-net', root]);
      assert.equal(appstream.status, 0, `${how}: ${appstream.stdout}${appstream.stderr}`);

      const keys = desktopKeys(entry);
      assert.deepEqual([keys.Name, keys['Name[zh_CN]'], keys.Icon], ['Tarnwick', 'Tarnwick 素材库', ID], how);
      assert.ok(fs.existsSync(path.join(root, 'bin', keys.Exec)), `${how}: Exec=${keys.Exec} is the installed program`);
    }
  });

  test('the .deb is tarnwick 0.3.0 and depends on the run-time packages and the linked libraries, no build package', () => {
    const [name, version, depends] = mustRun('dpkg-deb', ['-f', deb, 'Package', 'Version', 'Depends']).trim().split('\n')
      .map((line) => line.slice(line.indexOf(':') + 1).trim());
    assert.deepEqual([name, version], ['tarnwick', VERSION]);
    const names = depends.split(',').flatMap((item) => item.split('|')).map((item) => item.trim().split(/[\s(]/)[0]);
    for (const expected of DEPENDS) assert.ok(names.includes(expected), `${expected} in ${depends}`);
    assert.deepEqual(names.filter((dependency) => dependency.endsWith('-dev')), []);
  });

  describe('the installed executable', () => {
    let app;
    let library;

    before(async () => {
      library = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-install-lib-'));
      execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=10', '-t', '3',
        path.join(library, 'clip.mp4')]);
      app = await launchApp({binary: path.join(roots['.deb'], 'bin', 'tarnwick'),
        ready: "return document.readyState === 'complete' && !!window.Desktop;"});
    });

    after(async () => {
      if (app) await app.stop();
      if (library) fs.rmSync(library, {recursive: true, force: true});
    });

    test('its window carries the class the desktop entry names, so the desktop groups it under the entry', () => {
      const entry = desktopKeys(path.join(roots['.deb'], 'share', 'applications', `${ID}.desktop`));
      const text = execFileSync('xprop', ['-name', 'Tarnwick', 'WM_CLASS'], {env: {...process.env, DISPLAY: app.display}, encoding: 'utf8'});
      const [instance, windowClass] = [...text.matchAll(/"([^"]*)"/g)].map((match) => match[1]);
      assert.deepEqual([instance, windowClass], [ID, ID], text);
      assert.equal(entry.StartupWMClass, windowClass);
    });

    test('a scan of a linked folder makes the video\'s thumbnail and reads its facts with ffmpeg and ffprobe; the card shows it', async () => {
      await app.session.execute('window.Desktop.pickPath(arguments[0]); return true;', library);
      const row = await waitFor(app.session, 'the scanned video', `
        const core = window.__SHELL__.core;
        return core.invoke('last_library', {}).then((lib) => lib && core.invoke('load_payload', {libId: lib.id}))
          .then((payload) => {
            const row = payload && payload.files[0];
            return row && row[5] === 1 && row[7] !== 0 ? row : false;
          });`, 90000);
      assert.equal(row[1], 'clip.mp4');
      assert.deepEqual(row[7].slice(1), [160, 120, 'h264']);
      // The scan's end reloads the page, which then shows the card with the thumbnail it serves.
      await waitFor(app.session, 'the card with its thumbnail', `
        const image = document.readyState === 'complete' && document.querySelector('#body .it[data-i] img');
        return !!image && image.complete && image.naturalWidth > 0;`, 30000);
      await app.session.screenshot(path.join(OUTPUT_DIR, 'installed-window.png'));
    });
  });
});
