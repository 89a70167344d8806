// Loads a page script into a Node vm context with just enough of a document, storage, timers and a
// shell (faked at its one boundary, the command call) for the script's own logic to run.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const UI = path.join(__dirname, '..', '..', 'ui');

class FakeElement {
  constructor(id) {
    this.id = id;
    this.hidden = false;
    this.disabled = false;
    this.textContent = '';
    this.innerHTML = '';
    this.style = {};
    this.dataset = {};
    this.listeners = {};
    const classes = new Set();
    this.classList = {
      add: c => classes.add(c),
      remove: c => classes.delete(c),
      contains: c => classes.has(c),
    };
  }
  addEventListener(type, fn) {
    (this.listeners[type] = this.listeners[type] || []).push(fn);
  }
}

/** Ids the page frame looks up; every other lookup answers null, as a missing element would. */
const IDS = ['app', 'status', 'gate', 'gatepick', 'recent', 'recentlist', 'gateerr', 'scanbar', 'sbfill',
  'sbphase', 'sbnum', 'sbhide', 'btnpick', 'btnrescan'];

/**
 * A fresh page with desktop.js loaded (it boots at once). `answers` maps a command name to a value
 * or to a function of the arguments; a function may throw or return a rejected promise.
 */
function loadPage({ answers = {}, session = {}, extra = {} } = {}) {
  const els = Object.fromEntries(IDS.map(id => [id, new FakeElement(id)]));
  for (const id of ['gate', 'recent', 'gateerr', 'scanbar']) els[id].hidden = true;
  const sidehead = new FakeElement('');
  const calls = [];
  const listeners = {};
  const timers = [];
  const errors = [];
  const store = new Map(Object.entries(session));
  let reloads = 0;

  const shell = {
    core: {
      invoke(cmd, args) {
        calls.push({ cmd, args });
        if (!(cmd in answers)) return Promise.reject('no answer for ' + cmd);
        const a = answers[cmd];
        try {
          return Promise.resolve(typeof a === 'function' ? a(args) : a);
        } catch (e) {
          return Promise.reject(e);
        }
      },
      convertFileSrc: p => 'http://asset.test/' + encodeURIComponent(p),
    },
    event: {
      listen(name, handler) {
        listeners[name] = handler;
        return Promise.resolve(() => {});
      },
    },
    dialog: { open: () => Promise.resolve(null) },
  };

  const context = {
    __SHELL__: shell,
    document: {
      getElementById: id => els[id] || null,
      querySelector: sel => (sel === '.sidehead' ? sidehead : null),
    },
    sessionStorage: {
      getItem: k => (store.has(k) ? store.get(k) : null),
      setItem: (k, v) => store.set(k, String(v)),
      removeItem: k => store.delete(k),
    },
    location: { reload: () => { reloads += 1; } },
    TextDecoder,
    TextEncoder,
    console: { error: (...a) => errors.push(a.join(' ')), log() {} },
    setTimeout: (fn, ms) => timers.push({ fn, ms }),
    clearTimeout: () => {},
    ...extra,
  };
  context.window = context;
  vm.createContext(context);
  // viewer.js as the page loads it before: the frame shows names through Viewer.nameText.
  for (const file of ['viewer.js', 'desktop.js']) {
    vm.runInContext(fs.readFileSync(path.join(UI, file), 'utf8'), context, { filename: file });
  }

  return {
    Desktop: context.Desktop,
    window: context,
    els,
    calls,
    store,
    errors,
    timers,
    get reloads() { return reloads; },
    /** Sends one scan-progress event to the page. */
    emit: payload => listeners['scan-progress']({ event: 'scan-progress', payload }),
    /** Runs the timers due so far (in order), as the page's clock would. */
    runTimers() { for (const t of timers.splice(0)) t.fn(); },
    cmds: () => calls.map(c => c.cmd),
    sidehead,
    /** Clicks a button marked data-act inside a region (through the region's delegated handler). */
    clickAct(region, act) {
      const button = { dataset: { act }, disabled: false };
      for (const fn of region.listeners.click || []) fn({ target: { closest: () => button } });
    },
  };
}

/** Lets every pending promise of the page settle. */
async function settle() {
  for (let i = 0; i < 20; i++) await new Promise(r => setImmediate(r));
}

module.exports = { loadPage, settle };
