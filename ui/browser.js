// The browser: built once per page load by initBrowser from one payload (folder tree, filters, grid
// and list, groups, keyboard, quick view, audio player, inspector, overview and marks).
function initBrowser(DATA) {
  'use strict';

  // ==== state, formatters, folder tree and filters ====

  const $ = id => document.getElementById(id);

  /** Fixed texts of the browser, each written once. */
  const T = {
    root: '全部素材',
    overview: '概览与统计',
    files: ' 个文件',
    items: ' 项',
    noTag: '（未登记）',
  };
  const SCOPE_KEY = 'tarnwick.scope';
  const SCOPES = ['here', 'group', 'flat'];
  const SEARCH_MS = 170;
  const DAY = 86400;
  const MIB = 1048576;

  const dirs = DATA.dirs || [];
  const files = DATA.files || [];
  const stats = DATA.stats || {};
  const cats = DATA.cats || [];
  const lics = DATA.lics || [];

  // ---- formatters (shared by every part of the browser) ----

  /** Text for markup: & < > " become character references; the apostrophe stays. */
  function esc(v) {
    return String(v == null ? '' : v).replace(/[&<>"]/g, c =>
      c === '&' ? '&amp;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' : '&quot;');
  }

  /** Bytes as text; the quotients by powers of two are exact, so toFixed rounds exact halves up. */
  function fmtSize(bytes) {
    const b = Number(bytes) || 0;
    if (b >= 1073741824) return (b / 1073741824).toFixed(1) + ' GB';
    if (b >= MIB) return (b / MIB).toFixed(1) + ' MB';
    if (b >= 1024) return Math.round(b / 1024) + ' KB';
    return b + ' B';
  }

  function fmtNum(n) {
    const v = Math.round(Number(n) || 0);
    const s = String(Math.abs(v)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
    return v < 0 ? '-' + s : s;
  }

  const pad2 = n => (n < 10 ? '0' : '') + n;

  /** Unix seconds as the local date, yyyy-mm-dd. */
  function fmtDate(secs) {
    const d = new Date((Number(secs) || 0) * 1000);
    return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate());
  }

  /** Minutes (never folded into hours) and two-digit seconds, halves rounded up. */
  function fmtDur(secs) {
    const t = Math.max(0, Math.floor((Number(secs) || 0) + 0.5));
    return Math.floor(t / 60) + ':' + pad2(t % 60);
  }

  /** Short sounds keep a decimal: in whole seconds they would all read 0:00. */
  function fmtLen(secs) {
    const s = Number(secs) || 0;
    return s > 0 && s < 10 ? s.toFixed(1) + 's' : fmtDur(s);
  }

  /** A name, folder or path as the page shows it (bytes that are not UTF-8 decoded, Viewer.nameText). */
  const shown = Viewer.nameText;
  const nameHTML = v => esc(shown(v));

  // ---- one file row ----

  const OTHER_CAT = { code: 'other', name: '', color: '#6f7887' };
  const catOf = f => cats[f[4]] || OTHER_CAT;
  const dirOf = f => dirs[f[0]] || '';
  const relOf = f => (dirOf(f) ? dirOf(f) + '/' + f[1] : f[1]);
  /** A name without a dot, or ending in one ("notes."), has no extension. */
  const extOf = f => {
    const i = f[1].lastIndexOf('.');
    return i < 0 || i === f[1].length - 1 ? '—' : f[1].slice(i + 1).toUpperCase();
  };
  const thumbOf = f => __assetUrl(f[6].slice(0, 2) + '/' + f[6] + (f[5] === 2 ? '.svg' : '.jpg'));
  const RAWROOT = String(stats.root || '');
  const SEP = RAWROOT.includes('\\') && !RAWROOT.includes('/') ? '\\' : '/';
  const ROOT = RAWROOT.replace(/[\\/]+$/, '');
  const fullOf = f => ROOT + SEP + relOf(f).split('/').join(SEP);
  const isAud = f => catOf(f).code === 'audio';
  const isVid = f => catOf(f).code === 'video';
  const audOf = f => (isAud(f) ? __fileUrl(fullOf(f)) : undefined);
  const clipOf = f => (isVid(f) ? __fileUrl(fullOf(f)) : undefined);
  const durOf = f => (Array.isArray(f[7]) && f[7][0] ? Number(f[7][0]) || 0 : 0);
  const tagsOf = f => (Array.isArray(f[11]) ? f[11] : undefined);
  const peaksOf = f => Media.peaksOf(f[12] || '');
  const coverOf = f => (f[5] === 1 ? thumbOf(f) : undefined);
  const titleOf = f => {
    const t = tagsOf(f);
    return t && t[0] ? String(t[0]) : shown(f[1]).replace(/\.[^.]+$/, '');
  };
  const subOf = f => {
    const t = tagsOf(f);
    const s = t ? [t[1], t[2]].filter(Boolean).join(' · ') : '';
    return s || shown(dirOf(f)) || '/';
  };
  /** Hash → file row, made on first use: only a failed thumbnail, the player and the export ask. */
  let BYHASH = null;
  const byHash = h => {
    if (!BYHASH) {
      BYHASH = new Map();
      for (const f of files) BYHASH.set(f[6], f);
    }
    return BYHASH.get(h);
  };
  const CATIDX = {};

  // ---- folder tree ----

  const newNode = (name, path) => ({ name, path, kids: new Map(), total: 0, size: 0 });
  const ROOTNODE = newNode(T.root, '');
  /** Expanded tree paths; COLLAPSED: collapsed groups of the group scope. */
  const OPEN = new Set(['']);
  const COLLAPSED = new Set();

  /** The node of a folder path; a missing segment is created with `create`, else gives undefined. */
  function nodeAt(path, create) {
    let node = ROOTNODE;
    if (!path) return node;
    let sofar = '';
    for (const seg of path.split('/')) {
      sofar = sofar ? sofar + '/' + seg : seg;
      let kid = node.kids.get(seg);
      if (!kid) {
        if (!create) return undefined;
        kid = newNode(seg, sofar);
        node.kids.set(seg, kid);
      }
      node = kid;
    }
    return node;
  }

  /**
   * One pass over the payload: counts and sizes per folder, then added up the tree once per folder
   * (sizes are whole bytes, so the order of the additions changes no total); the newest time.
   */
  function indexPayload() {
    cats.forEach((c, i) => { CATIDX[c.code] = i; });
    const perDir = new Map();
    let now = 0;
    for (const f of files) {
      if (f[3] > now) now = f[3];
      const d = dirOf(f);
      let acc = perDir.get(d);
      if (!acc) perDir.set(d, (acc = { total: 0, size: 0 }));
      acc.total += 1;
      acc.size += Number(f[2]) || 0;
    }
    for (const d of dirs) if (d) nodeAt(d, true);
    for (const [d, acc] of perDir) {
      let node = ROOTNODE;
      node.total += acc.total;
      node.size += acc.size;
      if (!d) continue;
      for (const seg of d.split('/')) {
        node = node.kids.get(seg);
        node.total += acc.total;
        node.size += acc.size;
      }
    }
    return { now };
  }

  const NAME_COLL = new Intl.Collator('zh');
  const byTotal = (a, b) => b.total - a.total;
  const treeOrder = (a, b) => b.total - a.total || a.name.localeCompare(b.name);

  const FOLDER_PATH = 'M3 7.5A1.5 1.5 0 0 1 4.5 6h4.3l2 2.2h8.7A1.5 1.5 0 0 1 21 9.7v7.8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z';
  const folderIcon = cls => '<svg' + (cls ? ' class="' + cls + '"' : '') + ' viewBox="0 0 24 24" aria-hidden="true"><path d="' + FOLDER_PATH + '"/></svg>';

  function treeRowHTML(node, depth) {
    const kids = [...node.kids.values()].sort(treeOrder);
    const open = OPEN.has(node.path);
    const on = S.view === 'browse' && S.path === node.path;
    const p = esc(node.path);
    let html = '<div class="tn' + (on ? ' on' : '') + '" data-path="' + p + '" style="padding-left:' + (6 + 13 * depth) +
      'px" title="' + (node.path ? nameHTML(node.path) : '/') + '"><span class="tw' + (kids.length ? '' : ' leaf') + (open ? ' open' : '') +
      '" data-tog="' + p + '">▶</span>' + folderIcon('tf') + '<span class="tnm">' + nameHTML(node.name) + '</span><span class="cnt">' +
      fmtNum(node.total) + '</span></div>';
    if (open && kids.length) html += '<div class="kids">' + kids.map(k => treeRowHTML(k, depth + 1)).join('') + '</div>';
    return html;
  }

  function buildTree() {
    $('tree').innerHTML = treeRowHTML(ROOTNODE, 0);
  }

  function buildCrumb() {
    const el = $('crumb');
    if (S.view === 'overview') { el.innerHTML = '<span class="cb last">' + T.overview + '</span>'; return; }
    const segs = S.path ? S.path.split('/') : [];
    let html = '<span class="cb' + (segs.length ? '' : ' last') + '" data-go="">' + T.root + '</span>';
    const smart = smartOf(S.smart);
    if (smart) html += '<span class="sep">·</span><span class="cb last" style="color:var(' + smart.color + ')">' + esc(smart.name) + '</span>';
    let sofar = '';
    segs.forEach((seg, i) => {
      sofar = sofar ? sofar + '/' + seg : seg;
      html += '<span class="sep">›</span><span class="cb' + (i === segs.length - 1 ? ' last' : '') + '" data-go="' + esc(sofar) +
        '" title="' + nameHTML(sofar) + '">' + nameHTML(seg) + '</span>';
    });
    el.innerHTML = html;
  }

  /** A sidebar row: swatch, name and count; `attrs` carries its data- mark. */
  const sideRow = (attrs, color, name, n, on) => '<div class="tp' + (on ? ' on' : '') + '" ' + attrs + ' style="--c:' + color +
    '"><span class="sw"></span><span class="nm">' + name + '</span><span class="cnt">' + fmtNum(n) + '</span></div>';

  function buildTypes() {
    const counts = stats.cats || [];
    $('types').innerHTML = cats.map((c, i) => {
      const n = counts[i] ? counts[i].n : 0;
      return n ? sideRow('data-type="' + esc(c.code) + '"', esc(c.color), esc(c.name), n, S.types.has(c.code)) : '';
    }).join('');
    for (const el of document.querySelectorAll('.tp[data-view]')) el.classList.toggle('on', el.dataset.view === S.view);
  }

  // ---- state ----

  function readScope() {
    try {
      const v = localStorage.getItem(SCOPE_KEY);
      return SCOPES.includes(v) ? v : 'group';
    } catch (e) {
      return 'group';
    }
  }

  function saveScope(v) {
    try { localStorage.setItem(SCOPE_KEY, v); } catch (e) { /* unsaved: the default comes back next load */ }
  }

  const S = {
    view: 'browse', path: '', types: new Set(), q: '', sort: 't-', scope: readScope(), onlyp: false, mode: 'grid',
    cur: -1, sel: new Set(), shown: 0, smart: '', minRate: 0, flag: 0, risks: new Set(), licFilter: null,
  };

  // ---- smart folders ----

  let NOW = 0;
  const SMARTS = [
    { id: 'recent', name: '最近 30 天', color: '--green', test: f => f[3] > NOW - 30 * DAY },
    { id: 'big', name: '大文件 >100MB', color: '--amber', test: f => f[2] > 100 * MIB },
    { id: 'media', name: '音视频', color: '--red', test: f => f[4] === 2 || f[4] === 3 },
    { id: 'nothumb', name: '无预览的', color: '--fg3', test: f => f[5] === 0 },
  ];
  const SMARTN = {};
  const smartOf = id => SMARTS.find(s => s.id === id);

  /** Every smart folder's count, in one pass over the files. */
  function countSmarts() {
    const tests = SMARTS.map(s => s.test);
    const counts = tests.map(() => 0);
    for (const f of files) for (let k = 0; k < tests.length; k++) if (tests[k](f)) counts[k] += 1;
    SMARTS.forEach((s, k) => { SMARTN[s.id] = counts[k]; });
  }

  function buildSmarts() {
    $('smarts').innerHTML = SMARTS.map(s =>
      sideRow('data-smart="' + s.id + '"', 'var(' + s.color + ')', esc(s.name), SMARTN[s.id], S.smart === s.id)).join('');
  }

  // ---- filters and sorting ----

  /** Any condition besides the folder and the scope; a search of blanks counts. */
  const hasCond = () => S.q !== '' || S.types.size > 0 || !!S.smart || S.minRate > 0 || S.flag > 0 || S.onlyp ||
    S.risks.size > 0 || S.licFilter != null;

  // Searching and sorting keep what they can between calls: folders lower-cased once, names on the
  // first search; per sort key one order of every file (both directions from one sort); the last
  // result, which a longer search text only narrows, and which a mere repaint (grid <-> list) reuses.
  // The results are those of filtering the payload in its order and sorting stably: ties keep the
  // payload's order, the order every kept permutation breaks ties by.

  const DIR_LOW = dirs.map(d => shown(d || '').toLowerCase());
  /** Lower-cased names as shown; made in slices after the first paint (warmNames), else on first need. */
  const NAME_LOW = new Array(files.length);
  let namesDone = 0;
  const NAME_SLICE = 10000;
  function lowerNames(upTo) {
    for (; namesDone < upTo; namesDone++) NAME_LOW[namesDone] = shown(files[namesDone][1]).toLowerCase();
  }
  function nameLow() {
    lowerNames(files.length);
    return NAME_LOW;
  }
  /** One slice per task, so that a keystroke or a scroll waits for a few milliseconds at most. */
  function warmNames() {
    lowerNames(Math.min(files.length, namesDone + NAME_SLICE));
    setTimeout(namesDone < files.length ? warmNames : warmNameRanks, 0);
  }
  /** The rows at the indexes `idx`, in their order (a plain loop: Array.from with a mapping is slow). */
  function rowsAt(idx) {
    const out = new Array(idx.length);
    for (let k = 0; k < idx.length; k++) out[k] = files[idx[k]];
    return out;
  }
  const ORDERS = {};
  /** Bumped by every change of a mark, which the rating conditions and the rating order read. */
  let MARKS_V = 0;
  let LAST = null;

  /** Places of equal keys in the sorted list of distinct keys: {rank per file, count of ranks}. */
  function ranksBy(keys, sorted, same) {
    const rankOf = new Map();
    let r = -1;
    sorted.forEach((k, j) => {
      if (!j || !same(sorted[j - 1], k)) r += 1;
      rankOf.set(k, r);
    });
    return { rank: Int32Array.from(keys, k => rankOf.get(k)), count: r + 1 };
  }

  /** Ranks by name in the collation (names that compare equal share one), by time or by size. */
  function ranksOf(key) {
    if (key === 'n') {
      const names = files.map(f => f[1]);
      return ranksBy(names, [...new Set(names)].sort(NAME_COLL.compare), sameName);
    }
    const keys = files.map(f => (key === 't' ? f[3] : f[2]));
    return ranksBy(keys, Float64Array.from(new Set(keys)).sort(), (x, y) => x === y);
  }

  const sameName = (x, y) => NAME_COLL.compare(x, y) === 0;
  const NAME_BLOCK = 4096;
  const MERGE_STEPS = 20000;

  /**
   * The name ranks, made in tasks after the first paint, since the collation is what a first name
   * sort waits for: the distinct names sorted block by block, then the sorted runs merged pairwise
   * (the earlier run first among equals, so the result is that of one stable sort), a bounded amount
   * of comparing per task. A name sort asked for before they are done makes them at once instead.
   */
  function warmNameRanks() {
    if (ORDERS.n) return;
    const names = files.map(f => f[1]);
    const unique = [...new Set(names)];
    let runs = [];
    for (let at = 0; at < unique.length; at += NAME_BLOCK) runs.push(unique.slice(at, at + NAME_BLOCK));
    let sorted = 0;
    let next = [];
    let merge = null;
    const step = () => {
      if (ORDERS.n) return;
      if (sorted < runs.length) {
        runs[sorted++].sort(NAME_COLL.compare);
      } else if (runs.length > 1 || merge) {
        if (!merge) merge = { a: runs.shift(), b: runs.shift() || [], i: 0, j: 0, out: [] };
        const { a, b, out } = merge;
        for (let n = 0; n < MERGE_STEPS && merge.i < a.length && merge.j < b.length; n++) {
          out.push(NAME_COLL.compare(a[merge.i], b[merge.j]) <= 0 ? a[merge.i++] : b[merge.j++]);
        }
        if (merge.i === a.length || merge.j === b.length) {
          for (; merge.i < a.length; merge.i++) out.push(a[merge.i]);
          for (; merge.j < b.length; merge.j++) out.push(b[merge.j]);
          next.push(out);
          merge = null;
          if (runs.length < 2) {
            runs = next.concat(runs);
            next = [];
          }
        }
      } else {
        ORDERS.n = ranksBy(names, runs[0] || [], sameName);
        return;
      }
      setTimeout(step, 0);
    };
    step();
  }

  /**
   * Every file's index, sorted by name ('n'), time ('t') or size ('s') in direction `sign`: a counting
   * sort over the ranks, which keeps the payload's order among equal keys in either direction.
   */
  function orderOf(key, sign) {
    const id = key + sign;
    if (ORDERS[id]) return ORDERS[id];
    if (key !== 'n') {
      const packed = packedOrder(key, sign);
      if (packed) return (ORDERS[id] = packed);
    }
    const { rank, count } = ORDERS[key] || (ORDERS[key] = ranksOf(key));
    const slot = i => (sign > 0 ? rank[i] : count - 1 - rank[i]);
    const start = new Int32Array(count + 1);
    for (let i = 0; i < rank.length; i++) start[slot(i) + 1] += 1;
    for (let r = 1; r <= count; r++) start[r] += start[r - 1];
    const order = new Int32Array(rank.length);
    for (let i = 0; i < rank.length; i++) order[start[slot(i)]++] = i;
    return (ORDERS[id] = order);
  }

  /**
   * A time or size order with equal keys in the payload's order in either direction, from the keys
   * turned round for "-": keys below 2^32 (every time, most sizes) by a radix sort of two 16-bit
   * digits, larger ones by one native sort of numbers that pack the key above the file's index. Null
   * when a key is no whole number or the packing would pass 2^53, where doubles stop being exact.
   */
  function packedOrder(key, sign) {
    const n = files.length;
    const keys = new Float64Array(n);
    let max = 0;
    for (let i = 0; i < n; i++) {
      const k = key === 't' ? files[i][3] : files[i][2];
      if (!Number.isInteger(k) || k < 0) return null;
      keys[i] = k;
      if (k > max) max = k;
    }
    if (max < 2 ** 32) {
      const digits = new Uint32Array(n);
      for (let i = 0; i < n; i++) digits[i] = sign > 0 ? keys[i] : max - keys[i];
      return radixOrder(digits);
    }
    let scale = 1;
    while (scale < n) scale *= 2;
    if ((max + 1) * scale > Number.MAX_SAFE_INTEGER) return null;
    for (let i = 0; i < n; i++) keys[i] = (sign > 0 ? keys[i] : max - keys[i]) * scale + i;
    keys.sort();
    const order = new Int32Array(n);
    for (let i = 0; i < n; i++) order[i] = keys[i] % scale;
    return order;
  }

  /** The indexes of `keys` in ascending key order, equal keys in index order: two stable counting passes. */
  function radixOrder(keys) {
    const n = keys.length;
    const count = new Int32Array(65537);
    const low = new Int32Array(n);
    for (let i = 0; i < n; i++) count[(keys[i] & 0xffff) + 1] += 1;
    for (let d = 1; d <= 65536; d++) count[d] += count[d - 1];
    for (let i = 0; i < n; i++) low[count[keys[i] & 0xffff]++] = i;
    count.fill(0);
    const order = new Int32Array(n);
    for (let i = 0; i < n; i++) count[(keys[i] >>> 16) + 1] += 1;
    for (let d = 1; d <= 65536; d++) count[d] += count[d - 1];
    for (let j = 0; j < n; j++) {
      const i = low[j];
      order[count[keys[i] >>> 16]++] = i;
    }
    return order;
  }

  /** Rating first, then time: the time order regrouped by rating, each group keeping its order. */
  function byRating(list, sign) {
    if (!Object.keys(MARKS).length) return list;
    const groups = new Map();
    for (const i of list) {
      const r = rateOf(files[i]);
      if (!groups.has(r)) groups.set(r, []);
      groups.get(r).push(i);
    }
    return [...groups.keys()].sort((a, b) => sign * (a - b)).flatMap(r => groups.get(r));
  }

  /** A test of a file's folder: inside the current place? (null: every folder is.) */
  function placeTest() {
    const here = S.scope === 'here' && S.q === '';
    const p = S.path;
    const inPath = d => (here ? d === p : !p || d === p || d.startsWith(p + '/'));
    const table = dirs.map(d => inPath(d || ''));
    const none = inPath('');
    if (none && table.every(Boolean)) return null;
    return f => { const v = table[f[0]]; return v === undefined ? none : v; };
  }

  /** A previous result under 1/NARROW_ALONE of the files is searched alone (see searchHits). */
  const NARROW_ALONE = 8;

  /**
   * The files whose searched text holds `word`, as a mask by file index (1 for a hit); null for no
   * search. A file's searched text is its folder, "/" and its name as shown, all lower case. Every
   * file is tested at once, in the payload's order, where the names lie in memory one after another
   * (a sort order's jumps between them cost more than the tests). With `within` (the file indexes of
   * the previous result, when the word grows from its word) only those files can hit: a small result
   * is tested alone, put in file order first; for a large one that sort costs more than testing all.
   */
  function searchHits(word, within) {
    if (!word) return null;
    const names = nameLow();
    const hits = new Uint8Array(files.length);
    const order = within && within.length * NARROW_ALONE < files.length ? Int32Array.from(within).sort() : null;
    const count = order ? order.length : files.length;
    if (word.includes('/')) {
      for (let k = 0; k < count; k++) {
        const i = order ? order[k] : k;
        hits[i] = ((DIR_LOW[files[i][0]] || '') + '/' + names[i]).indexOf(word) >= 0 ? 1 : 0;
      }
      return hits;
    }
    const dirHit = DIR_LOW.map(d => d.includes(word));
    for (let k = 0; k < count; k++) {
      const i = order ? order[k] : k;
      hits[i] = dirHit[files[i][0]] === true || names[i].indexOf(word) >= 0 ? 1 : 0;
    }
    return hits;
  }

  /**
   * Every file's folder index and size (Number(size) || 0) in typed lists by file index, read where a
   * pass over a sorted result would otherwise visit each row; made on first need. Null when a row's
   * folder index is not a place in the folder list (such rows keep being read as they are).
   */
  let FILE_KEYS;
  function fileKeys() {
    if (FILE_KEYS !== undefined) return FILE_KEYS;
    const dirOf = new Int32Array(files.length);
    const sizeOf = new Float64Array(files.length);
    for (let i = 0; i < files.length; i++) {
      const d = files[i][0];
      if (!Number.isInteger(d) || d < 0 || d >= dirs.length) return (FILE_KEYS = null);
      dirOf[i] = d;
      sizeOf[i] = Number(files[i][2]) || 0;
    }
    return (FILE_KEYS = { dirOf, sizeOf });
  }

  /** Everything a result depends on besides the search word. */
  const condKey = () => JSON.stringify([S.sort, S.path, S.scope, S.q === '', [...S.types], S.smart, S.minRate, S.flag,
    S.onlyp, [...S.risks], S.licFilter, MARKS_V]);

  /**
   * The files that pass every condition, sorted stably (equal keys keep the payload's order). The
   * answer is shared with later calls (the view keeps it): read it, never change it.
   */
  function filtered() {
    const word = S.q.trim().toLowerCase();
    const key = condKey();
    if (LAST && LAST.key === key && LAST.word === word) return LAST.files;
    const narrows = LAST && LAST.key === key && LAST.word !== '' && word.includes(LAST.word);
    const types = S.types.size ? new Set([...S.types].map(c => CATIDX[c])) : null;
    const smart = smartOf(S.smart);
    const inPlace = placeTest();
    const hits = searchHits(word, narrows ? LAST.idx : null);
    const sign = S.sort[1] === '-' ? -1 : 1;
    const sortKey = S.sort[0] === 'r' ? 't' : 'tsn'.includes(S.sort[0]) ? S.sort[0] : 'n';
    const source = narrows ? LAST.idx : orderOf(sortKey, sign);
    const passAll = !narrows && !smart && !S.risks.size && S.licFilter == null && !S.minRate && !S.flag && !inPlace &&
      !types && !S.onlyp && !hits && S.sort[0] !== 'r';
    if (passAll) {
      const id = 'files' + sortKey + sign;
      // Every file, in some order: whole sizes add up to the same total in any order.
      LAST = { key, word, idx: source, files: ORDERS[id] || (ORDERS[id] = rowsAt(source)), size: allSize(), whole: true };
      return LAST.files;
    }
    // Only the conditions that are set are tested, each file until one fails: the search first, then
    // the others in the order below.
    const tests = [];
    if (smart) tests.push(f => smart.test(f));
    if (S.risks.size) tests.push(f => S.risks.has(riskOf(f)));
    if (S.licFilter != null) tests.push(f => licNameOf(f) === S.licFilter);
    if (S.minRate) tests.push(f => rateOf(f) >= S.minRate);
    if (S.flag) tests.push(f => flagOf(f) === S.flag);
    if (inPlace) tests.push(inPlace);
    if (types) tests.push(f => types.has(f[4]));
    if (S.onlyp) tests.push(f => f[8] === 1 || f[9] === 1);
    let idx = keepIf(source, hits, tests);
    if (S.sort[0] === 'r' && !narrows) idx = byRating(idx, sign);
    LAST = { key, word, idx, files: rowsAt(idx) };
    return LAST.files;
  }

  let ALL_SIZE;
  const allSize = () => (ALL_SIZE === undefined ? (ALL_SIZE = sumSize(files)) : ALL_SIZE);

  /** The indexes of `source` that are hits of the mask (if any) and whose rows pass every test, in their order. */
  function keepIf(source, hits, tests) {
    const idx = new Int32Array(source.length);
    const n = tests.length;
    let kept = 0;
    for (let k = 0; k < source.length; k++) {
      const i = source[k];
      if (hits !== null && hits[i] !== 1) continue;
      const f = files[i];
      let t = 0;
      while (t < n && tests[t](f)) t++;
      if (t === n) idx[kept++] = i;
    }
    return idx.slice(0, kept);
  }

  /** The total size of a result; the last result's is kept for its repaints. */
  function resultSize(list) {
    if (!LAST || LAST.files !== list) return sumSize(list);
    if (LAST.size === undefined) LAST.size = fileKeys() ? sumAt(LAST.idx, FILE_KEYS.sizeOf) : sumSize(list);
    return LAST.size;
  }

  /** The sizes of the files at `idx` added up in that order, as sumSize adds up their rows. */
  function sumAt(idx, sizeOf) {
    let n = 0;
    for (let k = 0; k < idx.length; k++) n += sizeOf[idx[k]];
    return n;
  }

  /** Positions of VIEW no longer name the same files after a new filtering. */
  function clearCur() {
    S.cur = -1;
    S.sel = new Set();
  }

  /**
   * Shows a new result from the top. The area goes up before the render, so that the render's first
   * batch counts what the top of the area shows, not what was on screen far down the old list.
   */
  function renderFromTop() {
    $('scroll').scrollTop = 0;
    render();
  }

  function goPath(p) {
    S.view = 'browse';
    S.path = p;
    clearCur();
    S.smart = '';
    S.licFilter = null;
    COLLAPSED.clear();
    let sofar = '';
    for (const seg of p ? p.split('/') : []) {
      sofar = sofar ? sofar + '/' + seg : seg;
      OPEN.add(sofar);
    }
    buildTree();
    buildTypes();
    buildSmarts();
    renderFromTop();
  }

  /** The sidebar's actions, by the data- mark or id of the clicked element. */
  function onSideClick(e) {
    const t = e.target;
    const hit = sel => t.closest(sel);
    let el;
    if ((el = hit('[data-tog]'))) {
      const p = el.dataset.tog;
      if (OPEN.has(p)) OPEN.delete(p); else OPEN.add(p);
      buildTree();
    } else if ((el = hit('.tn[data-path]'))) {
      goPath(el.dataset.path);
    } else if ((el = hit('[data-type]'))) {
      const c = el.dataset.type;
      if (S.types.has(c)) S.types.delete(c); else S.types.add(c);
      S.view = 'browse';
      buildTypes();
      clearCur();
      render();
    } else if ((el = hit('[data-smart]'))) {
      S.smart = S.smart === el.dataset.smart ? '' : el.dataset.smart;
      S.view = 'browse';
      buildSmarts();
      buildTree();
      clearCur();
      renderFromTop();
    } else if ((el = hit('[data-view]'))) {
      S.view = el.dataset.view;
      buildTree();
      buildTypes();
      buildRisks();
      clearCur();
      renderFromTop();
    } else if ((el = hit('[data-minrate]'))) {
      const n = Number(el.dataset.minrate);
      setMarkCond('minRate', S.minRate === n ? 0 : n);
    } else if ((el = hit('[data-flag]'))) {
      const n = Number(el.dataset.flag);
      setMarkCond('flag', S.flag === n ? 0 : n);
    } else if (hit('#clrmark')) {
      S.minRate = 0;
      S.flag = 0;
      clearCur();
      buildMarkFilter();
      render();
    } else if (hit('#clrtype')) {
      S.types.clear();
      buildTypes();
      clearCur();
      render();
    } else if (hit('#expmark')) {
      exportMarks();
    }
  }

  let searchTimer = 0;
  function onSearchInput() {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      S.q = $('q').value;
      S.view = 'browse';
      clearCur();
      renderFromTop();
    }, SEARCH_MS);
  }

  // ==== grid, list, groups and keyboard ====

  const BATCH = 120;
  const CELLS = [122, 170, 225, 290, 380];
  const SIDE_MIN = 180;
  const SIDE_MAX = 460;
  const COPIED_MS = 1300;
  let VIEW = [];
  let GROUPS = [];
  /** The folders' places in the group order, made on the first grouping; the groupings kept (grouped). */
  let DIR_RANKS = null;
  let LAST_GROUPS = { whole: null, last: null };
  let GPTR = 0;
  /** Loads the next batch once the sentinel comes within 600 px of the viewport. */
  const IO = new IntersectionObserver(entries => {
    for (const en of entries) {
      if (!en.isIntersecting) continue;
      IO.unobserve(en.target);
      if (en.target.id === 'sent' && en.target.isConnected) appendBatch();
    }
  }, { rootMargin: '600px' });

  /** Hint of the status line and the keys the document handler serves: the one list of shortcuts. */
  const KEY_HINT = [['空格', '快速预览'], ['↵', '播放'], ['↑↓←→', '移动'], ['⌘/⇧', '多选'], ['1-5', '评分'],
    ['6-9', '色标'], ['⌘A', '全选'], ['Esc', '取消']];
  const KEYS = {
    Escape: qv => {
      if (qv) { closeQV(); return; }
      S.sel = new Set();
      markState();
      updateStatus();
      renderInsp();
    },
    ' ': qv => {
      if (qv) closeQV();
      else if (VIEW[S.cur]) openQV(S.cur);
    },
    Enter: () => {
      const f = VIEW[S.cur];
      if (!f) return;
      if (isAud(f)) toggleAudio(f); else openQV(S.cur);
    },
    ArrowRight: qv => moveBy(1, false, qv),
    ArrowDown: qv => moveBy(1, true, qv),
    ArrowLeft: qv => moveBy(-1, false, qv),
    ArrowUp: qv => moveBy(-1, true, qv),
  };
  /** Digit keys: 1-5 rate, 6-9 set flags 1-4, 0 clears the rating and the flag. */
  function digitMark(n) {
    if (n >= 1 && n <= 5) return f => setRate(f, n);
    if (n >= 6) return f => setFlag(f, n - 5);
    return f => {
      setRate(f, 0);
      if (flagOf(f)) setFlag(f, flagOf(f));
    };
  }
  /** Keys whose default action the engine must not take (scrolling, selecting the page's text). */
  const OWN_KEYS = new Set([' ', 'ArrowRight', 'ArrowDown', 'ArrowLeft', 'ArrowUp']);

  const catName = code => (cats[CATIDX[code]] || OTHER_CAT).name;
  /** The rendered element of entry i; the rest of a batch on its way is put in first. */
  const itemEl = i => {
    finishBatch();
    return $('body').querySelector('[data-i="' + i + '"]');
  };
  const selFiles = () => [...S.sel].map(i => VIEW[i]).filter(Boolean);
  function sumSize(list) {
    let n = 0;
    for (const f of list) n += Number(f[2]) || 0;
    return n;
  }

  function onKey(e) {
    const t = e.target;
    const tag = t && t.tagName;
    if (tag === 'TEXTAREA' || tag === 'SELECT' || (tag === 'INPUT' && t.type !== 'range')) {
      // Only the focus goes: the engine would also empty a search box without a word to the search,
      // leaving the list filtered by a text the box no longer shows.
      if (e.key === 'Escape') {
        e.preventDefault();
        t.blur();
      }
      return;
    }
    const qv = qvIsOpen();
    if ((e.metaKey || e.ctrlKey) && (e.key === 'a' || e.key === 'A')) {
      e.preventDefault();
      S.sel = new Set();
      for (let i = 0; i < S.shown; i++) S.sel.add(i);
      markState();
      updateStatus();
      renderInsp();
      return;
    }
    if (e.key.length === 1 && e.key >= '0' && e.key <= '9') {
      e.preventDefault();
      markByKey(digitMark(Number(e.key)), qv);
      return;
    }
    const fn = KEYS[e.key];
    if (!fn) return;
    if (OWN_KEYS.has(e.key)) e.preventDefault();
    fn(qv);
  }

  function markByKey(fn, qv) {
    if (!qv) { applyMark(fn); return; }
    const f = VIEW[S.cur];
    if (!f) return;
    fn(f);
    refreshMarksInPlace();
    renderInsp();
    buildMarkFilter();
    openQV(S.cur);
  }

  /** Appends batches until entry i is in the document (or the list is complete). */
  function ensureShown(i) {
    while (S.shown <= i && S.shown < VIEW.length) appendBatch();
  }

  function moveBy(d, vertical, qv) {
    if (!VIEW.length) return;
    let t;
    if (S.cur < 0 || !VIEW[S.cur]) t = 0;
    else if (vertical && S.mode === 'grid' && !qv) t = rowNeighbor(S.cur, d);
    else t = S.cur + d;
    t = Math.max(0, Math.min(VIEW.length - 1, t));
    ensureShown(t);
    if (qv) { openQV(t); return; }
    selectAt(t);
    const el = itemEl(t);
    if (el) el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  /** The entry on the next (1) or previous (-1) screen row nearest in the horizontal; heads break rows. */
  function rowNeighbor(i, dir) {
    const start = itemEl(i);
    if (!start) return i;
    const r0 = start.getBoundingClientRect();
    const cx = r0.left + r0.width / 2;
    let rowTop = null;
    let best = i;
    let bestDist = Infinity;
    for (let j = i + dir; j >= 0 && j < VIEW.length; j += dir) {
      if (j >= S.shown) appendBatch();
      const el = itemEl(j);
      if (!el) break;
      const r = el.getBoundingClientRect();
      if (rowTop === null) {
        if (dir > 0 ? r.top <= r0.top + 2 : r.top >= r0.top - 2) continue;
        rowTop = r.top;
      } else if (Math.abs(r.top - rowTop) > 2) {
        break;
      }
      const dist = Math.abs(r.left + r.width / 2 - cx);
      if (dist < bestDist) { bestDist = dist; best = j; }
    }
    return best;
  }

  function selectAt(i, e) {
    if (!VIEW[i]) return;
    if (e && (e.metaKey || e.ctrlKey)) {
      if (S.sel.has(i)) S.sel.delete(i); else S.sel.add(i);
    } else if (e && e.shiftKey && VIEW[S.cur]) {
      S.sel = new Set();
      const a = Math.min(S.cur, i);
      const b = Math.max(S.cur, i);
      for (let k = a; k <= b; k++) S.sel.add(k);
    } else {
      S.sel = new Set([i]);
    }
    S.cur = i;
    markState();
    updateStatus();
    renderInsp();
  }

  function markState() {
    for (const el of $('body').querySelectorAll('[data-i]')) {
      const i = Number(el.dataset.i);
      const f = VIEW[i];
      if (!f) continue;
      const playing = isPlaying(f);
      el.classList.toggle('sel', S.sel.has(i));
      el.classList.toggle('cur', S.cur === i);
      el.classList.toggle('playing', playing);
      const pk = isAud(f) && el.querySelector('.pk');
      if (pk) pk.textContent = playing ? '❚❚' : '▶';
    }
  }

  function updateStatus() {
    const sel = selFiles();
    const f = VIEW[S.cur];
    let left;
    if (sel.length > 1) left = '已选 <b>' + sel.length + '</b> 项 · ' + fmtSize(sumSize(sel));
    else if (f) left = '<b>' + nameHTML(f[1]) + '</b>';
    else if (S.view !== 'browse') left = T.overview;
    else left = '位置：<b>' + nameHTML(S.path || T.root) + '</b>';
    $('status').innerHTML = left + '<span class="hint">' +
      KEY_HINT.map(([k, text]) => '<kbd>' + k + '</kbd>' + text).join(' · ') + '</span>';
  }

  // ---- cards and rows ----

  const flagColor = f => {
    const fl = FLAGS[flagOf(f) - 1];
    return fl ? fl.color : 'transparent';
  };
  /** A thumbnail; data-thumb names its file for the fallback when the engine cannot show it. */
  const thumbImg = (f, cls) => '<img loading="lazy" alt="" class="' + cls + (f[5] === 2 ? ' vec' : '') + '" src="' +
    esc(thumbOf(f)) + '" data-thumb="' + esc(f[6]) + '">';
  /** The picture of a file without a thumbnail: its extension in the category's colour. */
  const noPicture = (f, cls) => '<div class="' + cls + '" style="color:' + esc(catOf(f).color) + '">' + esc(extOf(f)) + '</div>';
  const extTag = (f, cls) => '<span class="' + cls + '" style="background:' + esc(catOf(f).color) + '">' + esc(extOf(f)) + '</span>';
  const marks = i => (S.sel.has(i) ? ' sel' : '') + (S.cur === i ? ' cur' : '');

  /**
   * A thumbnail that the engine cannot show (an SVG file that is no picture, a thumbnail file gone)
   * gives way to the picture of a file without one, instead of the engine's broken-image glyph.
   */
  function onThumbError(e) {
    const img = e.target;
    const f = img && img.tagName === 'IMG' && img.dataset.thumb ? byHash(img.dataset.thumb) : undefined;
    if (f) img.outerHTML = noPicture(f, img.classList.contains('rth') ? 'rno' : 'noi');
  }

  function cellHTML(f, i) {
    const aud = isAud(f);
    const vid = isVid(f);
    const dur = durOf(f);
    const tags = tagsOf(f);
    let pic;
    if (aud) pic = Media.audioThumbHTML(f[6], coverOf(f), peaksOf(f));
    else if (!f[5]) pic = noPicture(f, 'noi');
    else pic = thumbImg(f, '');
    const play = aud || vid
      ? '<button class="pk" type="button" data-play="' + i + '" title="播放">' + (isPlaying(f) ? '❚❚' : '▶') + '</button>' : '';
    const right = tags && tags[1]
      ? '<span class="p">' + esc(tags[1]) + '</span>' : '<span class="d">' + fmtDate(f[3]) + '</span>';
    return '<div class="it' + marks(i) + '" data-i="' + i + '"' + (vid ? ' data-clip="' + esc(clipOf(f)) + '"' : '') + '>' +
      '<div class="th">' + pic + extTag(f, 'tag') + '<span class="bg">' + (dur ? fmtLen(dur) : fmtSize(f[2])) + '</span>' +
      '<span class="flag" style="border-top-color:' + flagColor(f) + '"></span>' + play + '</div>' +
      '<div class="nm2" title="' + nameHTML(relOf(f)) + '">' + nameHTML(f[1]) + '</div>' +
      '<div class="mt2">' + starsHTML(rateOf(f)) + right + '</div></div>';
  }

  function rowHTML(f, i) {
    let pic;
    if (isAud(f)) pic = '<div class="rart">' + Media.artHTML(f[6], coverOf(f)) + '</div>';
    else if (f[5]) pic = thumbImg(f, 'rth');
    else pic = noPicture(f, 'rno');
    const dur = durOf(f);
    const d = dirOf(f);
    return '<tr class="' + marks(i).trim() + '" data-i="' + i + '"><td class="pic">' + pic + '</td>' +
      '<td><div class="tnm2" title="' + nameHTML(relOf(f)) + '">' + nameHTML(f[1]) + '</div></td>' +
      '<td><div class="tdir" title="' + nameHTML(d) + '">' + nameHTML(d || '/') + '</div></td>' +
      '<td>' + extTag(f, 'chip') + '</td>' + (LIC_ON ? '<td></td>' : '') +
      '<td class="num">' + fmtSize(f[2]) + '</td><td class="num">' + (dur ? fmtLen(dur) : '—') + '</td>' +
      '<td class="rate">' + starsHTML(rateOf(f)) + '</td><td class="num">' + fmtDate(f[3]) + '</td>' +
      '<td>' + (isAud(f) || isVid(f) ? '<button class="pbtn" type="button" data-play="' + i + '">▶</button>' : '') + '</td></tr>';
  }

  function folderCardHTML(n) {
    const p = esc(n.path);
    return '<div class="it fd" data-fd="' + p + '" title="' + nameHTML(n.path) + '"><div class="th">' + folderIcon('') +
      '<span>' + fmtNum(n.total) + T.items + '</span></div><div class="nm2">' + nameHTML(n.name) + '</div>' +
      '<div class="mt2"><span>文件夹</span><span>' + fmtSize(n.size) + '</span></div></div>';
  }

  function folderRowHTML(n) {
    const p = esc(n.path);
    return '<tr class="fdr" data-fd="' + p + '" title="' + nameHTML(n.path) + '"><td class="pic"><div class="rno">' + folderIcon('') + '</div></td>' +
      '<td><div class="tnm2">' + nameHTML(n.name) + '</div></td><td><div class="tdir">' + fmtNum(n.total) + T.items + '</div></td>' +
      '<td><span class="chip ghost">文件夹</span></td>' + (LIC_ON ? '<td></td>' : '') +
      '<td class="num">' + fmtSize(n.size) + '</td><td></td><td></td><td></td><td></td></tr>';
  }

  const COLS = [['', 54], ['名称'], ['所在目录'], ['类型', 70], ['授权', 92, true], ['大小', 76], ['时长', 60], ['评分', 64],
    ['修改时间', 86], ['', 42]];
  const tableHead = () => '<thead><tr>' + COLS.filter(c => !c[2] || LIC_ON)
    .map(([label, w]) => '<th' + (w ? ' style="width:' + w + 'px"' : '') + '>' + label + '</th>').join('') + '</tr></thead>';

  // ---- render ----

  /** The current folder's subfolders as cards, most files first; none while filtering or grouping. */
  function subfolders() {
    if (S.scope === 'group' || hasCond()) return [];
    const node = nodeAt(S.path, false);
    return node ? [...node.kids.values()].sort(byTotal) : [];
  }

  function statHTML(count, size, subs) {
    let html = '<b>' + fmtNum(count) + '</b> 个 · ' + fmtSize(size);
    const conds = [];
    if (S.risks.size) conds.push([...S.risks].map(c => (RISKMAP[c] || { name: c }).name).join('/'));
    if (S.types.size) conds.push([...S.types].map(c => catName(c)).join('/'));
    if (S.smart) conds.push(smartOf(S.smart).name);
    if (S.minRate) conds.push('★'.repeat(S.minRate) + '以上');
    if (S.flag) conds.push(FLAGS[S.flag - 1].name);
    if (S.licFilter != null) conds.push(S.licFilter);
    if (S.onlyp) conds.push('可播放');
    if (conds.length) html += ' · <span class="cond">' + esc(conds.join(' + ')) + '</span>';
    if (GROUPS.length > 1) html += ' · 分布在 <b>' + fmtNum(GROUPS.length) + '</b> 个文件夹';
    else if (subs.length) html += ' · <b>' + fmtNum(subs.length) + '</b> 个子文件夹';
    return html;
  }

  function emptyHTML() {
    let where = '当前位置：' + nameHTML(S.path || T.root);
    if (S.types.size) where += ' · 类型筛选：' + esc([...S.types].map(c => catName(c)).join('、'));
    if (S.q !== '') where += ' · 搜索：' + esc(S.q);
    return '<div class="empty"><div class="big">这里没有匹配的素材</div><div>' + where + '</div>' +
      '<button class="btn" id="clrall" type="button">清除全部筛选条件</button></div>';
  }

  /** The groups of a result; a repaint of the same result with the same groups collapsed reuses them. */
  function grouped(list) {
    const collapsed = JSON.stringify([...COLLAPSED]);
    // A list of every file in a kept order has its groups kept apart, so that clearing a search
    // finds them again.
    const slot = LAST && LAST.files === list && LAST.whole ? 'whole' : 'last';
    const kept = LAST_GROUPS[slot];
    if (kept && kept.list === list && kept.collapsed === collapsed) return kept.g;
    if (!DIR_RANKS) DIR_RANKS = FolderGroups.ranks(dirs);
    const keys = LAST && LAST.files === list && fileKeys();
    const g = FolderGroups.build(list, dirs, COLLAPSED, DIR_RANKS, keys ? { idx: LAST.idx, dirOf: keys.dirOf, sizeOf: keys.sizeOf } : null);
    LAST_GROUPS[slot] = { list, collapsed, g };
    return g;
  }

  function render() {
    buildCrumb();
    const body = $('body');
    IO.disconnect();
    PENDING = null;
    const seen = onScreen();
    if (S.view !== 'browse') {
      VIEW = [];
      GROUPS = [];
      S.shown = 0;
      $('gfold').hidden = true;
      body.className = '';
      if (S.view === 'overview') renderOverview(); else body.innerHTML = '';
      updateStatus();
      return;
    }
    VIEW = filtered();
    S.shown = 0;
    GPTR = 0;
    GROUPS = [];
    if (S.scope === 'group') {
      const g = grouped(VIEW);
      GROUPS = g.groups;
      VIEW = g.files;
    }
    const count = GROUPS.length ? GROUPS.reduce((n, g) => n + g.n, 0) : VIEW.length;
    const size = GROUPS.length ? GROUPS.reduce((n, g) => n + g.size, 0) : resultSize(VIEW);
    const subs = subfolders();
    $('stat').innerHTML = statHTML(count, size, subs);
    const gfold = $('gfold');
    gfold.hidden = !(S.scope === 'group' && GROUPS.length > 1);
    gfold.textContent = GROUPS.length && GROUPS.every(g => COLLAPSED.has(g.dir)) ? '全部展开' : '全部折叠';
    if (!VIEW.length && !GROUPS.length && !subs.length) {
      body.className = '';
      body.innerHTML = emptyHTML();
      updateStatus();
      return;
    }
    if (S.mode === 'grid') {
      body.className = 'grid';
      const banner = S.q !== '' && S.path
        ? '<div class="scope"><span>正在 <b>' + nameHTML(S.path) + '</b> 内搜索「' + esc(S.q) + '」</span>' +
          '<button class="btn" id="scopeall" type="button">改为搜索整个硬盘</button></div>' : '';
      body.innerHTML = banner + subs.map(folderCardHTML).join('');
    } else {
      body.className = 'list';
      body.innerHTML = '<table>' + tableHead() + '<tbody>' + subs.map(folderRowHTML).join('') + '</tbody></table>';
    }
    appendBatch(seen);
    updateStatus();
  }

  /** Heads still to output, up to and including the one of folder `dir` (all of them for null). */
  function headsUpTo(dir) {
    let html = '';
    const o = { list: S.mode === 'list', icon: folderIcon(''), fmtNum, fmtSize };
    while (GPTR < GROUPS.length) {
      const g = GROUPS[GPTR++];
      html += FolderGroups.headHTML(g, S.path, Object.assign({ collapsed: COLLAPSED.has(g.dir) }, o));
      if (g.dir === dir) break;
    }
    return html;
  }

  // Lower bounds of what one card row or table row takes on screen (picture, two text lines, gap), so
  // that a count made from them never falls short of what the main area shows.
  const GRID_GAP = 11;
  const CARD_TEXT_MIN = 44;
  const LIST_ROW_MIN = 30;
  /** The part of a render's first batch still to be put in after the next frame: {from, end}. */
  let PENDING = null;

  /**
   * How many entries, from the list's start, can be on screen at the main area's size and scroll
   * position (an overestimate); the whole batch while the area has no size, since nothing is known.
   * A row is on screen when it starts above the area's bottom; rows of at least the lower bound's
   * height start no later than the bound puts them.
   */
  function onScreen() {
    const sc = $('scroll');
    const width = sc.clientWidth;
    if (!width || !sc.clientHeight) return BATCH;
    const bottom = sc.scrollTop + sc.clientHeight;
    if (S.mode === 'list') return Math.ceil(bottom / LIST_ROW_MIN);
    const cell = CELLS[Number($('zoom').value)] || CELLS[1];
    const cols = Math.max(1, Math.floor((width + GRID_GAP) / (cell + GRID_GAP)));
    return cols * Math.ceil(bottom / (cell * 0.75 + CARD_TEXT_MIN + GRID_GAP));
  }

  /** The markup of entries from..to-1, with the group heads due before them (and after, at the end). */
  function entriesHTML(from, to) {
    const grouped = GROUPS.length > 0;
    const grid = S.mode === 'grid';
    let html = '';
    for (let i = from; i < to; i++) {
      const f = VIEW[i];
      if (grouped && (i === 0 || VIEW[i - 1][0] !== f[0])) html += headsUpTo(dirOf(f));
      html += grid ? cellHTML(f, i) : rowHTML(f, i);
    }
    if (grouped && to === VIEW.length) html += headsUpTo(null);
    return html;
  }

  function insertEntries(from, to) {
    const body = $('body');
    (S.mode === 'grid' ? body : body.querySelector('tbody')).insertAdjacentHTML('beforeend', entriesHTML(from, to));
  }

  /**
   * Adds the next batch. With `seen` (a render's first batch: the entries that can be on screen) only
   * those go in at once and the rest of the batch follows in a task after the next frame, so that the
   * frame lays out and paints what the user sees rather than a hundred cards below it. S.shown counts
   * the whole batch from the start, and whatever needs the batch's elements puts the rest in first.
   */
  function appendBatch(seen) {
    finishBatch();
    const end = Math.min(S.shown + BATCH, VIEW.length);
    const now = seen ? Math.min(end, S.shown + seen) : end;
    const old = $('sent');
    if (old) { IO.unobserve(old); old.remove(); }
    insertEntries(S.shown, now);
    S.shown = end;
    if (now < end) {
      const rest = (PENDING = { from: now, end });
      requestAnimationFrame(() => setTimeout(() => { if (PENDING === rest) finishBatch(); }, 0));
    } else {
      batchDone();
    }
    markState();
  }

  /** Puts in the rest of a first batch, if any, with the marks of this moment. */
  function finishBatch() {
    if (!PENDING) return;
    const { from, end } = PENDING;
    PENDING = null;
    insertEntries(from, end);
    batchDone();
    markState();
  }

  /** The sentinel below a complete batch, when entries remain. */
  function batchDone() {
    if (S.shown >= VIEW.length) return;
    const body = $('body');
    body.insertAdjacentHTML('beforeend', '<div class="sentinel" id="sent">已显示 ' + fmtNum(S.shown) + ' / ' +
      fmtNum(VIEW.length) + '，继续下滑加载…</div>');
    IO.observe($('sent'));
  }

  function findHead(dir) {
    finishBatch();
    for (const h of $('body').querySelectorAll('.gh')) if (h.dataset.gdir === dir) return h;
    return null;
  }

  /** Collapses or expands one group, keeping its head where it stood on screen. */
  function toggleGroup(dir, head) {
    const top = head.getBoundingClientRect().top;
    const keep = VIEW[S.cur];
    if (COLLAPSED.has(dir)) COLLAPSED.delete(dir); else COLLAPSED.add(dir);
    clearCur();
    render();
    let h = findHead(dir);
    while (!h && S.shown < VIEW.length) { appendBatch(); h = findHead(dir); }
    if (h) {
      const sticky = S.mode === 'list' ? h.parentElement : h;
      sticky.style.position = 'static';
      const natural = h.getBoundingClientRect().top;
      sticky.style.position = '';
      $('scroll').scrollTop += natural - top;
    }
    const k = keep ? VIEW.indexOf(keep) : -1;
    if (k >= 0) { S.cur = k; S.sel = new Set([k]); }
    markState();
    updateStatus();
  }

  function onFold() {
    if (GROUPS.length && GROUPS.every(g => COLLAPSED.has(g.dir))) COLLAPSED.clear();
    else for (const g of GROUPS) COLLAPSED.add(g.dir);
    clearCur();
    renderFromTop();
  }

  /** The main area's clicks, by the first mark found on the target or its ancestors, in this order. */
  function onMainClick(e) {
    const t = e.target;
    let el;
    if ((el = t.closest('[data-jump]'))) jumpToType(el.dataset.jump);
    else if ((el = t.closest('[data-lib]'))) goPath(el.dataset.lib);
    else if ((el = t.closest('[data-fd]'))) goPath(el.dataset.fd);
    else if ((el = t.closest('[data-gdir]'))) toggleGroup(el.dataset.gdir, el);
    else if (t.closest('#scopeall')) goPath('');
    else if (t.closest('#clrall')) clearAll();
    else if ((el = t.closest('[data-star]'))) starOnItem(el);
    else if ((el = t.closest('[data-play]'))) playItem(Number(el.dataset.play));
    else if ((el = t.closest('[data-i]'))) selectAt(Number(el.dataset.i), e);
  }

  function onMainDblClick(e) {
    const el = e.target.closest('[data-i]');
    if (el && !e.target.closest('[data-star],[data-play]')) openQV(Number(el.dataset.i));
  }

  function clearAll() {
    S.q = '';
    $('q').value = '';
    S.types.clear();
    S.onlyp = false;
    $('onlyp').classList.remove('on');
    buildTypes();
    clearCur();
    render();
  }

  function starOnItem(star) {
    const item = star.closest('[data-i]');
    const i = item ? Number(item.dataset.i) : -1;
    const f = VIEW[i];
    if (!f) return;
    setRate(f, Number(star.dataset.star));
    refreshMarksInPlace();
    buildMarkFilter();
    if (i === S.cur) renderInsp();
  }

  function playItem(i) {
    const f = VIEW[i];
    if (!f) return;
    if (isAud(f) && P.file === f) { toggleAudio(f); return; }
    selectAt(i);
    if (isAud(f)) playAudio(i); else openQV(i);
  }

  /** The second toolbar: scope, group button, only playable, mode, inspector toggle. */
  function onToolsClick(e) {
    const t = e.target;
    let el;
    if ((el = t.closest('[data-s]'))) {
      if (el.dataset.s === S.scope) return;
      S.scope = el.dataset.s;
      saveScope(S.scope);
      markSeg('scopeseg', 's', S.scope);
      clearCur();
      renderFromTop();
    } else if ((el = t.closest('[data-v]'))) {
      S.mode = el.dataset.v;
      markSeg('viewseg', 'v', S.mode);
      render();
    } else if (t.closest('#gfold')) {
      onFold();
    } else if (t.closest('#onlyp')) {
      S.onlyp = !S.onlyp;
      $('onlyp').classList.toggle('on', S.onlyp);
      clearCur();
      render();
    } else if (t.closest('#toginsp')) {
      const open = $('app').classList.toggle('is-insp');
      $('toginsp').classList.toggle('on', open);
      if (open) renderInsp();
    }
  }

  /** A mouse wheel turns the toolbar's row sideways while the row is wider than the main area. */
  function onToolsWheel(e) {
    const row = e.currentTarget;
    if (e.deltaX || !e.deltaY || row.scrollWidth <= row.clientWidth) return;
    e.preventDefault();
    row.scrollLeft += e.deltaY;
  }

  function markSeg(id, key, value) {
    for (const b of $(id).querySelectorAll('button')) b.classList.toggle('on', b.dataset[key] === value);
  }

  function onCrumbClick(e) {
    const el = e.target.closest('.cb[data-go]');
    if (el && !el.classList.contains('last')) goPath(el.dataset.go);
  }

  function bindGutter() {
    const gut = $('gut');
    let drag = false;
    gut.addEventListener('mousedown', e => {
      drag = true;
      gut.classList.add('drag');
      e.preventDefault();
    });
    document.addEventListener('mousemove', e => {
      if (!drag) return;
      const w = Math.max(SIDE_MIN, Math.min(SIDE_MAX, e.clientX));
      document.documentElement.style.setProperty('--sideW', w + 'px');
    });
    document.addEventListener('mouseup', () => {
      drag = false;
      gut.classList.remove('drag');
    });
  }

  function bindControls() {
    document.querySelector('.sidescroll').addEventListener('click', onSideClick);
    $('crumb').addEventListener('click', onCrumbClick);
    $('q').addEventListener('input', onSearchInput);
    const tools = document.querySelector('.bar2');
    tools.addEventListener('click', onToolsClick);
    document.querySelector('.bar2 .tools').addEventListener('wheel', onToolsWheel, { passive: false });
    $('sort').addEventListener('change', () => {
      S.sort = $('sort').value;
      clearCur();
      render();
    });
    $('zoom').addEventListener('input', () => {
      document.documentElement.style.setProperty('--cell', CELLS[Number($('zoom').value)] + 'px');
    });
    $('scroll').addEventListener('click', onMainClick);
    $('scroll').addEventListener('dblclick', onMainDblClick);
    $('insp').addEventListener('click', onInspClick);
    document.addEventListener('keydown', onKey);
    // Load errors do not bubble: one listener in the capture phase serves every thumbnail of the page.
    document.addEventListener('error', onThumbError, true);
    bindGutter();
    markSeg('scopeseg', 's', S.scope);
  }

  // ==== quick view (begin: owned by the quick-view and player code) ====

  /** Index in VIEW of the file the overlay shows; -1 until the first opening. */
  let QVI = -1;
  /** Fillings of the stage without a mount get tokens of their own, so a late mount answer is dropped. */
  let qvFills = 0;
  const QV_HINT = '｜ ← → 切换 · Esc 关闭';
  /** The flag keys of the keyboard (6 to 9 set flags 1 to 4); flag 5 has no key of its own. */
  const QV_FLAG_KEYS = { 1: '6', 2: '7', 3: '8', 4: '9' };

  const qvEl = id => document.getElementById(id);

  function qvIsOpen() {
    return qvEl('qv').classList.contains('on');
  }

  function qvFill(stage, html) {
    stage.innerHTML = html;
    stage.dataset.vt = 'qv' + (++qvFills);
  }

  function qvMountOptions(f, ext) {
    return {
      url: __fileUrl(fullOf(f)),
      treeUrl: __treeUrl(fullOf(f)),
      rel: relOf(f),
      thumb: f[5] ? thumbOf(f) : '',
      size: f[2],
      ext,
      onOpen: () => __openFile(fullOf(f)),
    };
  }

  function qvStage(f, cat, ext) {
    const stage = qvEl('qvstage');
    const kind = isVid(f) || isAud(f) ? 'none' : Viewer.kindOf(ext, cat.code);
    if (isVid(f)) {
      const poster = f[5] ? ` poster="${esc(thumbOf(f))}"` : '';
      qvFill(stage, `<video controls autoplay playsinline${poster} src="${esc(clipOf(f))}"></video>`);
      Media.guardVideo(stage.querySelector('video'), relOf(f), () => __openFile(fullOf(f)));
    } else if (isAud(f)) {
      qvFill(stage, qvAudioHTML(f));
    } else if (kind !== 'none') {
      stage.innerHTML = '';
      Viewer.mount(stage, kind, qvMountOptions(f, ext));
    } else if (f[5]) {
      qvFill(stage, thumbImg(f, ''));
    } else {
      qvFill(stage, noPicture(f, 'noi'));
    }
  }

  function qvBarHTML(f) {
    const flag = flagOf(f);
    const flags = FLAGS.map(fl => {
      const title = fl.id in QV_FLAG_KEYS ? `${fl.name}（${QV_FLAG_KEYS[fl.id]}）` : fl.name;
      return `<button type="button" data-qvflag="${fl.id}"${flag === fl.id ? ' class="on"' : ''} ` +
        `style="background:${esc(fl.color)}" title="${esc(title)}"></button>`;
    }).join('');
    return `<span class="qvstars">${starsHTML(rateOf(f))}</span><span class="qvflags">${flags}</span>`;
  }

  function qvFootHTML(f) {
    const sum = f[7];
    const dims = sum && sum[1] ? ` · ${sum[1]}×${sum[2]}` : '';
    return `${nameHTML(dirOf(f) || '/')} · ${esc(fmtSize(f[2]))} · ${esc(fmtDate(f[3]))}${dims} <span class="k">${esc(QV_HINT)}</span>`;
  }

  function openQV(i) {
    if (!Number.isInteger(i) || i < 0 || i >= VIEW.length) return;
    QVI = i;
    S.cur = i;
    markState();
    updateStatus();
    const f = VIEW[i];
    const cat = cats[f[4]];
    const ext = extOf(f).toLowerCase();
    qvStage(f, cat, ext);
    if (isAud(f) && P.file !== f) playAudio(i);
    qvEl('qvname').textContent = shown(f[1]);
    qvEl('qvidx').textContent = `${i + 1} / ${fmtNum(VIEW.length)}`;
    qvEl('qvbar').innerHTML = qvBarHTML(f);
    qvEl('qvfoot').innerHTML = qvFootHTML(f);
    qvEl('qv').classList.add('on');
    renderInsp();
    syncProgress();
  }

  function closeQV() {
    const stage = qvEl('qvstage');
    qvEl('qv').classList.remove('on');
    stage.innerHTML = '';
    stage.dataset.vt = '';
  }

  /** The now-playing page of an audio file. */
  function qvAudioHTML(f) {
    const d = durOf(f);
    return `<div class="qva">${Media.artHTML(f[6], coverOf(f))}` +
      `<div class="qvat" title="${nameHTML(f[1])}">${esc(titleOf(f))}</div>` +
      `<div class="qvas">${esc(subOf(f))}</div>` +
      `<div class="qvaw">${Media.waveHTML(peaksOf(f), f[6])}</div>` +
      `<div class="qvtime"><span id="qvcur">0:00</span><span>${d ? esc(fmtDur(d)) : ''}</span></div></div>`;
  }

  qvEl('qv').addEventListener('click', e => {
    const qv = qvEl('qv');
    if (e.target === qv || e.target.closest('#qvclose')) {
      closeQV();
      return;
    }
    if (e.target.closest('#qvprev')) {
      if (QVI > 0) openQV(QVI - 1);
      return;
    }
    if (e.target.closest('#qvnext')) {
      if (QVI + 1 < VIEW.length) openQV(QVI + 1);
      return;
    }
    const f = VIEW[QVI];
    if (!f || !e.target.closest('#qvbar')) return;
    const star = e.target.closest('[data-star]');
    const flag = e.target.closest('[data-qvflag]');
    if (star) setRate(f, Number(star.dataset.star));
    else if (flag) setFlag(f, Number(flag.dataset.qvflag));
    else return;
    openQV(QVI);
    refreshMarksInPlace();
    buildMarkFilter();
  });

  // ==== quick view (end) ====

  // ==== audio player, waveforms and hover-play (begin: owned by the quick-view and player code) ====

  const T_PLAYER = {
    converting: '格式需要转换，正在处理…',
    convertFailed: '转换失败：',
    unplayable: '这个音频放不了，可以在详情里用系统播放器打开',
    pause: '❚❚',
    play: '▶',
    inspPause: '❚❚ 暂停',
    inspPlay: '▶ 播放',
  };
  const HOVER_WAIT_MS = 260;

  /** The page's one audio element: a new file only changes its source. */
  const A = new Audio();
  A.volume = 0.85;
  /** Player state: the loaded row (not its index: filters re-order the view), the queue, looping, fallback, pending seek. */
  const P = { file: null, queue: [], loop: true, fb: false, seekTo: 0 };
  let raf = 0;
  let scrub = null;
  let hoverTimer = 0;

  const pbEl = id => document.getElementById(id);

  function playerErrText(e) {
    return e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e);
  }

  function fileOfHash(h) {
    return byHash(h);
  }

  /** Sounds under 10 s read in tenths of a second; whole seconds would show 0:00 throughout. */
  function fmtPos(t, d) {
    return d < 10 ? `${t.toFixed(1)}s` : fmtDur(t);
  }

  function playerDuration() {
    return Number.isFinite(A.duration) && A.duration > 0 ? A.duration : durOf(P.file);
  }

  function playFile(f, ratio, keepQueue) {
    if (!f || !isAud(f)) return;
    if (!keepQueue) {
      const q = VIEW.filter(x => isAud(x));
      P.queue = q.includes(f) ? q : [f];
    }
    P.file = f;
    P.fb = false;
    P.seekTo = ratio || 0;
    A.src = audOf(f);
    A.play().catch(() => {});
    pbEl('pb').classList.add('on');
    document.documentElement.style.setProperty('--bar', '90px');
    pbEl('pbcover').innerHTML = Media.artHTML(f[6], coverOf(f));
    pbEl('pbname').textContent = titleOf(f);
    pbEl('pbname').title = shown(f[1]);
    pbEl('pbdir').textContent = subOf(f);
    pbEl('pbwave').innerHTML = Media.waveHTML(peaksOf(f), f[6]);
    pbEl('pbcur').textContent = '0:00';
    pbEl('pbdur').textContent = durOf(f) ? fmtLen(durOf(f)) : '0:00';
    for (const w of document.querySelectorAll('.wv')) {
      w.classList.remove('act');
      w.style.removeProperty('--p');
    }
    markState();
  }

  function playAudio(i, ratio) {
    playFile(VIEW[i], ratio);
  }

  function toggleAudio(f) {
    if (f && P.file === f) {
      if (A.paused) A.play().catch(() => {});
      else A.pause();
    } else {
      playFile(f);
    }
  }

  function isPlaying(f) {
    return !!f && P.file === f && !A.paused;
  }

  function syncProgress() {
    const f = P.file;
    if (!f) return;
    const d = playerDuration();
    if (!d) return;
    const t = A.currentTime || 0;
    const p = `${(Math.min(t / d, 1) * 100).toFixed(2)}%`;
    for (const w of document.querySelectorAll('.wv')) {
      if (w.dataset.wh !== f[6]) continue;
      w.style.setProperty('--p', p);
      w.classList.add('act');
    }
    pbEl('pbcur').textContent = fmtPos(t, d);
    pbEl('pbdur').textContent = fmtPos(d, d);
    const qc = document.getElementById('qvcur');
    if (qc && qvIsOpen() && VIEW[QVI] === f) qc.textContent = fmtPos(t, d);
  }

  function syncInspBtn() {
    const b = document.getElementById('iplay');
    if (b) b.textContent = S.cur >= 0 && isPlaying(VIEW[S.cur]) ? T_PLAYER.inspPause : T_PLAYER.inspPlay;
  }

  function step(d) {
    const k = P.queue.indexOf(P.file);
    if (k < 0) return;
    let n = k + d;
    if (n < 0) n = P.loop ? P.queue.length - 1 : 0;
    if (n >= P.queue.length) {
      if (!P.loop) {
        A.pause();
        return;
      }
      n = 0;
    }
    const f = P.queue[n];
    playFile(f, 0, true);
    const i = VIEW.indexOf(f);
    if (i < 0) return;
    if (qvIsOpen() && VIEW[QVI] && isAud(VIEW[QVI])) {
      openQV(i);
      return;
    }
    selectAt(i);
    const el = itemEl(i);
    if (el) el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  function seekFromWave(w, x) {
    const f = fileOfHash(w.dataset.wh);
    if (!f) return;
    const r = w.getBoundingClientRect();
    const ratio = r.width > 0 ? Math.min(1, Math.max(0, (x - r.left) / r.width)) : 0;
    if (P.file !== f) {
      playFile(f, ratio);
      return;
    }
    if (Number.isFinite(A.duration) && A.duration > 0) A.currentTime = ratio * A.duration;
    else P.seekTo = ratio;
    if (A.paused) A.play().catch(() => {});
    syncProgress();
  }

  function closePlayer() {
    P.file = null;
    A.pause();
    A.removeAttribute('src');
    A.load();
    pbEl('pb').classList.remove('on');
    document.documentElement.style.setProperty('--bar', '0px');
    markState();
  }

  function progressFrame() {
    syncProgress();
    raf = A.paused ? 0 : requestAnimationFrame(progressFrame);
  }

  A.addEventListener('loadedmetadata', () => {
    if (P.seekTo && Number.isFinite(A.duration) && A.duration > 0) A.currentTime = P.seekTo * A.duration;
    P.seekTo = 0;
    syncProgress();
  });
  A.addEventListener('ended', () => step(1));
  A.addEventListener('play', () => {
    pbEl('pbplay').textContent = T_PLAYER.pause;
    markState();
    syncInspBtn();
    for (const v of document.querySelectorAll('video')) if (!v.muted && !v.paused) v.pause();
    cancelAnimationFrame(raf);
    raf = requestAnimationFrame(progressFrame);
  });
  A.addEventListener('pause', () => {
    pbEl('pbplay').textContent = T_PLAYER.play;
    markState();
    syncInspBtn();
    syncProgress();
  });
  // The engine cannot play it: one request for a playable copy, then go on with that.
  A.addEventListener('error', () => {
    const f = P.file;
    if (!f) return;
    if (P.fb) {
      pbEl('pbdir').textContent = T_PLAYER.unplayable;
      return;
    }
    P.fb = true;
    pbEl('pbdir').textContent = T_PLAYER.converting;
    Media.playableUrl(relOf(f)).then(url => {
      if (P.file !== f) return;
      A.src = url;
      A.play().catch(() => {});
      pbEl('pbdir').textContent = subOf(f);
    }, e => {
      if (P.file === f) pbEl('pbdir').textContent = T_PLAYER.convertFailed + playerErrText(e);
    });
  });

  // One sound at a time: an unmuted video starting anywhere pauses the player (hover videos are muted).
  document.addEventListener('play', e => {
    if (e.target instanceof HTMLVideoElement && !e.target.muted) A.pause();
  }, true);

  pbEl('pb').addEventListener('click', e => {
    const b = e.target.closest('button');
    if (!b) return;
    if (b.id === 'pbplay') {
      if (P.file) toggleAudio(P.file);
    } else if (b.id === 'pbprev') step(-1);
    else if (b.id === 'pbnext') step(1);
    else if (b.id === 'pbloop') {
      P.loop = !P.loop;
      b.classList.toggle('act', P.loop);
    } else if (b.id === 'pbclose') closePlayer();
  });
  pbEl('pbvol').addEventListener('input', e => {
    A.volume = Number(e.target.value) / 100;
  });

  // Seeking: press on any waveform of a file, drag with the button held (also outside it), release anywhere.
  document.addEventListener('pointerdown', e => {
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey) return;
    const w = e.target instanceof Element ? e.target.closest('.wv[data-wh]') : null;
    if (!w) return;
    scrub = w;
    seekFromWave(w, e.clientX);
  });
  document.addEventListener('pointermove', e => {
    if (!scrub) return;
    if (e.buttons & 1) seekFromWave(scrub, e.clientX);
    else scrub = null;
  });
  document.addEventListener('pointerup', () => {
    scrub = null;
  });

  // Hover-play: a muted, looping preview once the pointer has rested on a video card.
  function startHover(card) {
    const th = card.querySelector('.th');
    if (!card.isConnected || !th || th.querySelector('video')) return;
    const v = document.createElement('video');
    v.muted = true;
    v.loop = true;
    v.playsInline = true;
    v.addEventListener('playing', () => v.classList.add('on'), { once: true });
    v.src = card.dataset.clip;
    th.appendChild(v);
    v.play().catch(() => {});
  }

  function stopHover(card) {
    const v = card.querySelector('.th > video');
    if (!v) return;
    v.pause();
    v.removeAttribute('src');
    v.load();
    v.remove();
  }

  pbEl('body').addEventListener('mouseover', e => {
    const card = e.target instanceof Element ? e.target.closest('.it[data-clip]') : null;
    if (!card) return;
    clearTimeout(hoverTimer);
    hoverTimer = setTimeout(() => startHover(card), HOVER_WAIT_MS);
  });
  pbEl('body').addEventListener('mouseout', e => {
    const card = e.target instanceof Element ? e.target.closest('.it[data-clip]') : null;
    if (!card || (e.relatedTarget instanceof Node && card.contains(e.relatedTarget))) return;
    clearTimeout(hoverTimer);
    stopHover(card);
  });

  // ==== audio player (end) ====

  // ==== inspector, overview and marks ====

  const FLAGS = [
    { id: 1, name: '精选', color: '#ff5f56' },
    { id: 2, name: '备选', color: '#ffb02e' },
    { id: 3, name: '已用过', color: '#3ecf8e' },
    { id: 4, name: '待处理', color: '#4aa3ff' },
    { id: 5, name: '存档', color: '#b98bff' },
  ];
  const MARKKEY = 'tarnwick.marks.v1:' + RAWROOT;
  const EXPORT_NAME = '素材标注.json';
  const RAW_NOTE = '预览取自 ARW 内嵌的 1616×1080 JPEG，不是解出来的 RAW。原片只读。';
  const NO_MEDIA_NOTE = '还没读到时长和波形：装好 ffmpeg 后点「重新扫描」即可补齐。';
  const LIC_ON = Array.isArray(stats.risks) && stats.risks.length > 1;
  const RISKMAP = {};
  for (const r of stats.risks || []) RISKMAP[r.code] = r;
  const licOf = f => (f[10] >= 0 ? lics[f[10]] : undefined);
  const riskOf = f => (licOf(f) && licOf(f).risk) || 'unknown';
  const licNameOf = f => (licOf(f) && licOf(f).name) || T.noTag;

  /** Hash → {r, f}; MARK_OK turns false once the storage fails, and nothing is written after that. */
  let MARKS = {};
  let MARK_OK = true;

  function loadMarks() {
    try {
      const text = localStorage.getItem(MARKKEY);
      if (text == null) return;
      const v = JSON.parse(text);
      if (!v || typeof v !== 'object' || Array.isArray(v)) throw new Error('marks are not an object');
      MARKS = v;
    } catch (e) {
      MARK_OK = false;
      MARKS = {};
    }
  }

  function saveMarks() {
    if (!MARK_OK) return;
    try { localStorage.setItem(MARKKEY, JSON.stringify(MARKS)); } catch (e) { MARK_OK = false; }
  }

  const markOf = f => MARKS[f[6]];
  const rateOf = f => (markOf(f) && Number(markOf(f).r)) || 0;
  const flagOf = f => (markOf(f) && Number(markOf(f).f)) || 0;

  /** Sets key r or f of one file's entry to n, or to 0 when it already is n; an empty entry goes. */
  function toggleMark(f, key, n) {
    const h = f[6];
    const entry = MARKS[h] || {};
    entry[key] = (Number(entry[key]) || 0) === n ? 0 : n;
    if (!Number(entry.r) && !Number(entry.f)) delete MARKS[h];
    else MARKS[h] = entry;
    MARKS_V += 1;
    saveMarks();
  }
  const setRate = (f, n) => toggleMark(f, 'r', n);
  const setFlag = (f, n) => toggleMark(f, 'f', n);

  /** Marks the selected files, or the current one when nothing is selected. */
  function applyMark(fn) {
    const targets = S.sel.size ? selFiles() : VIEW[S.cur] ? [VIEW[S.cur]] : [];
    for (const f of targets) fn(f);
    refreshMarksInPlace();
    renderInsp();
    buildMarkFilter();
  }

  function starsHTML(r) {
    let html = '<span class="stars">';
    for (let n = 1; n <= 5; n++) html += '<i data-star="' + n + '"' + (n <= r ? ' class="on"' : '') + '>★</i>';
    return html + '</span>';
  }

  function refreshMarksInPlace() {
    for (const el of $('body').querySelectorAll('[data-i]')) {
      const f = VIEW[Number(el.dataset.i)];
      if (!f) continue;
      const r = rateOf(f);
      for (const s of el.querySelectorAll('i[data-star]')) s.classList.toggle('on', Number(s.dataset.star) <= r);
      const corner = el.querySelector('.flag');
      if (corner) corner.style.borderTopColor = flagColor(f);
    }
  }

  function setMarkCond(key, n) {
    S[key] = n;
    S.view = 'browse';
    clearCur();
    buildMarkFilter();
    render();
  }

  function buildMarkFilter() {
    const rates = [0, 0, 0, 0, 0, 0];
    const flags = [0, 0, 0, 0, 0, 0];
    // Without a single mark every file reads 0 and 0: nothing to count.
    const marked = Object.keys(MARKS).length;
    for (const f of marked ? files : []) {
      const r = rateOf(f);
      for (let n = 1; n <= r && n <= 5; n++) rates[n] += 1;
      const fl = flagOf(f);
      if (fl >= 1 && fl <= 5) flags[fl] += 1;
    }
    let html = '<div class="tp dim" style="--c:var(--amber)"><span class="sw"></span><span class="nm">已标注</span><span class="cnt">' +
      fmtNum(marked) + '</span></div>';
    for (let n = 1; n <= 5; n++) {
      if (rates[n]) html += sideRow('data-minrate="' + n + '"', 'var(--amber)', '<span class="st">' + '★'.repeat(n) + '<i>' +
        '★'.repeat(5 - n) + '</i></span>', rates[n], S.minRate === n);
    }
    for (const fl of FLAGS) {
      if (flags[fl.id]) html += sideRow('data-flag="' + fl.id + '"', fl.color, fl.name, flags[fl.id], S.flag === fl.id);
    }
    if (!marked) {
      html += '<div class="mhint">还没有标注。选中素材后按 <b>1–5</b> 打分、<b>6–9</b> 打色标、<b>0</b> 清除，' +
        ' 也可以直接点卡片下方的星星。' + (MARK_OK ? '' : '<span class="warn">当前浏览器不允许本地存储，标注只在本次会话有效</span>') + '</div>';
    } else {
      html += '<button class="btn" id="expmark" type="button">导出标注 JSON</button>';
    }
    $('markfilter').innerHTML = html;
  }

  /** The export: one {path, rate, flag} per entry in entry order; a vanished file keeps its hash. */
  function marksJSON() {
    return JSON.stringify(Object.keys(MARKS).map(h => {
      const f = byHash(h);
      const e = MARKS[h] || {};
      const fl = FLAGS[(Number(e.f) || 0) - 1];
      return { path: f ? relOf(f) : h, rate: Number(e.r) || 0, flag: fl ? fl.name : '' };
    }), null, 2);
  }

  function exportMarks() {
    const url = URL.createObjectURL(new Blob([marksJSON()], { type: 'application/json' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = EXPORT_NAME;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  // ---- inspector ----

  /** The file the inspector was drawn for: its buttons act on it. */
  let INSPF = null;

  function stageHTML(f) {
    if (isVid(f)) {
      return '<video controls preload="metadata" playsinline' + (f[5] ? ' poster="' + esc(thumbOf(f)) + '"' : '') +
        ' src="' + esc(clipOf(f)) + '"></video>';
    }
    if (isAud(f)) return Media.audioThumbHTML(f[6], coverOf(f), peaksOf(f));
    return f[5] ? thumbImg(f, '') : noPicture(f, 'noi');
  }

  const CHANNELS = ch => (ch === 1 ? '单声道' : ch === 2 ? '立体声' : ch + ' 声道');

  /** Facts of one file, label and value; only present, non-zero values (size, date, format, folder always). */
  function factsOf(f) {
    const t = tagsOf(f) || [];
    const m = Array.isArray(f[7]) ? f[7] : [];
    const [title, artist, album, sr, ch, br] = t;
    const dur = durOf(f);
    const rows = [
      ['标题', title], ['艺术家', artist], ['大小', fmtSize(f[2])], ['修改时间', fmtDate(f[3])], ['格式', extOf(f)],
      ['专辑', album], ['时长', dur ? fmtLen(dur) : ''], ['分辨率', m[1] && m[2] ? m[1] + '×' + m[2] : ''], ['编码', m[3]],
      ['采样率', Number(sr) ? Number(sr) / 1000 + ' kHz' : ''], ['声道', Number(ch) ? CHANNELS(Number(ch)) : ''],
      ['码率', Number(br) ? Math.round(Number(br) / 1000) + ' kbps' : ''], ['所在目录', shown(dirOf(f)) || '/'],
    ];
    return rows.filter(([, v]) => v != null && v !== '' && v !== 0);
  }

  function fileInspHTML(f) {
    const c = catOf(f);
    const playable = isAud(f) || isVid(f);
    const fl = flagOf(f);
    let html = '<div class="stage">' + stageHTML(f) + '</div><div class="iname">' + nameHTML(f[1]) + '</div>' +
      '<div class="chips"><span class="chip" style="background:' + esc(c.color) + '">' + esc(c.name) + '</span>' +
      '<span class="chip ghost">' + esc(extOf(f)) + '</span>' + (playable ? '<span class="chip ghost">可播放</span>' : '') + '</div>' +
      '<div class="licrow">' + starsHTML(rateOf(f)) + '<div class="flags">' + FLAGS.map(x => '<button type="button" data-setflag="' +
        x.id + '" title="' + x.name + '" style="background:' + x.color + '"' + (fl === x.id ? ' class="on"' : '') + '></button>').join('') +
      '</div></div><div class="ibtns">';
    if (isAud(f)) html += '<button class="btn" id="iplay" type="button">' + (isPlaying(f) ? '❚❚ 暂停' : '▶ 播放') + '</button>';
    html += '<button class="btn" id="igo" type="button">↳ 跳到所在文件夹</button></div>';
    if (c.code === 'raw') html += '<div class="note">' + RAW_NOTE + '</div>';
    else if (playable && !Array.isArray(f[7])) html += '<div class="note">' + NO_MEDIA_NOTE + '</div>';
    html += '<div class="kv">' + factsOf(f).map(([k, v]) => '<span class="k">' + k + '</span><span class="v">' + esc(v) + '</span>').join('') +
      '</div><div class="lbl">完整路径</div><div class="cmd" id="ipath">' + nameHTML(fullOf(f)) + '</div>' +
      '<div class="ibtns"><button class="btn pr" type="button" data-ia="open">打开原文件</button>' +
      '<button class="btn" type="button" data-ia="reveal">在文件夹中显示</button>' +
      '<button class="btn" type="button" data-cp="ipath">复制路径</button></div>';
    return html;
  }

  function multiHTML(list) {
    const n = list.length;
    return '<div class="multi"><div class="n">' + fmtNum(n) + '</div><div class="t">已选中 ' + fmtNum(n) + ' 个文件</div>' +
      '<div class="z">' + fmtSize(sumSize(list)) + '</div></div><div class="lbl">全部路径（每行一个）</div>' +
      '<div class="cmd" id="ipath">' + esc(list.map(f => shown(fullOf(f))).join('\n')) + '</div>' +
      '<div class="ibtns"><button class="btn" type="button" data-cp="ipath">复制 ' + fmtNum(n) + ' 条路径</button></div>';
  }

  function renderInsp() {
    if (!$('app').classList.contains('is-insp')) return;
    const box = $('inspbody');
    const sel = selFiles();
    const f = VIEW[S.cur];
    INSPF = null;
    if (sel.length > 1) {
      box.innerHTML = multiHTML(sel);
    } else if (!f) {
      box.innerHTML = '<div class="inone"><div class="g">◧</div>选中一个素材查看详情</div>';
    } else {
      INSPF = f;
      box.innerHTML = fileInspHTML(f);
      const v = box.querySelector('video');
      if (v) Media.guardVideo(v, relOf(f), () => __openFile(fullOf(f)));
    }
    syncProgress();
  }

  function copyFrom(btn) {
    const src = $(btn.dataset.cp);
    if (!src) return;
    const ta = document.createElement('textarea');
    ta.value = src.textContent;
    document.body.appendChild(ta);
    ta.select();
    try { document.execCommand('copy'); } catch (e) { /* refused: the button still says copied */ }
    ta.remove();
    if (btn.classList.contains('ok')) return;
    const text = btn.textContent;
    btn.textContent = '已复制 ✓';
    btn.classList.add('ok');
    setTimeout(() => { btn.textContent = text; btn.classList.remove('ok'); }, COPIED_MS);
  }

  function onInspClick(e) {
    const t = e.target;
    const f = INSPF;
    let el;
    if (t.closest('#inspclose')) {
      $('app').classList.remove('is-insp');
      $('toginsp').classList.remove('on');
    } else if ((el = t.closest('[data-cp]'))) {
      copyFrom(el);
    } else if (!f) {
      return;
    } else if ((el = t.closest('[data-star]'))) {
      markInInsp(() => setRate(f, Number(el.dataset.star)));
    } else if ((el = t.closest('[data-setflag]'))) {
      markInInsp(() => setFlag(f, Number(el.dataset.setflag)));
    } else if (t.closest('#iplay')) {
      toggleAudio(f);
    } else if (t.closest('#igo')) {
      goPath(dirOf(f));
    } else if ((el = t.closest('[data-ia]'))) {
      if (el.dataset.ia === 'open') __openFile(fullOf(f)); else __revealFile(fullOf(f));
    }
  }

  function markInInsp(fn) {
    fn();
    refreshMarksInPlace();
    renderInsp();
    buildMarkFilter();
  }

  // ---- overview ----

  function kpiHTML(label, value, small, color) {
    return '<div class="kpi" style="--accent:var(' + color + ')"><div class="v">' + value + '</div><div class="l">' + label +
      '</div><div class="s">' + small + '</div></div>';
  }

  const card = (title, hint, inner, wide) => '<div class="ovc' + (wide ? ' wide' : '') + '"><h3>' + title + '<small>' + hint +
    '</small></h3>' + inner + '</div>';
  const r2 = v => Math.round(v * 100) / 100;

  /** Ring of category counts: clockwise from the top, one arc per category, a full ring for one. */
  function ringSVG(parts, total) {
    const C = 96;
    const R = 74;
    const at = a => r2(C + R * Math.sin(a)) + ' ' + r2(C - R * Math.cos(a));
    let a0 = 0;
    let arcs = '';
    for (const p of parts) {
      const title = '<title>' + esc(p.name) + ' ' + fmtNum(p.n) + '</title>';
      const attrs = ' fill="none" stroke="' + esc(p.color) + '" stroke-width="26" opacity="0.9"';
      if (p.n >= total) {
        arcs += '<circle cx="96" cy="96" r="74"' + attrs + '>' + title + '</circle>';
        break;
      }
      const a1 = a0 + (p.n / total) * 2 * Math.PI;
      arcs += '<path d="M' + at(a0) + ' A74 74 0 ' + (a1 - a0 > Math.PI ? 1 : 0) + ' 1 ' + at(a1) + '"' + attrs + '>' + title + '</path>';
      a0 = a1;
    }
    return '<svg viewBox="0 0 192 192">' + arcs +
      '<text x="96" y="91" text-anchor="middle" fill="#e6e9ef" style="font:600 23px var(--mono)">' + fmtNum(total) + '</text>' +
      '<text x="96" y="110" text-anchor="middle" fill="#6f7887" style="font-size:10.5px">个文件</text></svg>';
  }

  const barHTML = (attrs, name, pct, color, value) => '<div class="br"' + attrs + '><span class="bn">' + esc(name) +
    '</span><div class="bt"><div class="bf" style="width:' + pct.toFixed(1) + '%' + (color ? ';background:' + esc(color) : '') +
    '"></div></div><span class="bv">' + value + '</span></div>';

  function yearsSVG(years) {
    const k = years.length;
    const M = Math.max(1, ...years.map(y => y[1]));
    const slot = (520 - 2 * 22) / Math.max(1, k);
    const mono = ' text-anchor="middle" style="font:9.5px var(--mono)"';
    let html = '';
    years.forEach(([year, n], j) => {
      const h = (n / M) * 94;
      const x = 22 + j * slot;
      const mid = r2(x + slot / 2);
      html += '<rect x="' + r2(x + 0.17 * slot) + '" y="' + r2(114 - h) + '" width="' + r2(0.66 * slot) + '" height="' + r2(h) +
        '" rx="3" fill="#4aa3ff" opacity="0.82"><title>' + year + ' 年 · ' + fmtNum(n) + ' 个</title></rect>' +
        '<text x="' + mid + '" y="129" fill="#6f7887"' + mono + '>' + year + '</text>' +
        '<text x="' + mid + '" y="' + r2(114 - h - 4) + '" fill="#9aa3b2"' + mono + '>' + (n > 999 ? (n / 1000).toFixed(1) + 'k' : n) + '</text>';
    });
    return '<svg class="yrs" viewBox="0 0 520 136">' + html + '</svg>';
  }

  function renderOverview() {
    const total = Number(stats.total) || 0;
    const cstats = (stats.cats || []).map((c, i) => ({ code: c.code, name: c.name, color: c.color, n: c.n || 0, size: c.size || 0, i }));
    $('stat').innerHTML = '<b>' + fmtNum(total) + '</b> 个文件 · ' + fmtSize(stats.size);
    const folders = dirs.filter(d => d !== '').length;
    const kpis = kpiHTML('素材文件总数', fmtNum(total), '已跳过隐藏文件与系统目录', '--blue') +
      kpiHTML('占用容量', fmtSize(stats.size), '已关联目录的合计体积', '--amber') +
      kpiHTML('可直接预览', fmtNum(stats.thumbs), (total ? Math.round(stats.thumbs / total * 100) : 0) + '% 已生成缩略图', '--green') +
      kpiHTML('音视频', fmtNum(stats.playable), '点 ▶ 直接在这里播放', '--purple') +
      kpiHTML('文件夹', fmtNum(folders), '含各级子目录', '--cyan');
    const parts = cstats.filter(c => c.n);
    const legend = parts.map(c => '<div data-jump="' + esc(c.code) + '"><span class="dot" style="background:' + esc(c.color) +
      '"></span><span class="nm">' + esc(c.name) + '</span><span class="n">' + fmtNum(c.n) + '</span><span class="pc">' +
      (c.n / total * 100).toFixed(1) + '%</span></div>').join('');
    const bySize = cstats.filter(c => c.size).sort((a, b) => b.size - a.size);
    const maxSize = bySize.length ? bySize[0].size : 1;
    const tops = [...ROOTNODE.kids.values()].sort(byTotal);
    const maxTop = tops.length ? tops[0].total : 1;
    const exts = (stats.exts || []).map(([ext, n]) => '<span class="chip">.' + esc(ext) + ' <b>' + fmtNum(n) + '</b></span>').join('');
    $('body').innerHTML = '<div class="ov"><div class="kpis">' + kpis + '</div><div class="ovs">' +
      // The ring and its legend need more than one column's width.
      card('类型构成', '按文件数 · 点图例直接筛选', '<div class="ring">' + (total ? ringSVG(parts, total) : '') +
        '<div class="legend">' + legend + '</div></div>', true) +
      card('容量占用', '谁真正吃掉了硬盘空间', '<div class="bars">' +
        bySize.map(c => barHTML('', c.name, c.size / maxSize * 100, c.color, fmtSize(c.size))).join('') + '</div>') +
      card('顶层文件夹', '点任意一条直接跳进去', '<div class="bars">' + tops.map(n => barHTML(' data-lib="' + esc(n.path) +
        '" title="' + nameHTML(n.name) + esc(' · ' + fmtSize(n.size)) + '"', shown(n.name), n.total / maxTop * 100, '', fmtNum(n.total))).join('') + '</div>') +
      card('年份分布', '按文件修改时间', yearsSVG(stats.years || []) + '<h3 style="margin-top:14px">扩展名 TOP<small>出现最多的 18 种</small></h3>' +
        '<div class="exts">' + exts + '</div>', true) +
      '</div></div>';
  }

  function jumpToType(code) {
    S.types = new Set([code]);
    S.view = 'browse';
    S.path = '';
    clearCur();
    buildTree();
    buildTypes();
    render();
  }

  // ---- rights (hidden with a single risk class) ----

  function buildRisks() {
    $('risks').innerHTML = (stats.risks || []).filter(r => r.n).map(r =>
      sideRow('data-risk="' + esc(r.code) + '"', esc(r.color), esc(r.name), r.n, S.risks.has(r.code))).join('');
  }

  // ==== start ====

  loadMarks();
  NOW = indexPayload().now;
  countSmarts();
  $('brandsub').textContent = shown(RAWROOT.replace(/\/$/, ''));
  $('brandsub').title = shown(RAWROOT);
  $('diskfl').style.width = '100%';
  $('diskused').textContent = fmtSize(stats.size);
  $('disktotal').textContent = fmtNum(stats.total) + T.files;
  bindControls();

  OPEN.add('');
  buildTree();
  buildTypes();
  buildSmarts();
  buildRisks();
  buildMarkFilter();
  $('app').classList.add('is-insp');
  $('toginsp').classList.add('on');
  render();
  renderInsp();
  // The names' search keys once the first grid is painted: the first search then finds them ready.
  requestAnimationFrame(() => setTimeout(warmNames, 0));
  if (!LIC_ON) for (const el of document.querySelectorAll('[data-sec="risk"]')) el.hidden = true;

  // The page frame ignores the answer; the page tests reach the browser's pure pieces through it.
  return {
    S, filtered, render, goPath, selectAt, setRate, setFlag, rateOf, flagOf, marksJSON, toggleGroup, nodeAt,
    kept: () => Object.keys(ORDERS),
    view: () => VIEW, groups: () => GROUPS, marks: () => MARKS, markOk: () => MARK_OK,
    fmt: { esc, fmtSize, fmtNum, fmtDate, fmtDur, fmtLen },
    player: { P, audio: () => A, playFile, playAudio, toggleAudio, isPlaying, step, fmtPos, openQV, closeQV, qvIsOpen },
  };
}
