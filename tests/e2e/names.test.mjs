// End-to-end: a library whose folder and files are named in GBK bytes (as archives from other systems
// unpack), two files whose names differ only in a byte that is not UTF-8, and a picture below a path
// longer than the system takes. Linked, scanned and browsed in the real application: every file is one
// row, names show decoded, and every file is reached again through the page's URLs and commands.
// Screenshots: test-output/names-browser.png, names-quickview.png.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {OUTPUT_DIR, launchApp, press, waitFor} from './harness.mjs';

const BOOTED = `const $ = (id) => document.getElementById(id);
  return document.readyState === 'complete' && !!window.Desktop && (!$('gate').hidden || !$('gateerr').hidden || !$('scanbar').hidden);`;
const BROWSING = `return document.readyState === 'complete' && !!document.querySelector('#tree .tn') &&
  document.getElementById('scanbar').hidden && document.querySelectorAll('#body [data-i], #body .gh').length > 0;`;

const SPACE = '\uE00D';
const GBK = {素材: [0xcb, 0xd8, 0xb2, 0xc4], 测试: [0xb2, 0xe2, 0xca, 0xd4], 照片: [0xd5, 0xd5, 0xc6, 0xac]};
/**
 * A page script's first line: `sent(bytes)`, a name as the back end sends it, each byte that is not
 * UTF-8 as the lone surrogate U+DC00+byte. Such texts are made in the page, never carried through
 * WebDriver, whose JSON need not keep a lone surrogate.
 */
const SENT = 'const sent = (bytes) => bytes.map((b) => String.fromCharCode(0xdc00 + b)).join(\'\');';
const bytePath = (...parts) => Buffer.concat(parts.map((p) => (typeof p === 'string' ? Buffer.from(p) : Buffer.from(p))));
/** 300 folders of 23 bytes: about 7,200 bytes, past PATH_MAX. */
const DEEP = Array.from({length: 300}, (_, i) => `level-${String(i + 1).padStart(3, '0')}-nested-folder`).join('/');

/** Answers {name: [texts]} of what the page shows, and what reading each file back through it gives. */
const REACH = `
  const lib = await window.__SHELL__.core.invoke('last_library', {});
  const payload = await window.__SHELL__.core.invoke('load_payload', {libId: lib.id});
  const rel = (f) => (payload.dirs[f[0]] ? payload.dirs[f[0]] + '/' : '') + f[1];
  const load = (url) => new Promise((resolve) => {
    const image = document.createElement('img');
    image.onload = () => resolve('load');
    image.onerror = () => resolve('error');
    image.src = url;
  });
  const files = [];
  for (const f of payload.files) {
    const r = rel(f);
    const head = await window.__readHead(r).then((b) => new TextDecoder().decode(b), (e) => 'error: ' + e);
    const image = /[.]png$/.test(r) ? await load(window.__fileUrl(lib.path + '/' + r)) : '';
    const thumb = /[.]png$/.test(r) ? await load(window.__assetUrl(f[6].slice(0, 2) + '/' + f[6] + '.jpg')) : '';
    files.push({deep: r.length > 4096, head, image, thumb, thumbState: f[5]});
  }
  return {
    total: payload.stats.total, rows: payload.files.length, fileCount: lib.fileCount,
    size: payload.stats.size, totalSize: lib.totalSize, files, libNamed: lib.name === sent(arguments[0]),
    tree: [...document.querySelectorAll('#tree .tnm')].map((e) => e.textContent),
  };`;

