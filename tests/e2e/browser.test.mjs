// End-to-end tests of the browser in the real application: a small generated library (pictures made by
// ffmpeg, a text file, a sound) linked and scanned through the app, then the tree, filters, search,
// scopes, grid and list, keyboard selection, inspector, overview, marks across a reload and the
// export. Screenshots go to test-output/browser-*.png.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {launchApp, press, shot, waitFor, writeLibrary} from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const BOOTED = `const $ = (id) => document.getElementById(id);
  return document.readyState === 'complete' && !!window.Desktop && (!$('gate').hidden || !$('gateerr').hidden || !$('scanbar').hidden);`;
/** The browser is built: the tree has its root row and the scan bar (if any) has gone. */
const BROWSING = `return document.readyState === 'complete' && !!document.querySelector('#tree .tn') &&
  document.getElementById('scanbar').hidden && document.querySelectorAll('#body [data-i], #body [data-fd], #body .gh').length > 0;`;

const JPG = (color, size) => ['-f', 'lavfi', '-i', `color=${color}:s=${size}`, '-frames:v', '1'];
const WAV = ['-f', 'lavfi', '-i', 'sine=frequency=440:duration=2', '-ac', '1'];

/** The library: three folders below the root, a nested one, files of four categories. */
const LIBRARY = {
  'cover.png': JPG('orange', '320x240'),
  'photos/sea.jpg': JPG('navy', '640x480'),
  'photos/海边 2.jpg': JPG('teal', '480x640'),
  'photos/2024/forest.png': JPG('green', '400x300'),
  'photos/2024/sky 10.jpg': JPG('skyblue', '400x300'),
  'docs/readme.txt': 'hello tarnwick\n',
  'music/tone.wav': WAV,
};

const makeLibrary = (root) => writeLibrary(path.join(root, '素材 lib'), LIBRARY);

/** What the tests compare: the list as rendered and the bars around it. */
const LIST = `const $ = (id) => document.getElementById(id);
  const names = [...document.querySelectorAll('#body [data-i]')].map((e) => (e.querySelector('.nm2, .tnm2') || e).textContent);
  return {
    names, folders: [...document.querySelectorAll('#body [data-fd]:not(.ghgo)')].map((e) => e.dataset.fd),
    heads: [...document.querySelectorAll('#body .gh')].map((e) => e.dataset.gdir),
    crumb: [...document.querySelectorAll('#crumb .cb')].map((e) => e.textContent),
    stat: $('stat').textContent, status: $('status').textContent.split('空格')[0],
    treeOn: [...document.querySelectorAll('#tree .tn.on')].map((e) => e.dataset.path),
    mode: $('body').className, sel: [...document.querySelectorAll('#body .sel')].map((e) => Number(e.dataset.i)),
    cur: [...document.querySelectorAll('#body .cur')].map((e) => Number(e.dataset.i)),
  };`;

const KEY = {right: '\uE014', left: '\uE012', down: '\uE015', up: '\uE013', esc: '\uE00C', ctrl: '\uE009'};

const click = (session, selector, opts = {}) => session.execute(`const el = document.querySelector(arguments[0]);
  if (!el) return false;
  el.dispatchEvent(new MouseEvent('click', {bubbles: true, ctrlKey: !!arguments[1].ctrl, shiftKey: !!arguments[1].shift}));
  return true;`, selector, opts);

describe('the browser', () => {
  let app;
  let session;
  let lib;

  before(async () => {
    app = await launchApp({ready: BOOTED});
    session = app.session;
    await session.setWindowRect({width: 1360, height: 900});
    lib = makeLibrary(app.home);
    // Link the folder as a chosen one is linked: reload, scan, done, reload into the browser.
    await session.execute('window.Desktop.pickPath(arguments[0]); return true;', lib);
    await waitFor(session, 'the browser after the first scan', BROWSING);
  });

  after(async () => {
    if (app) await app.stop();
  });

  async function list() {
    return session.execute(LIST);
  }

  test('the tree and the breadcrumb', async () => {
    const tree = await session.execute(`return [...document.querySelectorAll('#tree .tn')].map((e) =>
      [e.dataset.path, e.querySelector('.tnm').textContent, e.querySelector('.cnt').textContent]);`);
    // Children by file count: photos (4), then docs and music (1 each, by name).
    assert.deepEqual(tree, [['', '全部素材', '7'], ['photos', 'photos', '4'], ['docs', 'docs', '1'], ['music', 'music', '1']]);
    assert.equal(await session.execute("return document.getElementById('brandsub').textContent;"), lib);
    assert.equal(await session.execute("return document.getElementById('disktotal').textContent;"), '7 个文件');

    await click(session, '#tree .tn[data-path="photos"]');
    let s = await list();
    assert.deepEqual(s.crumb, ['全部素材', 'photos']);
    assert.deepEqual(s.treeOn, ['photos']);
    const nested = await session.execute(`return [...document.querySelectorAll('#tree .tn')].map((e) => e.dataset.path);`);
    assert.ok(nested.includes('photos/2024'), 'the current folder is opened in the tree');
    await click(session, '#tree .tn[data-path="photos/2024"]');
    s = await list();
    assert.deepEqual(s.crumb, ['全部素材', 'photos', '2024']);
    assert.equal(s.status, '位置：photos/2024');
    await click(session, '#crumb .cb[data-go="photos"]');
    assert.deepEqual((await list()).crumb, ['全部素材', 'photos']);
    await click(session, '#crumb .cb[data-go=""]');
    s = await list();
    assert.deepEqual([s.crumb, s.treeOn], [['全部素材'], ['']]);
  });

  test('the three scopes: groups, this level with folder cards, everything flat', async () => {
    await click(session, '#scopeseg [data-s="group"]');
    let s = await list();
    assert.deepEqual(s.heads, ['', 'docs', 'music', 'photos', 'photos/2024']);
    assert.equal(s.names.length, 7);
    assert.match(s.stat, /^7 个 · .* · 分布在 5 个文件夹$/);
    assert.equal(await session.execute("return document.querySelector('#body .gh .ghp').textContent;"), '直接放在这一层的文件');

    await click(session, '#scopeseg [data-s="here"]');
    s = await list();
    assert.deepEqual(s.names, ['cover.png']);
    assert.deepEqual(s.folders, ['photos', 'docs', 'music']);
    assert.match(s.stat, /^1 个 · .* · 3 个子文件夹$/);
    assert.equal(await session.execute("return localStorage.getItem('tarnwick.scope');"), 'here');

    await click(session, '#scopeseg [data-s="flat"]');
    s = await list();
    assert.equal(s.names.length, 7);
    assert.deepEqual(s.folders, ['photos', 'docs', 'music']);
    await shot(session, 'browser-grid-1360x900.png');
  });

  test('a type filter and the search', async () => {
    await click(session, '#types [data-type="photo"]');
    let s = await list();
    assert.equal(s.names.length, 5);
    assert.deepEqual(s.folders, [], 'no folder cards while filtering');
    assert.match(s.stat, /^5 个 · .* · 照片$/);
    await click(session, '#clrtype');
    assert.equal((await list()).names.length, 7);

    // Typing goes through the box's input events; the list follows 170 ms after the last one.
    await session.execute("const q = document.getElementById('q'); q.focus(); q.value = '海边'; q.dispatchEvent(new Event('input')); return true;");
    s = await waitFor(session, 'the search result', `const s = (() => {${LIST}})(); return s.names.length === 1 && s;`);
    assert.deepEqual(s.names, ['海边 2.jpg']);
    await session.execute("const q = document.getElementById('q'); q.value = 'NOTHING'; q.dispatchEvent(new Event('input')); return true;");
    const empty = await waitFor(session, 'the empty state', "const e = document.querySelector('#body .empty'); return e && e.textContent;");
    assert.equal(empty, '这里没有匹配的素材当前位置：全部素材 · 搜索：NOTHING清除全部筛选条件');
    await click(session, '#clrall');
    assert.equal((await list()).names.length, 7);
    await session.execute("document.getElementById('q').blur(); return true;");
  });

  test('grid and list, and the card size', async () => {
    await click(session, '#viewseg [data-v="list"]');
    let s = await list();
    assert.equal(s.mode, 'list');
    assert.equal(s.names.length, 7);
    const heads = await session.execute("return [...document.querySelectorAll('#body thead th')].map((e) => e.textContent);");
    assert.deepEqual(heads, ['', '名称', '所在目录', '类型', '大小', '时长', '评分', '修改时间', '']);
    await shot(session, 'browser-list-1360x900.png');
    await click(session, '#viewseg [data-v="grid"]');
    assert.equal((await list()).mode, 'grid');

    const width = () => session.execute("return document.querySelector('#body .it[data-i]').getBoundingClientRect().width;");
    const small = await width();
    await session.execute("const z = document.getElementById('zoom'); z.value = '4'; z.dispatchEvent(new Event('input')); return true;");
    const large = await width();
    assert.equal(await session.execute("return document.documentElement.style.getPropertyValue('--cell');"), '380px');
    assert.ok(small >= 170 && large >= 380 && large > small, `${small} → ${large}`);
    await session.execute("const z = document.getElementById('zoom'); z.value = '1'; z.dispatchEvent(new Event('input')); return true;");
  });

  test('keyboard selection, and the inspector of one file and of several', async () => {
    await click(session, '#body [data-i="0"]');
    let s = await list();
    assert.deepEqual([s.sel, s.cur], [[0], [0]]);
    await press(session, KEY.right, KEY.right);
    s = await list();
    assert.deepEqual([s.sel, s.cur], [[2], [2]]);
    assert.equal(s.status, s.names[2]);
    await press(session, KEY.down);
    const below = (await list()).cur[0];
    assert.ok(below > 2, 'down goes to the next row');
    await press(session, KEY.up);
    assert.deepEqual((await list()).cur, [2]);

    const name = s.names[2];
    const insp = await session.execute(`return {name: document.querySelector('#inspbody .iname').textContent,
      facts: [...document.querySelectorAll('#inspbody .kv .k')].map((e) => e.textContent),
      path: document.getElementById('ipath').textContent};`);
    assert.equal(insp.name, name);
    assert.ok(insp.facts.includes('大小') && insp.facts.includes('所在目录'));
    assert.ok(insp.path.startsWith(lib + '/') && insp.path.endsWith('/' + name), insp.path);
    await shot(session, 'browser-inspector-1360x900.png');

    await click(session, '#body [data-i="4"]', {ctrl: true});
    s = await list();
    assert.deepEqual(s.sel, [2, 4]);
    const multi = await session.execute(`return {n: document.querySelector('#inspbody .multi .n').textContent,
      paths: document.getElementById('ipath').textContent.split('\\n').length};`);
    assert.deepEqual(multi, {n: '2', paths: 2});
    assert.match(s.status, /^已选 2 项 · /);
    await press(session, KEY.esc);
    s = await list();
    assert.deepEqual([s.sel, s.cur], [[], [4]]);
  });

  test('the overview page', async () => {
    await click(session, '.tp[data-view="overview"]');
    const ov = await session.execute(`return {kpis: [...document.querySelectorAll('#body .kpi')].map((e) =>
        [e.querySelector('.l').textContent, e.querySelector('.v').textContent]),
      legend: [...document.querySelectorAll('#body .legend [data-jump]')].map((e) => e.dataset.jump),
      tops: [...document.querySelectorAll('#body [data-lib]')].map((e) => e.dataset.lib),
      crumb: document.getElementById('crumb').textContent, stat: document.getElementById('stat').textContent};`);
    assert.deepEqual(ov.kpis.map((k) => k[0]), ['素材文件总数', '占用容量', '可直接预览', '音视频', '文件夹']);
    assert.equal(ov.kpis[0][1], '7');
    assert.equal(ov.kpis[3][1], '1');
    assert.equal(ov.kpis[4][1], '4', 'photos, photos/2024, docs, music');
    assert.deepEqual(ov.legend, ['photo', 'audio', 'doc']);
    assert.deepEqual(ov.tops, ['photos', 'docs', 'music']);
    assert.equal(ov.crumb, '概览与统计');
    assert.match(ov.stat, /^7 个文件 · /);
    await shot(session, 'browser-overview-1360x900.png');
    await click(session, '#body [data-jump="audio"]');
    const s = await list();
    assert.deepEqual(s.names, ['tone.wav']);
    await click(session, '#clrtype');
  });

  test('a rating and a flag set by keyboard survive a reload, and the export lists them', async () => {
    await click(session, '#tree .tn[data-path="docs"]');
    await click(session, '#body [data-i="0"]');
    await press(session, '3', '7');
    let card = await session.execute(`const c = document.querySelector('#body [data-i="0"]');
      return {on: c.querySelectorAll('i[data-star].on').length, flag: c.querySelector('.flag').style.borderTopColor};`);
    assert.deepEqual(card, {on: 3, flag: 'rgb(255, 176, 46)'});

    await session.execute('location.reload(); return true;');
    await sleep(300);
    await waitFor(session, 'the browser after the reload', BROWSING);
    await click(session, '#tree .tn[data-path="docs"]');
    card = await session.execute(`const c = document.querySelector('#body [data-i="0"]');
      return {on: c.querySelectorAll('i[data-star].on').length, flag: c.querySelector('.flag').style.borderTopColor};`);
    assert.deepEqual(card, {on: 3, flag: 'rgb(255, 176, 46)'});
    const filter = await session.execute("return [...document.querySelectorAll('#markfilter .tp')].map((e) => e.textContent);");
    // 已标注, then ratings of 1, 2 and 3 stars or more (each row five stars, the rest dimmed), then the flag.
    assert.deepEqual(filter, ['已标注1', '★★★★★1', '★★★★★1', '★★★★★1', '备选1']);

    // The export is a download of a generated file; the test keeps the blob the page hands over.
    const text = await session.execute(`const made = [];
      const orig = URL.createObjectURL;
      URL.createObjectURL = (b) => { made.push(b); return orig.call(URL, b); };
      document.getElementById('expmark').click();
      URL.createObjectURL = orig;
      return made[0].text().then((t) => [made[0].type, t]);`);
    assert.equal(text[0], 'application/json');
    assert.equal(text[1], '[\n  {\n    "path": "docs/readme.txt",\n    "rate": 3,\n    "flag": "备选"\n  }\n]');
    // The engine saves the download itself (no download folder is configured here: the home folder).
    const saved = [path.join(app.home, '素材标注.json'), path.join(app.home, 'Downloads', '素材标注.json')];
    for (let k = 0; k < 200 && !saved.some((f) => fs.existsSync(f)); k++) await sleep(50);
    const file = saved.find((f) => fs.existsSync(f));
    assert.ok(file, 'the export is saved as 素材标注.json');
    assert.equal(fs.readFileSync(file, 'utf8'), text[1]);

    await session.setWindowRect({width: 900, height: 600});
    await sleep(300);
    await shot(session, 'browser-900x600.png');
    await session.setWindowRect({width: 1360, height: 900});
  });
});
