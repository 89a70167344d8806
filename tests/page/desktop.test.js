// The page frame's pure pieces (sizes, URL rules, recent-list markup, scan-bar view, bridge) and its
// boot branches, run in a vm context against a faked shell.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle } = require('./fake-page');

const NO_LIBRARY = { last_library: null, list_libraries: [] };
const BASE = 'http://asset.test/';
/** Values made inside the page's context, compared by structure (their prototypes are the context's). */
const plain = v => JSON.parse(JSON.stringify(v));

test('fmtSize boundaries', () => {
  const { fmtSize } = loadPage({ answers: NO_LIBRARY }).Desktop;
  const cases = [
    [0, '0 B'], [1023, '1023 B'], [1024, '1 KB'], [1535, '1 KB'], [1536, '2 KB'],
    [1048575, '1024 KB'], [1048576, '1.0 MB'], [1073741823, '1024.0 MB'], [1073741824, '1.0 GB'],
    // 1.25 GB and 2.5 MB are exact halves: they round up
    [1342177280, '1.3 GB'], [2621440, '2.5 MB'], [2673868, '2.5 MB'], [2674688, '2.6 MB'],
    [912345678901, '849.7 GB'],
  ];
  for (const [bytes, text] of cases) assert.equal(fmtSize(bytes), text, `fmtSize(${bytes})`);
});

test('fmtNum groups thousands with commas', () => {
  const { fmtNum } = loadPage({ answers: NO_LIBRARY }).Desktop;
  for (const [n, text] of [[0, '0'], [999, '999'], [1000, '1,000'], [128734, '128,734'], [1234567, '1,234,567']]) {
    assert.equal(fmtNum(n), text);
  }
});

test('asset URLs encode the whole path as one component', () => {
  const { assetUrl } = loadPage({ answers: NO_LIBRARY }).Desktop;
  const cases = [
    ['/Users/me/a b/x.jpg', '%2FUsers%2Fme%2Fa%20b%2Fx.jpg'],
    ['', ''],
    ['rel/x.jpg', 'rel%2Fx.jpg'],
    ['/a#b/c%d?e.txt', '%2Fa%23b%2Fc%25d%3Fe.txt'],
    ["/keep-_.!~*'()", "%2Fkeep-_.!~*'()"],
    ['/素材/图.jpg', '%2F%E7%B4%A0%E6%9D%90%2F%E5%9B%BE.jpg'],
    ['C:\\d\\x.jpg', 'C%3A%5Cd%5Cx.jpg'],
    ['/bad\uD800name', '%2Fbad%EF%BF%BDname'],
    // A byte of a name that is not UTF-8 comes as U+DC00+byte and goes out as that byte's escape.
    ['/lib/dup\uDCFE.txt', '%2Flib%2Fdup%FE.txt'],
    ['/\uDCB2\uDCE2/caf\uDCE9.jpg', '%2F%B2%E2%2Fcaf%E9.jpg'],
    ['/\uD83D\uDCFE\uDCFE', '%2F%F0%9F%93%BE%FE'],
    ['/low\uDC7F', '%2Flow%EF%BF%BD'],
  ];
  for (const [p, tail] of cases) assert.equal(assetUrl(BASE, p), BASE + tail, JSON.stringify(p));
});

test('tree URLs keep the folders as URL segments', () => {
  const { treeUrl } = loadPage({ answers: NO_LIBRARY }).Desktop;
  const cases = [
    ['/Users/me/a b/x.html', '%2FUsers/me/a%20b/x.html'],
    ['Users/me/x.html', 'Users/me/x.html'],
    ['///srv//x.html', '%2Fsrv//x.html'],
    ['C:\\docs\\a b\\x.html', 'C%3A/docs/a%20b/x.html'],
    ['\\\\server\\share\\x.html', '%2Fserver/share/x.html'],
    ['', ''],
    ['/', '%2F'],
    ['/a#1/50%/q?.html', '%2Fa%231/50%25/q%3F.html'],
    ['/素材/页面.html', '%2F%E7%B4%A0%E6%9D%90/%E9%A1%B5%E9%9D%A2.html'],
    ['/\uDCB2\uDCE2/x\uDCFE.html', '%2F%B2%E2/x%FE.html'],
  ];
  for (const [p, tail] of cases) assert.equal(treeUrl(BASE, p), BASE + tail, JSON.stringify(p));
});

