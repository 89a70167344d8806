// Builds the browser (media.js, viewer.js, groups.js, browser.js) from a payload in a Node vm context, over a
// lenient fake document: elements keep their markup as text, nothing is laid out, queries for
// rendered elements find none. Enough for the browser's own logic to run and be inspected.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const UI = path.join(__dirname, '..', '..', 'ui');

class El {
  constructor(id, tag = 'div') {
    this.id = id;
    this.tagName = tag.toUpperCase();
    this.hidden = false;
    this.textContent = '';
    this.innerHTML = '';
    this.className = '';
    this.title = '';
    this.value = '';
    this.dataset = {};
    this.listeners = {};
    this.scrollTop = 0;
    this.isConnected = true;
    const props = {};
    this.style = { setProperty: (k, v) => { props[k] = v; }, getPropertyValue: k => props[k] || '', removeProperty: k => { delete props[k]; } };
    const classes = new Set();
    this.classList = {
      add: c => classes.add(c),
      remove: c => classes.delete(c),
      contains: c => classes.has(c),
      toggle: (c, on) => {
        const want = on === undefined ? !classes.has(c) : !!on;
        if (want) classes.add(c); else classes.delete(c);
        return want;
      },
    };
    // Audio element members, for the player's one audio element.
    this.paused = true;
    this.volume = 1;
    this.currentTime = 0;
    this.duration = NaN;
  }
  addEventListener(type, fn) { (this.listeners[type] = this.listeners[type] || []).push(fn); }
  removeEventListener() {}
  insertAdjacentHTML(where, html) { this.innerHTML += html; }
  querySelector(sel) { return sel === 'tbody' ? this : null; }
  querySelectorAll() { return []; }
  closest() { return null; }
  getBoundingClientRect() { return { top: 0, left: 0, width: 0, height: 0 }; }
  appendChild() {}
  remove() {}
  play() { return Promise.resolve(); }
  pause() {}
  load() {}
  removeAttribute() {}
  focus() {}
  blur() {}
  scrollIntoView() {}
}

/** A storage over a Map; `refuse` makes every call throw, as a locked-down web view would. */
function makeStorage(entries = {}, refuse = false) {
  const map = new Map(Object.entries(entries));
  const guard = fn => (...a) => { if (refuse) throw new Error('SecurityError'); return fn(...a); };
  return {
    map,
    getItem: guard(k => (map.has(k) ? map.get(k) : null)),
    setItem: guard((k, v) => { map.set(k, String(v)); }),
    removeItem: guard(k => { map.delete(k); }),
  };
}

/** Builds the browser from `payload`; answers the browser's handle, the elements and the storage. */
function loadBrowser(payload, { storage = makeStorage(), keepTimers = false } = {}) {
  const timers = [];
  const els = new Map();
  const el = id => { if (!els.has(id)) els.set(id, new El(id)); return els.get(id); };
  const document = {
    getElementById: el,
    querySelector: sel => el('sel:' + sel),
    querySelectorAll: () => [],
    createElement: tag => new El('', tag),
    addEventListener() {},
    documentElement: new El('html'),
    body: new El('docbody'),
    execCommand() { return true; },
  };
  const context = {
    document,
    localStorage: storage,
    Audio: function Audio() { return new El('audio', 'audio'); },
    IntersectionObserver: function IntersectionObserver() { return { observe() {}, unobserve() {}, disconnect() {} }; },
    // Timers and frames are kept only when asked for (runTimers), else dropped.
    requestAnimationFrame: fn => (keepTimers && timers.push(fn), 0),
    cancelAnimationFrame() {},
    setTimeout: fn => (keepTimers && timers.push(fn), 0),
    clearTimeout() {},
    console,
    __assetUrl: p => 'asset:' + p,
    __fileUrl: p => 'file:' + p,
    __treeUrl: p => 'tree:' + p,
    __openFile() {},
    __revealFile() {},
    // The quick view's requests of the back end never answer here.
    __readHead: () => new Promise(() => {}),
    __viewImage: () => new Promise(() => {}),
    __viewDoc: () => new Promise(() => {}),
    TextDecoder,
    TextEncoder,
  };
  context.window = context;
  vm.createContext(context);
  for (const file of ['media.js', 'viewer.js', 'groups.js', 'browser.js']) {
    vm.runInContext(fs.readFileSync(path.join(UI, file), 'utf8'), context, { filename: file });
  }
  const B = vm.runInContext('initBrowser', context)(payload);
  /** Runs the kept timers and frames, and those they set, until none is left; answers how many ran. */
  const runTimers = () => {
    let ran = 0;
    while (timers.length) { timers.shift()(); ran += 1; }
    return ran;
  };
  return { B, el, storage, runTimers, FolderGroups: context.FolderGroups, Viewer: vm.runInContext('Viewer', context) };
}

const CATS = ['photo', 'raw', 'video', 'audio', 'design', 'font', 'doc', 'code', 'archive', 'other']
  .map((code, i) => ({ code, name: ['照片', 'RAW', '视频', '音频', '设计', '字体', '文档', '代码', '压缩包', '其他'][i], color: '#' + String(i).repeat(6) }));

/**
 * A payload from short file rows: [dir, name, size, mtime, cat, thumb?, media?, tags?]. Hashes are
 * h0, h1, …; dirs in order of first appearance; stats as the back end counts them.
 */
function payloadOf(rows, { root = '/lib', years = [], exts = [] } = {}) {
  const dirs = [];
  const files = rows.map(([dir, name, size, mtime, cat, thumb = 0, media = 0, tags = 0], i) => {
    if (!dirs.includes(dir)) dirs.push(dir);
    return [dirs.indexOf(dir), name, size, mtime, cat, thumb, 'h' + String(i).padStart(15, '0'), media,
      cat === 3 ? 1 : 0, cat === 2 ? 1 : 0, -1, tags, ''];
  });
  const catStats = CATS.map((c, i) => ({ ...c, n: 0, size: 0 }));
  for (const f of files) { catStats[f[4]].n += 1; catStats[f[4]].size += f[2]; }
  const stats = {
    cats: catStats, exts, libName: 'lib', libs: [], licList: [], online: true,
    playable: files.filter(f => f[4] === 2 || f[4] === 3).length,
    risks: [{ code: 'unknown', color: '#4a5364', desc: '', n: files.length, name: '未标注', size: 0 }],
    root, scan: 0, size: files.reduce((n, f) => n + f[2], 0), thumbs: files.filter(f => f[5] > 0).length,
    total: files.length, years,
  };
  return { dirs, files, stats, cats: CATS, lics: [] };
}

module.exports = { loadBrowser, payloadOf, makeStorage };
