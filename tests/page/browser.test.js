// The browser's own logic over tiny payloads in a vm context: formatters, filtering, scopes and
// sorting, folder groups, marks with their storage and export, the inspector's facts and the
// overview's figures.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadBrowser, payloadOf, makeStorage } = require('./fake-browser');

const plain = v => JSON.parse(JSON.stringify(v));
const MIB = 1048576;
const DAY = 86400;
const T0 = 1700000000;

/** A library of folders a, a/b, b and the root, with sizes and times that the cases below lean on. */
const LIB = payloadOf([
  ['', 'root.jpg', 10, T0, 0, 1],
  ['a', 'Zeta.png', 100 * MIB, T0 - 40 * DAY, 0, 1],
  ['a', '阿.txt', 100 * MIB + 1, T0 - 10 * DAY, 6],
  ['a/b', 'song.mp3', 3000, T0 - 10 * DAY, 3, 0, [12.5, 0, 0, 'mp3'], ['Tune', 'Band', '', 44100, 2, 320000]],
  ['b', 'clip.mp4', 500, T0 - 30 * DAY, 2, 1, [3.2, 1920, 1080, 'h264']],
  ['b', 'Beta 2.png', 20, T0 - 30 * DAY, 0, 2],
]);

const names = B => plain(B.filtered().map(f => f[1]));

test('formatters: sizes, lengths, durations, dates, escaping', () => {
  const { fmt } = loadBrowser(LIB).B;
  const cases = [
    [fmt.fmtSize, 1023, '1023 B'], [fmt.fmtSize, 1024, '1 KB'], [fmt.fmtSize, 1048575, '1024 KB'],
    [fmt.fmtSize, 1048576, '1.0 MB'], [fmt.fmtSize, 2621440, '2.5 MB'], [fmt.fmtSize, 1073741824, '1.0 GB'],
    [fmt.fmtLen, 9.96, '10.0s'], [fmt.fmtLen, 0.4, '0.4s'], [fmt.fmtLen, 10, '0:10'], [fmt.fmtLen, 0, '0:00'],
    [fmt.fmtDur, 3725, '62:05'], [fmt.fmtDur, 59.5, '1:00'], [fmt.fmtDur, 59.49, '0:59'], [fmt.fmtDur, null, '0:00'],
    [fmt.fmtNum, 1234567, '1,234,567'], [fmt.fmtNum, 999, '999'],
    [fmt.esc, '<a href="x">&\'', '&lt;a href=&quot;x&quot;&gt;&amp;\''],
  ];
  for (const [fn, input, out] of cases) assert.equal(fn(input), out, `${fn.name}(${input})`);
  const noon = new Date(2024, 1, 9, 12, 0, 0).getTime() / 1000; // local time: the date is local too
  assert.equal(fmt.fmtDate(noon), '2024-02-09');
});

test('scopes: this level, the subtree grouped, the subtree flat; a search widens this level', () => {
  const { B } = loadBrowser(LIB);
  B.S.sort = 'n+';
  B.S.scope = 'here';
  assert.deepEqual(names(B), ['root.jpg']);
  B.S.path = 'a';
  assert.deepEqual(names(B), ['阿.txt', 'Zeta.png'], 'the zh collation puts Han before Latin');
  B.S.q = 'song';
  assert.deepEqual(names(B), ['song.mp3'], 'a search looks through the whole subtree');
  B.S.q = '  ';
  assert.deepEqual(names(B), ['阿.txt', 'song.mp3', 'Zeta.png'], 'blanks only: every file of the subtree');
  B.S.q = '';
  B.S.scope = 'flat';
  assert.deepEqual(names(B), ['阿.txt', 'song.mp3', 'Zeta.png']);
  B.S.path = 'a/b';
  assert.deepEqual(names(B), ['song.mp3']);
  B.S.path = '';
  B.S.q = '/';
  assert.equal(names(B).length, 6, '"/" is in every searched text');
  B.S.q = '/ROOT';
  assert.deepEqual(names(B), ['root.jpg'], 'a root file is searched as "/" and its name, in lower case');
  B.S.q = 'a/b/s';
  assert.deepEqual(names(B), ['song.mp3']);
});