test('recent list: every value is text, offline items and unscanned counts', () => {
  const { recentHTML } = loadPage({ answers: NO_LIBRARY }).Desktop;
  const evil = '<script>alert("x")</script> & \'q\'';
  const html = recentHTML([
    { id: 'a"1', path: '/m/' + evil, name: evil, online: true, fileCount: 1234, totalSize: 1342177280 },
    { id: 'b2', path: '/gone', name: 'gone', online: false, fileCount: 0, totalSize: 0 },
  ]);
  assert.ok(!html.includes('<script'), 'no markup from a name');
  const escaped = '&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; \'q\'';
  assert.ok(html.includes('data-path="/m/' + escaped + '"'), 'path attribute carries the path exactly');
  assert.ok(html.includes('data-id="a&quot;1"') && html.includes('data-forget="a&quot;1"'));
  assert.ok(html.includes('<span class="rname">' + escaped + '</span>'));
  assert.ok(html.includes('1,234 项<br>1.3 GB'));
  assert.match(html, /class="ritem off" data-id="b2"/);
  assert.match(html, /<span class="rmeta">未扫描<\/span>/);
  assert.equal((html.match(/class="ritem"/g) || []).length, 1);

  // A name that is not UTF-8 is shown decoded, while the attribute keeps the text that links it.
  const gbk = recentHTML([{ id: 'g', path: '/m/\uDCB2\uDCE2\uDCCA\uDCD4', name: '\uDCB2\uDCE2\uDCCA\uDCD4', online: true }]);
  assert.ok(gbk.includes('<span class="rname">测试</span>'), gbk);
  assert.ok(gbk.includes('&lrm;/m/测试&lrm;'), gbk);
  assert.ok(gbk.includes('data-path="/m/\uDCB2\uDCE2\uDCCA\uDCD4"'), gbk);

  const many = Array.from({ length: 15 }, (_, i) => ({ id: 'l' + i, path: '/p' + i, name: 'n' + i, online: true, fileCount: 1, totalSize: 1 }));
  assert.equal(recentHTML(many).match(/data-forget=/g).length, 12);
});

test('scan bar view of each phase', () => {
  const { progressView } = loadPage({ answers: NO_LIBRARY }).Desktop;
  const cases = [
    [{ phase: 'walking', done: 0, total: 0, detail: '' }, 'walking', '', 18],
    [{ phase: 'walking', done: 5, total: 0, detail: '正在遍历' }, '正在遍历', '5 项', 18],
    [{ phase: 'thumbs', done: 30, total: 120, detail: '缩略图' }, '缩略图', '30 / 120', 25],
    [{ phase: 'media', done: 7, total: 5, detail: '' }, 'media', '7 / 5', 100],
    [{ phase: 'indexing', done: 0, total: 0, detail: '' }, 'indexing', '', 0],
    [{ phase: 'done', done: 10, total: 10, detail: '完成' }, '扫描完成，正在刷新…', '10 / 10', 100],
    [{ phase: 'error', done: 0, total: 0, detail: 'disk I/O error' }, '扫描失败：disk I/O error', '', 100],
    // a folder named in GBK bytes, each byte b as the back end sends it: U+DC00+b
    [{ phase: 'error', done: 0, total: 0, detail: '目录不在线：/home/\uDCCB\uDCD8\uDCB2\uDCC4' }, '扫描失败：目录不在线：/home/素材', '', 100],
  ];
  for (const [p, text, num, width] of cases) {
    const v = progressView(p);
    assert.deepEqual([v.text, v.num, v.width], [text, num, width], p.phase);
  }
});