describe('names that are not UTF-8 and paths longer than the system takes', () => {
  let app;
  let session;
  let lib;

  before(async () => {
    app = await launchApp({ready: BOOTED});
    session = app.session;
    await session.setWindowRect({width: 1360, height: 900});
    lib = bytePath(app.home + '/', GBK.素材);
    const folder = bytePath(lib, '/', GBK.测试);
    fs.mkdirSync(folder, {recursive: true});
    fs.writeFileSync(bytePath(folder, '/dup', [0xfe], '.txt'), 'first');
    fs.writeFileSync(bytePath(folder, '/dup', [0xff], '.txt'), 'second one');
    const png = path.join(app.home, 'p.png');
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=teal:s=64x48',
      '-frames:v', '1', png]);
    fs.copyFileSync(png, bytePath(folder, '/', GBK.照片, '.png'));
    // Made one folder at a time from the one before: the system takes no such path in one piece.
    const escapes = GBK.素材.map((b) => '\\x' + b.toString(16)).join('');
    execFileSync('bash', ['-c', 'cd "$1/$(printf "$2")" && IFS=/ && for d in $3; do mkdir "$d" && cd "$d"; done && ' +
      'cp "$4" deep.png && printf deepest > deep.txt', 'make-deep', app.home, escapes, DEEP, png]);
    // Linked as the folder dialog hands it over: the folder's bytes as text.
    await session.execute(`${SENT} window.Desktop.pickPath(arguments[0] + '/' + sent(arguments[1])); return true;`,
      app.home, GBK.素材);
    await waitFor(session, 'the browser after the first scan', BROWSING, 120000);
  });

  after(async () => {
    if (app) await app.stop();
  });

  test('every file is one row, names show decoded, and each file is reached again', async () => {
    const seen = await session.execute(`${SENT} return (async () => {${REACH}})();`, GBK.素材);
    assert.equal(seen.rows, 5, JSON.stringify(seen));
    assert.equal(seen.total, 5);
    assert.equal(seen.fileCount, 5);
    assert.equal(seen.totalSize, seen.size);
    assert.ok(seen.libNamed, 'the library keeps its name\'s bytes');
    assert.ok(seen.tree.includes('测试'), JSON.stringify(seen.tree));
    const heads = seen.files.map((f) => f.head).sort();
    assert.equal(heads.filter((h) => h === 'first').length, 1, JSON.stringify(heads));
    assert.equal(heads.filter((h) => h === 'second one').length, 1, JSON.stringify(heads));
    assert.ok(heads.includes('deepest'), JSON.stringify(heads));
    for (const f of seen.files.filter((x) => x.image)) {
      assert.deepEqual([f.image, f.thumb, f.thumbState], ['load', 'load', 1], JSON.stringify(f));
    }
    assert.equal(seen.files.filter((x) => x.image && x.deep).length, 1);
  });

  test('the folder of GBK names lists them readably', async () => {
    assert.ok(await session.execute(`${SENT}
      const row = [...document.querySelectorAll('#tree .tn')].find((e) => e.dataset.path === sent(arguments[0]));
      if (row) row.dispatchEvent(new MouseEvent('click', {bubbles: true}));
      return !!row;`, GBK.测试), 'the folder 测试 is in the tree');
    const names = await waitFor(session, 'the folder\'s files', `
      const names = [...document.querySelectorAll('#body [data-i] .nm2')].map((e) => e.textContent);
      return names.length === 3 && names;`);
    assert.deepEqual([...names].sort(), ['dup\\xFE.txt', 'dup\\xFF.txt', '照片.png']);
    assert.equal(await session.execute("return document.getElementById('brandsub').textContent;"),
      path.join(app.home, '素材'));
    await session.execute('return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true))));');
    await session.screenshot(path.join(OUTPUT_DIR, 'names-browser.png'));
  });

  test('the inspector, a selection\'s paths and the quick view show the GBK names decoded', async () => {
    const click = (name, ctrl) => session.execute(`const card = [...document.querySelectorAll('#body [data-i]')]
      .find((e) => e.querySelector('.nm2').textContent === arguments[0]);
      card.dispatchEvent(new MouseEvent('click', {bubbles: true, ctrlKey: arguments[1]})); return true;`, name, ctrl);
    /** The page's visible text and tooltips, and any lone byte of a name left in them. */
    const SHOWN = `const all = document.body.innerText + [...document.querySelectorAll('[title]')].map((e) => e.title).join('');
      return {ipath: document.getElementById('ipath').textContent, foot: document.getElementById('qvfoot').textContent,
        raw: (all.match(/(?<![\\uD800-\\uDBFF])[\\uDC80-\\uDCFF]+/g) || []).map((t) => escape(t))};`;
    const folder = path.join(app.home, '素材', '测试');
    await click('照片.png', false);
    let seen = await session.execute(SHOWN);
    assert.equal(seen.ipath, path.join(folder, '照片.png'));
    assert.deepEqual(seen.raw, []);
    await click('dup\\xFE.txt', true);
    seen = await session.execute(SHOWN);
    assert.deepEqual(seen.ipath.split('\n').sort(), [path.join(folder, 'dup\\xFE.txt'), path.join(folder, '照片.png')]);
    await click('照片.png', false);
    await press(session, SPACE);
    await waitFor(session, 'the quick view on 照片.png', `return document.getElementById('qv').classList.contains('on') &&
      document.getElementById('qvname').textContent === '照片.png';`, 10000);
    seen = await session.execute(SHOWN);
    assert.ok(seen.foot.startsWith('测试 · '), seen.foot);
    assert.deepEqual(seen.raw, []);
    await session.screenshot(path.join(OUTPUT_DIR, 'names-quickview.png'));
  });
});
