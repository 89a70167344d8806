// The browser's results over a generated library, each compared with a straightforward reference:
// filter the payload in its order, sort stably, gather the groups with the path comparison. Covers
// the kept sort orders, the narrowing of a growing search, the folder ranks of the group scope and
// the tree's counts, through sequences of state changes as a person makes them.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadBrowser, payloadOf } = require('./fake-browser');

const T0 = 1700000000;
const NAME_COLL = new Intl.Collator('zh');

// Folders with Chinese, case, digit runs the numeric collation orders by value, "01" beside "1"
// (equal for it), a Greek final sigma; the root. Names repeat across folders; sizes and times tie;
// two names are different texts that the collation holds equal (a composed and a decomposed é); a
// folder and a name hold bytes that are not UTF-8 (GBK), searched as the page shows them.
const DIRS = ['', 'Photos', 'photos/2', 'photos/10', '旅行/杭州', '旅行/北京 1', '旅行/北京 01', 'ΟΔΟΣ', 'a/B/c', '素材库 A/第 2 天',
  'gbk/\uDCB0\uDCA1'];
const NAMES = ['IMG_0001.JPG', 'img_0001.jpg', '海边日落 3.jpg', '海边日落 20.jpg', 'Track 02 - 夜曲.mp3', 'clip_7.MP4',
  '阿.txt', '张.txt', 'b.png', 'ΣΟΦΙΑ.pdf', 'notes.', 'Report 10.pdf', 'Report 9.pdf', 'photos.zip', 'c', 'café.png',
  'cafe\u0301.png', '\uDCB0\uDCA1 IMG.jpg'];
const CAT_OF = ext => ({ jpg: 0, png: 0, mp3: 3, mp4: 2, txt: 6, pdf: 6, zip: 8 })[ext] ?? 9;

/** `n` rows [dir, name, size, mtime, cat, thumb]; `keys(i)` may give another [size, mtime]. */
function library(n, keys = i => [(i * 37) % 11 * 1000, T0 - ((i * 13) % 9) * 86400]) {
  const rows = [];
  for (let i = 0; i < n; i++) {
    const name = NAMES[(i * 7 + (i >> 3)) % NAMES.length];
    const ext = name.includes('.') ? name.slice(name.lastIndexOf('.') + 1).toLowerCase() : '';
    rows.push([DIRS[(i * 3 + (i >> 4)) % DIRS.length], name, ...keys(i), CAT_OF(ext), i % 3]);
  }
  return payloadOf(rows);
}

const LIB = library(400);
const rateIn = (B, f) => B.rateOf(f);

/** The reference: every condition tested on the payload in its order, then one stable sort. */
function reference(B, lib, shown) {
  const S = B.S;
  const word = S.q.trim().toLowerCase();
  const dirOf = f => lib.dirs[f[0]] || '';
  const inPath = f => {
    const d = dirOf(f);
    if (S.scope === 'here' && S.q === '') return d === S.path;
    return !S.path || d === S.path || d.startsWith(S.path + '/');
  };
  const types = new Set([...S.types].map(c => lib.cats.findIndex(x => x.code === c)));
  const out = lib.files.filter(f => inPath(f) && (!types.size || types.has(f[4])) && (!S.minRate || rateIn(B, f) >= S.minRate) &&
    (!S.flag || B.flagOf(f) === S.flag) && (!S.onlyp || f[8] === 1 || f[9] === 1) &&
    (!word || (shown(dirOf(f)) + '/' + shown(f[1])).toLowerCase().includes(word)));
  const sign = S.sort[1] === '-' ? -1 : 1;
  const cmp = {
    t: (a, b) => a[3] - b[3],
    s: (a, b) => a[2] - b[2],
    r: (a, b) => rateIn(B, a) - rateIn(B, b) || a[3] - b[3],
    n: (a, b) => NAME_COLL.compare(a[1], b[1]),
  }[S.sort[0]];
  return out.sort((a, b) => sign * cmp(a, b) || 0);
}

/** The reference groups: gathered by folder index, ordered by comparePaths, collapsed ones left out. */
function referenceGroups(files, lib, collapsed, comparePaths) {
  const groups = [];
  for (const f of files) {
    let g = groups.find(x => x.key === f[0]);
    if (!g) groups.push((g = { key: f[0], dir: lib.dirs[f[0]] == null ? '' : lib.dirs[f[0]], n: 0, size: 0, files: [] }));
    g.n += 1;
    g.size += f[2];
    g.files.push(f);
  }
  groups.sort((a, b) => comparePaths(a.dir, b.dir));
  return {
    groups: groups.map(({ dir, n, size }) => ({ dir, n, size })),
    files: groups.filter(g => !collapsed.has(g.dir)).flatMap(g => g.files),
  };
}