test('bridge functions: URLs, bound library id and failure toasts', async () => {
  const { makeBridge } = loadPage({ answers: NO_LIBRARY }).Desktop;
  const calls = [];
  const toasts = [];
  const answers = {
    make_playable: '/data/previews/l1/ab.mp4',
    view_image: '/data/previews/l1/ab.jpg',
    view_doc: '/data/previews/l1/ab-1/doc 1.html',
    read_head: new Uint8Array([104, 105]).buffer,
  };
  const invoke = (cmd, args) => {
    calls.push([cmd, args]);
    return cmd in answers ? Promise.resolve(answers[cmd]) : Promise.reject('原文件不在线');
  };
  const b = makeBridge(BASE, '/data/thumbs/l1', 'l1', invoke, m => toasts.push(m));

  assert.equal(b.__assetUrl('ab/ab12.jpg'), BASE + '%2Fdata%2Fthumbs%2Fl1%2Fab%2Fab12.jpg');
  assert.equal(b.__fileUrl('/lib/a b.mp3'), BASE + '%2Flib%2Fa%20b.mp3');
  assert.equal(b.__treeUrl('/lib/a b.html'), BASE + '%2Flib/a%20b.html');
  assert.equal(await b.__makePlayable('x/a.avi'), BASE + '%2Fdata%2Fpreviews%2Fl1%2Fab.mp4');
  assert.equal(await b.__viewImage('x/a.cr2'), BASE + '%2Fdata%2Fpreviews%2Fl1%2Fab.jpg');
  assert.equal(await b.__viewDoc('x/a.docx'), BASE + '%2Fdata/previews/l1/ab-1/doc%201.html');
  assert.equal(await b.__readHead('x/a.txt'), answers.read_head);
  assert.deepEqual(plain(calls.slice(0, 4).map(c => c[1])), Array(4).fill(null).map((_, i) =>
    ({ libId: 'l1', relPath: ['x/a.avi', 'x/a.cr2', 'x/a.docx', 'x/a.txt'][i] })));

  assert.equal(b.__openFile('/lib/a.mp3'), undefined);
  b.__revealFile('/lib/a.mp3');
  await new Promise(r => setImmediate(r));
  assert.deepEqual(plain(calls.slice(-2)), [['open_file', { path: '/lib/a.mp3' }], ['reveal', { path: '/lib/a.mp3' }]]);
  assert.deepEqual(toasts, ['打不开这个文件：原文件不在线', '定位失败：原文件不在线']);

  const refusing = makeBridge(BASE, '/t', 'l1', () => Promise.reject('没有找到内嵌预览图'), () => {});
  await assert.rejects(refusing.__viewImage('a.raf'), e => e === '没有找到内嵌预览图');
});

test('boot without a library shows the gate and its recent list', async () => {
  const libs = [{ id: 'l1', path: '/a', name: 'a', online: true, fileCount: 2, totalSize: 10 }];
  const page = loadPage({ answers: { last_library: null, list_libraries: libs } });
  await settle();
  assert.equal(page.els.gate.hidden, false);
  assert.equal(page.els.recent.hidden, false);
  assert.match(page.els.recentlist.innerHTML, /data-path="\/a"/);

  const failing = loadPage({ answers: { last_library: () => { throw 'db'; }, list_libraries: () => Promise.reject('x') } });
  await settle();
  assert.equal(failing.els.gate.hidden, false);
  assert.equal(failing.els.recent.hidden, true, 'a failed listing counts as empty');
});

function libAnswers(lib, payload, more = {}) {
  return { last_library: lib, thumb_root: '/data/thumbs/' + lib.id, load_payload: payload, list_libraries: [lib], scan_library: null, ...more };
}
const ONLINE = { id: 'l1', path: '/media/盘/素材', name: '素材', online: true, fileCount: 0, totalSize: 0 };
const OFFLINE = { ...ONLINE, online: false };
const EMPTY = { dirs: [], files: [], stats: {} };
const ONE_FILE = { dirs: [''], files: [[0, 'a.jpg']], stats: {} };

test('an online library with an empty index is scanned once, and done reloads 400 ms later', async () => {
  const page = loadPage({ answers: libAnswers(ONLINE, EMPTY) });
  await settle();
  assert.deepEqual(page.cmds(), ['last_library', 'thumb_root', 'load_payload', 'scan_library']);
  assert.equal(page.els.scanbar.hidden, false);
  assert.equal(page.els.sbphase.textContent, '准备扫描…');
  assert.equal(page.els.gate.hidden, true);
  assert.equal(typeof page.window.__viewDoc, 'function', 'bridge installed before the payload');

  page.emit({ phase: 'error', done: 0, total: 0, detail: 'boom' });
  assert.ok(page.els.sbfill.classList.contains('err'));
  page.emit({ phase: 'walking', done: 3, total: 0, detail: '' });
  assert.ok(page.els.sbfill.classList.contains('err'), 'the red stays for the page load');
  assert.equal(page.els.sbfill.style.width, '18%');
  assert.equal(page.els.sbnum.textContent, '3 项');

  page.emit({ phase: 'done', done: 9, total: 9, detail: '' });
  assert.equal(page.store.get('tarnwick.scanned:l1'), '1');
  assert.deepEqual(page.timers.map(t => t.ms).filter(ms => ms === 400), [400]);
  assert.equal(page.reloads, 0);
  page.runTimers();
  assert.equal(page.reloads, 1);
});