test('types, smart folders, marks and only-playable narrow the list', () => {
  const { B, el } = loadBrowser(LIB);
  // Each smart folder's count in the side bar is the length of its list.
  const shownCount = id => Number(el('smarts').innerHTML.match(new RegExp(`data-smart="${id}"[^]*?<span class="cnt">(\\d+)<`))[1]);
  B.S.scope = 'flat';
  for (const id of ['recent', 'big', 'media', 'nothumb']) {
    B.S.smart = id;
    assert.equal(shownCount(id), names(B).length, id);
  }
  B.S.smart = '';
  B.S.sort = 'n+';
  B.S.types.add('photo');
  assert.deepEqual(names(B), ['Beta 2.png', 'root.jpg', 'Zeta.png']);
  B.S.types.add('audio');
  assert.equal(names(B).length, 4);
  B.S.types.clear();
  B.S.smart = 'big';
  assert.deepEqual(names(B), ['阿.txt'], '100 MiB exactly is not big; one byte more is');
  B.S.smart = 'recent';
  assert.deepEqual(names(B), ['阿.txt', 'root.jpg', 'song.mp3'], 'newer than the newest file minus 30 days, strictly');
  B.S.smart = 'nothumb';
  assert.deepEqual(names(B), ['阿.txt', 'song.mp3']);
  B.S.smart = '';
  B.S.onlyp = true;
  assert.deepEqual(names(B), ['clip.mp4', 'song.mp3']);
  B.S.onlyp = false;
  const f = name => B.filtered().find(x => x[1] === name);
  B.setRate(f('clip.mp4'), 4);
  B.setRate(f('root.jpg'), 2);
  B.setFlag(f('root.jpg'), 3);
  B.S.minRate = 2;
  assert.deepEqual(names(B), ['clip.mp4', 'root.jpg']);
  B.S.flag = 3;
  assert.deepEqual(names(B), ['root.jpg']);
});

test('sorting: stable in both directions, Chinese collation for names, rating then time', () => {
  const lib = payloadOf([
    ['x', 'same.jpg', 5, T0, 0], ['y', 'same.jpg', 5, T0, 0], ['', '张.jpg', 1, T0 - 5, 0],
    ['', '阿.jpg', 2, T0 - 9, 0], ['', 'b.jpg', 3, T0 - 1, 0],
  ]);
  const { B } = loadBrowser(lib);
  B.S.scope = 'flat';
  const dirsOf = () => plain(B.filtered().map(f => lib.dirs[f[0]] + '/' + f[1]));
  B.S.sort = 't-';
  assert.deepEqual(dirsOf(), ['x/same.jpg', 'y/same.jpg', '/b.jpg', '/张.jpg', '/阿.jpg']);
  B.S.sort = 't+';
  assert.deepEqual(dirsOf(), ['/阿.jpg', '/张.jpg', '/b.jpg', 'x/same.jpg', 'y/same.jpg'], 'ties keep folder order');
  B.S.sort = 'n+';
  assert.deepEqual(dirsOf(), ['/阿.jpg', '/张.jpg', '/b.jpg', 'x/same.jpg', 'y/same.jpg'], 'pinyin: a before zhang');
  B.S.sort = 'n-';
  assert.deepEqual(dirsOf(), ['x/same.jpg', 'y/same.jpg', '/b.jpg', '/张.jpg', '/阿.jpg']);
  B.S.sort = 's-';
  assert.deepEqual(dirsOf().slice(0, 2), ['x/same.jpg', 'y/same.jpg']);
  const byName = n => B.filtered().find(f => f[1] === n);
  B.setRate(byName('张.jpg'), 5);
  B.setRate(byName('阿.jpg'), 2);
  B.setRate(byName('b.jpg'), 2);
  B.S.sort = 'r-';
  assert.deepEqual(dirsOf(), ['/张.jpg', '/b.jpg', '/阿.jpg', 'x/same.jpg', 'y/same.jpg'], 'equal ratings: newer first');
});