const hashes = list => Array.from(list, f => f[6]);

/** Applies each step to the state, then compares the result and, after a render, the view and groups. */
function walk({ B, FolderGroups, Viewer }, lib, steps) {
  for (const [label, step] of steps) {
    step(B.S);
    const want = reference(B, lib, Viewer.nameText);
    assert.deepEqual(hashes(B.filtered()), hashes(want), `${label}: filtered`);
    B.render();
    if (B.S.scope === 'group') {
      const g = referenceGroups(want, lib, new Set(), FolderGroups.comparePaths);
      assert.deepEqual(JSON.parse(JSON.stringify(B.groups())), g.groups, `${label}: groups`);
      assert.deepEqual(hashes(B.view()), hashes(g.files), `${label}: grouped view`);
    } else {
      assert.deepEqual(hashes(B.view()), hashes(want), `${label}: view`);
    }
  }
}

const SORTS = ['t-', 't+', 'n+', 'n-', 's-', 's+', 'r-', 'r+'];

test('every sort order in every scope and place equals one stable sort of the filtered payload', () => {
  const page = loadBrowser(LIB);
  const { B } = page;
  const files = B.filtered();
  // Ratings with ties, so that the rating order falls back on time and then on the payload's order.
  for (let i = 0; i < files.length; i += 3) B.setRate(files[i], 1 + (i % 4));
  const steps = [];
  for (const scope of ['flat', 'group', 'here']) {
    for (const path of ['', 'photos', '旅行', 'a/B']) {
      for (const sort of SORTS) steps.push([`${scope} ${path} ${sort}`, S => { S.scope = scope; S.path = path; S.sort = sort; }]);
    }
  }
  walk(page, LIB, steps);
});

test('a growing, shrinking and changing search, with a filter in between, gives the reference results', () => {
  const page = loadBrowser(LIB);
  const { B } = page;
  const type = (text) => [`search "${text}"`, S => { S.q = text; }];
  const steps = [];
  for (const scope of ['flat', 'group', 'here']) {
    steps.push([`scope ${scope}`, S => { S.scope = scope; S.path = ''; S.sort = 'n+'; }]);
    for (const text of ['i', 'im', 'img', 'IMG_0', 'img_0001.j', 'img', '', '  ', ' 海', '海边', '海边日落 2', '']) steps.push(type(text));
    for (const text of ['p', 'ph', 'photos', 'photos/', 'photos/1', 'PHOTOS/10/', 'os/2/i', '/', '/c', 'c']) steps.push(type(text));
    // Final sigma: the folder and name are lower-cased apart, the text as one; the results agree.
    for (const text of ['σ', 'ς', 'ος/', 'ος/σ', 'οσ', 'σοφια']) steps.push(type(text));
    // Bytes that are not UTF-8: found by what the page shows for them.
    for (const text of ['啊', '啊 img', 'gbk/啊', 'gbk/啊/啊']) steps.push(type(text));
    steps.push(['photo type on', S => { S.types.add('photo'); }], type('i'), type('img'),
      ['sort by size', S => { S.sort = 's-'; }], type('img_'), ['photo type off', S => { S.types.clear(); }], type('img_0'),
      ['in 旅行', S => { S.path = '旅行'; }], type('北京'), type('北京 01'), type('北京 1'), ['to the root', S => { S.path = ''; }], type(''));
  }
  walk(page, LIB, steps);
});

test('marks change between searches: the rating conditions and order follow them', () => {
  const page = loadBrowser(LIB);
  const { B } = page;
  const some = () => B.filtered().filter((f, i) => i % 5 === 0);
  const steps = [
    ['by rating', S => { S.scope = 'flat'; S.sort = 'r-'; S.q = 'i'; }],
    ['rate some', () => { for (const f of some()) B.setRate(f, 3); }],
    ['narrow', S => { S.q = 'im'; }],
    ['rate more', () => { for (const f of some()) B.setRate(f, 5); }],
    ['narrow again', S => { S.q = 'img'; }],
    ['three stars up', S => { S.minRate = 3; }],
    ['flag some', () => { for (const f of some()) B.setFlag(f, 2); }],
    ['flag 2', S => { S.flag = 2; S.q = ''; }],
    ['rising rating', S => { S.sort = 'r+'; S.flag = 0; S.minRate = 0; }],
    ['unrate', () => { for (const f of some()) B.setRate(f, 5); }],
    ['grouped', S => { S.scope = 'group'; }],
  ];
  walk(page, LIB, steps);
});