test('empty index without a scan: the gate with its message and no recent list', async () => {
  const scanned = loadPage({ answers: libAnswers(ONLINE, EMPTY), session: { 'tarnwick.scanned:l1': '1' } });
  await settle();
  assert.equal(scanned.els.gate.hidden, false);
  assert.equal(scanned.els.gateerr.textContent, '这个目录里没有扫到文件。');
  assert.ok(!scanned.cmds().includes('list_libraries') && !scanned.cmds().includes('scan_library'));

  const offline = loadPage({ answers: libAnswers(OFFLINE, EMPTY) });
  await settle();
  assert.equal(offline.els.gateerr.textContent, '目录当前不在线：/media/盘/素材\n插回这块盘后再打开，或换一个目录。');
  assert.equal(offline.els.recent.hidden, true);
  assert.ok(offline.errors.some(e => e.startsWith('[tarnwick] 目录当前不在线')));
});

test('boot failures: unreadable index, thumbnail root, missing browser', async () => {
  const unreadable = loadPage({ answers: libAnswers(ONLINE, null, { load_payload: () => Promise.reject('库不存在') }) });
  await settle();
  assert.equal(unreadable.els.gateerr.textContent, '读取索引失败：库不存在');
  assert.equal(unreadable.els.gate.hidden, false);
  assert.equal(unreadable.els.recent.hidden, false);

  const noRoot = loadPage({ answers: libAnswers(ONLINE, EMPTY, { thumb_root: () => Promise.reject('broken') }) });
  await settle();
  assert.equal(noRoot.els.gateerr.textContent, '启动失败：broken');
  assert.equal(noRoot.els.gate.hidden, true);

  const noBrowser = loadPage({ answers: libAnswers(ONLINE, ONE_FILE) });
  await settle();
  assert.match(noBrowser.els.gateerr.textContent, /^启动失败：.*initBrowser/);
  assert.equal(noBrowser.els.gate.hidden, true);
});

test('an offline library with an index: toast, no scan, rescan only toasts', async () => {
  const built = [];
  const page = loadPage({ answers: libAnswers(OFFLINE, ONE_FILE), extra: { initBrowser: p => built.push(p) } });
  await settle();
  assert.equal(built.length, 1);
  assert.equal(page.els.status.textContent, '「素材」当前不在线，正在看的是本机缓存的索引');
  assert.ok(page.els.status.classList.contains('on'));
  assert.ok(!page.cmds().includes('scan_library'));
  page.timers.find(t => t.ms === 2600).fn();
  assert.ok(!page.els.status.classList.contains('on'));

  page.clickAct(page.sidehead, 'rescan');
  assert.equal(page.els.status.textContent, '目录不在线，插回这块盘再扫');
  assert.ok(!page.cmds().includes('scan_library'));
});

test('rescan of an online library clears its flag and scans again', async () => {
  const page = loadPage({ answers: libAnswers(ONLINE, ONE_FILE), extra: { initBrowser() {} }, session: { 'tarnwick.scanned:l1': '1' } });
  await settle();
  assert.ok(!page.cmds().includes('scan_library'), 'scanned in this session already');
  page.clickAct(page.sidehead, 'rescan');
  assert.equal(page.store.has('tarnwick.scanned:l1'), false);
  assert.equal(page.calls.at(-1).cmd, 'scan_library');
  assert.deepEqual(plain(page.calls.at(-1).args), { libId: 'l1' });
  page.clickAct(page.els.scanbar, 'hide');
  assert.equal(page.els.scanbar.hidden, true);
  page.emit({ phase: 'walking', done: 0, total: 0, detail: '' });
  assert.equal(page.els.scanbar.hidden, false, 'the next event shows the bar again');
});

test('linking clears the scanned flag of the answered library and reloads', async () => {
  const page = loadPage({
    answers: { ...NO_LIBRARY, open_library: ({ path }) => ({ ...ONLINE, path }) },
    session: { 'tarnwick.scanned:l1': '1' },
  });
  await settle();
  await page.Desktop.pickPath('/media/盘/素材');
  assert.equal(page.store.has('tarnwick.scanned:l1'), false);
  assert.equal(page.reloads, 1);

  const refused = loadPage({ answers: { ...NO_LIBRARY, open_library: () => Promise.reject('目录不存在：/x') } });
  await settle();
  await refused.Desktop.pickPath('/x');
  assert.equal(refused.els.gateerr.textContent, '目录不存在：/x');
  assert.equal(refused.reloads, 0);
});