test('folder groups: numeric collation by segment, parents first, collapsed groups and heads', () => {
  const lib = payloadOf([
    ['10', 'a.jpg', 1, T0, 0], ['2', 'b.jpg', 2, T0, 0], ['1/a', 'c.jpg', 4, T0, 0], ['', 'd.jpg', 8, T0, 0],
    ['1', 'e.jpg', 16, T0, 0], ['2', 'f.jpg', 32, T0, 0],
  ]);
  const { FolderGroups } = loadBrowser(lib);
  const built = FolderGroups.build(lib.files, lib.dirs, new Set(['2']));
  assert.deepEqual(plain(built.groups), [
    { dir: '', n: 1, size: 8 }, { dir: '1', n: 1, size: 16 }, { dir: '1/a', n: 1, size: 4 },
    { dir: '2', n: 2, size: 34 }, { dir: '10', n: 1, size: 1 },
  ]);
  assert.deepEqual(plain(built.files.map(f => f[1])), ['d.jpg', 'e.jpg', 'c.jpg', 'a.jpg'], 'collapsed group 2 left out');

  const o = { collapsed: false, list: false, icon: '<svg></svg>', fmtNum: String, fmtSize: n => n + ' B' };
  const self = FolderGroups.headHTML({ dir: 'p', n: 3, size: 9 }, 'p', o);
  assert.match(self, /<span class="ghp self">直接放在这一层的文件<\/span>/);
  assert.ok(!self.includes('ghgo'), 'no way into the folder one is in');
  const sub = FolderGroups.headHTML({ dir: 'p/<q>/r', n: 1200, size: 5 }, 'p', { ...o, collapsed: true, list: true });
  assert.ok(sub.startsWith('<tr class="ghr"><td colspan="10"><div class="gh off" data-gdir="p/&lt;q&gt;/r" title="点击展开">'));
  assert.match(sub, /<span class="ghp">&lt;q&gt;<i>\/<\/i>r<\/span><span class="ghn">1200 个 · 5 B<\/span>/);
  assert.match(sub, /<button class="ghgo" type="button" data-fd="p\/&lt;q&gt;\/r" title="进入这个文件夹">进入 ›<\/button>/);
  assert.match(FolderGroups.headHTML({ dir: 'x/y', n: 1, size: 1 }, '', o), /<span class="ghp">x<i>\/<\/i>y<\/span>/);
});