test('collapsed groups and the folder tree: the same groups, files and counts as the reference', () => {
  const page = loadBrowser(LIB);
  const { B } = page;
  B.S.scope = 'group';
  B.S.sort = 'n+';
  B.render();
  const collapsed = new Set(['photos/10', '旅行/北京 1', '']);
  for (const dir of collapsed) B.toggleGroup(dir, { getBoundingClientRect: () => ({ top: 0 }) });
  const g = referenceGroups(reference(B, LIB, page.Viewer.nameText), LIB, collapsed, page.FolderGroups.comparePaths);
  assert.deepEqual(JSON.parse(JSON.stringify(B.groups())), g.groups);
  assert.deepEqual(hashes(B.view()), hashes(g.files));
  for (const path of ['', 'photos', '旅行', '旅行/北京 01', 'a/B/c', 'ΟΔΟΣ']) {
    const inside = LIB.files.filter(f => !path || LIB.dirs[f[0]] === path || LIB.dirs[f[0]].startsWith(path + '/'));
    const node = B.nodeAt(path, false);
    assert.equal(node.total, inside.length, `${path}: count`);
    assert.equal(node.size, inside.reduce((n, f) => n + f[2], 0), `${path}: size`);
  }
});

test('time and size orders of keys past 32 bits, past the exact range of packed numbers, or before 1970, equal the reference', () => {
  // Sizes of terabytes (packed numbers) and of petabytes (past them) with ties, times before the
  // epoch and times with ties in every 16-bit digit: each order is made another way, same results.
  const libs = [
    library(300, i => [2 ** 40 * ((i * 37) % 8), T0 + 65536 * ((i * 13) % 5) + ((i * 7) % 3)]),
    library(300, i => [2 ** 50 * ((i * 37) % 8), -86400 * ((i * 13) % 9)]),
  ];
  for (const lib of libs) {
    const page = loadBrowser(lib);
    for (let i = 0; i < lib.files.length; i += 4) page.B.setRate(lib.files[i], 1 + (i % 3));
    const steps = [];
    for (const scope of ['flat', 'group']) {
      for (const sort of ['t-', 't+', 's-', 's+', 'r-']) steps.push([`${scope} ${sort}`, S => { S.scope = scope; S.path = ''; S.sort = sort; }]);
    }
    walk(page, lib, steps);
  }
});

test('rows whose folder index is not in the folder list are searched, counted and grouped as before', () => {
  // Such rows belong to no listed folder: the page reads them row by row instead of from its typed keys.
  const lib = library(200);
  for (let i = 0; i < lib.files.length; i += 9) lib.files[i][0] = [-1, lib.dirs.length + 3, undefined][(i / 9) % 3];
  const page = loadBrowser(lib);
  const steps = [];
  for (const scope of ['flat', 'group']) {
    steps.push([`scope ${scope}`, S => { S.scope = scope; S.path = ''; S.sort = 's-'; }]);
    for (const text of ['i', 'img', '/', '/c', '']) steps.push([`search "${text}"`, S => { S.q = text; }]);
  }
  walk(page, lib, steps);
});

test('the name ranks made in tasks after the first paint give the name orders of one sort', () => {
  // More distinct names than one block of the tasks' sorting holds, in an odd number of blocks, with
  // names the collation holds equal (composed and decomposed, in different blocks) and case pairs.
  const rows = [];
  for (let i = 0; i < 9000; i++) {
    const k = (i * 7919) % 4700;
    const name = [`IMG_${k}.jpg`, `img_${k}.JPG`, `café ${k}.png`, `cafe\u0301 ${k}.png`, `海边 ${k}.jpg`][i % 5];
    rows.push([['', 'a', 'b/c'][i % 3], name, (i * 37) % 11, T0 - (i % 7), 0]);
  }
  const lib = payloadOf(rows);
  const page = loadBrowser(lib, { keepTimers: true });
  assert.ok(page.runTimers() > 4);
  assert.ok(page.B.kept().includes('n'), 'the name ranks were made by the tasks');
  const steps = [];
  for (const scope of ['flat', 'group']) {
    for (const sort of ['n+', 'n-']) steps.push([`${scope} ${sort}`, S => { S.scope = scope; S.path = ''; S.sort = sort; }]);
  }
  steps.push(['search', S => { S.q = 'img'; }], ['search 2', S => { S.q = 'café'; }]);
  walk(page, lib, steps);
});