test('rendering: batches of 120 behind a sentinel, the stat line and the empty state', () => {
  const many = payloadOf(Array.from({ length: 121 }, (_, i) => ['d', `f${i}.jpg`, 1, T0 - i, 0]));
  const { B, el } = loadBrowser(many);
  assert.equal(B.S.scope, 'group', 'no saved scope: grouped');
  B.S.scope = 'flat';
  B.render();
  const body = el('body').innerHTML;
  assert.equal((body.match(/ data-i="/g) || []).length, 120);
  assert.match(body, /<div class="sentinel" id="sent">已显示 120 \/ 121，继续下滑加载…<\/div>$/);
  assert.equal(el('stat').innerHTML, '<b>121</b> 个 · 121 B · <b>1</b> 个子文件夹');
  B.S.types.add('photo');
  B.S.minRate = 3;
  B.S.onlyp = true;
  B.render();
  assert.equal(el('stat').innerHTML, '<b>0</b> 个 · 0 B · <span class="cond">照片 + ★★★以上 + 可播放</span>');
  assert.match(el('body').innerHTML, /^<div class="empty"><div class="big">这里没有匹配的素材<\/div><div>当前位置：全部素材 · 类型筛选：照片<\/div>/);
});

test('a name ending in a dot has no extension: "—" on its card, its row and in the inspector', () => {
  const cases = [['notes.', '—'], ['notes', '—'], ['a.b.', '—'], ['x.tar.gz', 'GZ'], ['.bashrc', 'BASHRC']];
  const { B, el } = loadBrowser(payloadOf(cases.map(([name], i) => ['', name, 1, T0 - i, 9])));
  B.S.scope = 'flat';
  B.render();
  const cards = el('body').innerHTML.split('<div class="it').slice(1);
  for (const [k, [name, ext]] of cases.entries()) {
    assert.match(cards[k], new RegExp(`<span class="tag"[^>]*>${ext}</span>`), `${name}: tag`);
    assert.match(cards[k], new RegExp(`<div class="noi"[^>]*>${ext}</div>`), `${name}: the picture`);
    B.selectAt(k);
    assert.match(el('inspbody').innerHTML, new RegExp(`<span class="k">格式</span><span class="v">${ext}</span>`), `${name}: inspector`);
  }
  B.S.mode = 'list';
  B.render();
  const rows = el('body').innerHTML.split('<tr class=').slice(1);
  assert.match(rows[0], /<div class="rno"[^>]*>—<\/div>/);
  assert.match(rows[0], /<span class="chip"[^>]*>—<\/span>/);
});

test('a saved scope is read back; an unknown one or refused storage gives group', () => {
  const key = 'tarnwick.scope';
  assert.equal(loadBrowser(LIB, { storage: makeStorage({ [key]: 'here' }) }).B.S.scope, 'here');
  assert.equal(loadBrowser(LIB, { storage: makeStorage({ [key]: 'sideways' }) }).B.S.scope, 'group');
  assert.equal(loadBrowser(LIB, { storage: makeStorage({}, true) }).B.S.scope, 'group');
});

test('marks: toggling, entries that empty out, storage per library root', () => {
  const storage = makeStorage();
  const { B } = loadBrowser(LIB, { storage });
  const [a, b] = LIB.files;
  B.setRate(a, 3);
  B.setRate(a, 3);
  assert.deepEqual(plain(B.marks()), {}, 'the same star twice: unrated, entry gone');
  B.setRate(b, 3);
  B.setFlag(b, 2);
  B.setRate(b, 3);
  assert.deepEqual(plain(B.marks()), { [b[6]]: { r: 0, f: 2 } }, 'the flag keeps the entry');
  B.setFlag(b, 2);
  assert.deepEqual(plain(B.marks()), {});
  B.setFlag(a, 4);
  const key = 'tarnwick.marks.v1:/lib';
  assert.equal(storage.map.get(key), JSON.stringify({ [a[6]]: { f: 4 } }));

  const other = loadBrowser(payloadOf([['', 'root.jpg', 10, T0, 0]], { root: '/other' }), { storage });
  assert.deepEqual(plain(other.B.marks()), {}, 'another root has marks of its own');
  const again = loadBrowser(LIB, { storage });
  assert.equal(again.B.flagOf(a), 4, 'marks come back with the next load');
});

test('marks with storage refused or unreadable live in memory and are never written', () => {
  const refused = loadBrowser(LIB, { storage: makeStorage({}, true) });
  refused.B.setRate(LIB.files[0], 5);
  assert.equal(refused.B.rateOf(LIB.files[0]), 5);
  assert.equal(refused.B.markOk(), false);
  const key = 'tarnwick.marks.v1:/lib';
  const broken = makeStorage({ [key]: '{not json' });
  const b = loadBrowser(LIB, { storage: broken });
  b.B.setRate(LIB.files[0], 1);
  assert.equal(broken.map.get(key), '{not json', 'the stored text is not overwritten');
  assert.ok(b.el('markfilter').innerHTML.length > 0);
  const empty = loadBrowser(LIB, { storage: makeStorage({}, true) });
  assert.match(empty.el('markfilter').innerHTML, /<span class="warn">当前浏览器不允许本地存储，标注只在本次会话有效<\/span>/);
});

test('the export: entries in the order made, vanished files by hash, two-space JSON', () => {
  const key = 'tarnwick.marks.v1:/lib';
  const storage = makeStorage({ [key]: JSON.stringify({ gone0000000000001: { r: 2 } }) });
  const { B } = loadBrowser(LIB, { storage });
  B.setFlag(LIB.files[3], 1);
  B.setRate(LIB.files[0], 4);
  assert.equal(B.marksJSON(), [
    '[', '  {', '    "path": "gone0000000000001",', '    "rate": 2,', '    "flag": ""', '  },',
    '  {', '    "path": "a/b/song.mp3",', '    "rate": 0,', '    "flag": "精选"', '  },',
    '  {', '    "path": "root.jpg",', '    "rate": 4,', '    "flag": ""', '  }', ']'].join('\n'));
});

test('the inspector: facts of an audio file, a note for unread media, paths of a selection', () => {
  const { B, el } = loadBrowser(LIB);
  B.S.scope = 'flat';
  B.S.sort = 'n+';
  B.render();
  const at = n => plain(B.view().map(f => f[1])).indexOf(n);
  B.selectAt(at('song.mp3'));
  const html = el('inspbody').innerHTML;
  const facts = [...html.matchAll(/<span class="k">([^<]*)<\/span><span class="v">([^<]*)<\/span>/g)].map(m => m[1] + '=' + m[2]);
  assert.deepEqual(facts, ['标题=Tune', '艺术家=Band', '大小=3 KB', `修改时间=${B.fmt.fmtDate(T0 - 10 * DAY)}`, '格式=MP3',
    '时长=0:13', '编码=mp3', '采样率=44.1 kHz', '声道=立体声', '码率=320 kbps', '所在目录=a/b']);
  assert.match(html, /<div class="cmd" id="ipath">\/lib\/a\/b\/song.mp3<\/div>/);
  assert.match(html, /id="iplay"[^>]*>▶ 播放</);

  B.selectAt(at('root.jpg'));
  B.selectAt(at('Beta 2.png'), { metaKey: true });
  assert.match(el('inspbody').innerHTML, /<div class="cmd" id="ipath">\/lib\/root.jpg\n\/lib\/b\/Beta 2.png<\/div>/, 'in click order');
  B.selectAt(at('Zeta.png'), { shiftKey: true });
  const paths = el('inspbody').innerHTML.match(/id="ipath">([^<]*)</)[1].split('\n');
  assert.equal(paths.length, Math.abs(at('Zeta.png') - at('Beta 2.png')) + 1, 'shift: from the current item to the click');
  assert.match(el('status').innerHTML, /^已选 <b>\d<\/b> 项 · /);

  const noMedia = loadBrowser(payloadOf([['', 'x.wav', 1, T0, 3], ['', 'y.arw', 1, T0, 1]]));
  noMedia.B.selectAt(0);
  assert.match(noMedia.el('inspbody').innerHTML, /还没读到时长和波形/);
  assert.ok(!noMedia.el('inspbody').innerHTML.includes('<span class="k">时长'), 'no duration');
  noMedia.B.selectAt(1);
  assert.match(noMedia.el('inspbody').innerHTML, /预览取自 ARW 内嵌的 1616×1080 JPEG/, 'a RAW note without a thumbnail');
  const six = loadBrowser(payloadOf([['', 's.flac', 1, T0, 3, 0, [1, 0, 0, 'flac'], ['', '', '', 48000, 6, 0]]]));
  six.B.selectAt(0);
  assert.match(six.el('inspbody').innerHTML, /48 kHz.*6 声道/);
});

test('the overview: key figures, a full ring for one category, year labels, no top folders', () => {
  const lib = payloadOf([['', 'a.jpg', 10, T0, 0, 1], ['', 'b.jpg', 30, T0, 0]], { years: [[2023, 999], [2024, 1000]], exts: [['jpg', 2]] });
  const { B, el } = loadBrowser(lib);
  B.S.view = 'overview';
  B.render();
  const html = el('body').innerHTML;
  const kpis = [...html.matchAll(/<div class="v">([^<]*)<\/div><div class="l">([^<]*)<\/div><div class="s">([^<]*)</g)].map(m => m.slice(1));
  assert.deepEqual(kpis, [['2', '素材文件总数', '已跳过隐藏文件与系统目录'], ['40 B', '占用容量', '已关联目录的合计体积'],
    ['1', '可直接预览', '50% 已生成缩略图'], ['0', '音视频', '点 ▶ 直接在这里播放'], ['0', '文件夹', '含各级子目录']]);
  assert.match(html, /<circle cx="96" cy="96" r="74" fill="none" stroke="#000000"/, 'one category: a complete ring');
  assert.match(html, /<span class="pc">100.0%<\/span>/);
  assert.match(html, />999<\/text>/);
  assert.match(html, />1.0k<\/text>/);
  assert.ok(!html.includes('data-lib'), 'files in the root have no top-folder bar');
  assert.match(html, /<span class="chip">.jpg <b>2<\/b><\/span>/);
  assert.equal(el('stat').innerHTML, '<b>2</b> 个文件 · 40 B');
});

test('names that are not UTF-8 show decoded wherever the page shows a name or a path', () => {
  // GBK bytes as the back end sends them, each byte b as U+DC00+b: 照片 (the library folder), 素材 (a
  // folder in it) and 中文报告 (a file in that).
  const gbk = (...bytes) => String.fromCharCode(...bytes.map(b => 0xdc00 + b));
  const folder = gbk(0xcb, 0xd8, 0xb2, 0xc4);
  const name = gbk(0xd6, 0xd0, 0xce, 0xc4, 0xb1, 0xa8, 0xb8, 0xe6) + '.txt';
  const lib = payloadOf([[folder, name, 9216, T0, 6], [folder, 'b.txt', 1, T0, 6]],
    { root: '/home/' + gbk(0xd5, 0xd5, 0xc6, 0xac) });
  const { B, el } = loadBrowser(lib);
  const ESCAPED = /(?<![\uD800-\uDBFF])[\uDC80-\uDCFF]/;
  /** What each region shows, the data- attributes left out: they keep a name's own text for lookups. */
  const shown = id => [el(id).innerHTML, el(id).textContent, el(id).title].join('\n').replace(/ data-[a-z-]+="[^"]*"/g, '');
  const step = (what, expected) => {
    for (const id of ['body', 'status', 'crumb', 'tree', 'stat', 'inspbody', 'qvname', 'qvfoot', 'brandsub'])
      assert.ok(!ESCAPED.test(shown(id)), `${what}: #${id} shows ${JSON.stringify(shown(id))}`);
    for (const [id, text] of expected) assert.ok(shown(id).includes(text), `${what}: #${id} lacks ${text}: ${shown(id)}`);
  };
  const at = n => B.view().indexOf(B.view().find(f => f[1] === n));

  B.S.sort = 'n+';
  B.goPath(folder);
  step('the folder', [['crumb', '>素材<'], ['tree', '>素材<'], ['status', '位置：<b>素材</b>'], ['body', '中文报告.txt'],
    ['brandsub', '/home/照片']]);
  B.selectAt(at(name));
  step('the file', [['status', '中文报告.txt'], ['inspbody', '<div class="iname">中文报告.txt</div>'],
    ['inspbody', '<span class="v">素材</span>'], ['inspbody', 'id="ipath">/home/照片/素材/中文报告.txt<']]);
  B.selectAt(at('b.txt'), { metaKey: true });
  step('two files', [['inspbody', 'id="ipath">/home/照片/素材/中文报告.txt\n/home/照片/素材/b.txt<']]);
  B.player.openQV(at(name));
  step('the quick view', [['qvname', '中文报告.txt'], ['qvfoot', '素材 · 9 KB · ']]);
  const views = [
    ['the list', () => { B.S.mode = 'list'; }, [['body', '中文报告.txt']]],
    ['a search in the folder', () => { B.S.mode = 'grid'; B.S.q = '中文'; }, [['body', '正在 <b>素材</b> 内搜索「中文」']]],
    ['a search that finds nothing', () => { B.S.q = 'nothing like it'; }, [['body', '当前位置：素材']]],
    ['the overview', () => { B.S.q = ''; B.S.view = 'overview'; }, [['body', '>素材<']]],
  ];
  for (const [what, change, expected] of views) {
    change();
    B.render();
    step(what, expected);
  }
});
