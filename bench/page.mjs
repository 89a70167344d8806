// The page at scale, in the real application under Xvfb: an index of N generated files
// (bench_page_index) browsed as an offline library, so that no scan runs. Timed in the page:
// - the payload's way to the first painted grid (the call of load_payload, its answer received and
//   parsed, initBrowser, the first frame after it), over several reloads;
// - a search keystroke after the debounce (also one typed with the list scrolled down), in the flat
//   and the group scope, a type filter, every sort order and grid <-> list, each up to the end of the
//   frame that follows it;
// beside the bare JS pass in the same page and run: every row's folder and name lower-cased and
// substring-tested (a word that every row holds, "/"), and the rows sorted by time.
// Figures are medians of the runs; a sort order's first use is shown apart, since the page may keep
// an order once it has one. Frame ends: a task queued from the frame's callback, which runs after the
// frame's layout and paint. The page may put in the part of a batch below the fold after the first
// frame; "whole batch" is the end of the frame after that one, when all of it is laid out and painted.
// Usage: node bench/page.mjs [N ...] [--runs R]   (default 100000; needs build/tarnwick and
// build/bench/bench_page_index; Xvfb and WebKitWebDriver as for the end-to-end tests)
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {REPO, launchApp, waitFor} from '../tests/e2e/harness.mjs';

const args = process.argv.slice(2);
const runsAt = args.indexOf('--runs');
const RUNS = runsAt >= 0 ? Number(args[runsAt + 1]) : 5;
const SIZES = args.filter((a, i) => runsAt < 0 || (i !== runsAt && i !== runsAt + 1)).map(Number);
if (!SIZES.length) SIZES.push(100000);
const PAGE_INDEX = process.env.TARNWICK_PAGE_INDEX || path.join(REPO, 'build', 'bench', 'bench_page_index');

const SEARCH_MS = 170;
const SORTS = ['n+', 'n-', 's-', 's+', 't+', 'r-', 't-'];
const WORDS = ['img', '海边'];

const MARKS = `const m = (n) => { const e = performance.getEntriesByName('tarnwick:' + n)[0]; return e && e.startTime; };
  const painted = m('grid-painted');
  if (painted === undefined) return null;
  const answer = performance.getEntriesByType('resource').find((e) => e.name.includes('/__cmd/load_payload'));
  return {asked: m('payload-asked'), received: answer ? answer.responseEnd : null, answered: m('payload-answered'),
    built: m('browser-built'), painted};`;

// The page-side helpers: each action is started and timed in the page, up to the end of the next frame;
// `sync` is the part before the frame (the page's own script).
const HELPERS = `
  const $ = (id) => document.getElementById(id);
  const frameEnd = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const painted = async (t0, sync) => {
    await frameEnd();
    const total = performance.now() - t0;
    await frameEnd();
    return {total, sync, whole: performance.now() - t0};
  };
  const timed = (act) => {
    const t0 = performance.now();
    act();
    return painted(t0, performance.now() - t0);
  };
  window.__bench = {
    click: (selector) => timed(() => document.querySelector(selector).click()),
    sort: (value) => timed(() => { $('sort').value = value; $('sort').dispatchEvent(new Event('change')); }),
    idle: () => timed(() => {}),
    // Timers of equal delay run in the order they were set: the first marks the moment the page's own
    // debounce timer (set by the input event) starts, the second runs once that one has rendered.
    key: (text) => new Promise((resolve) => {
      let t0 = 0;
      setTimeout(() => { t0 = performance.now(); }, ${SEARCH_MS});
      $('q').value = text;
      $('q').dispatchEvent(new Event('input'));
      setTimeout(() => resolve(painted(t0, performance.now() - t0)), ${SEARCH_MS});
    }),
    // The same, typed with the list scrolled to the end of what it shows.
    farKey: (text) => { $('scroll').scrollTop = $('scroll').scrollHeight; return window.__bench.key(text); },
    shown: () => document.querySelectorAll('#body [data-i]').length,
    // The rows come from a second load_payload, dropped again afterwards so that the page's own
    // timings do not pay for a second copy in its heap.
    async bare(runs) {
      const lib = await window.__SHELL__.core.invoke('last_library');
      const {dirs, files} = await window.__SHELL__.core.invoke('load_payload', {libId: lib.id});
      const times = [];
      for (let run = 0; run < runs; run++) {
        const t0 = performance.now();
        const out = [];
        for (const f of files) if (((dirs[f[0]] || '') + '/' + f[1]).toLowerCase().includes('/')) out.push(f);
        out.sort((a, b) => b[3] - a[3]);
        times.push(out.length && performance.now() - t0);
      }
      return times;
    },
  };
  return true;`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (v) => (v == null ? '—' : `${v.toFixed(0)} ms`);

async function settle(session) {
  await session.execute('return new Promise((resolve) => setTimeout(() => resolve(true), 1500));');
}

async function firstPaint(app, runs) {
  const rows = [];
  for (let run = 0; run < runs; run++) {
    await app.session.execute('location.reload(); return true;');
    await new Promise((resolve) => setTimeout(resolve, 300));
    rows.push(await waitFor(app.session, 'the first painted grid', `return document.readyState === 'complete' && (() => {${MARKS}})();`, 600000));
  }
  const pick = (fn) => median(rows.map(fn));
  return {
    total: pick((r) => r.painted - r.asked),
    received: rows[0].received == null ? null : pick((r) => r.received - r.asked),
    answered: pick((r) => r.answered - r.asked),
    built: pick((r) => r.built - r.answered),
    frame: pick((r) => r.painted - r.built),
  };
}

// One scope's steps, [label, script]; the whole list runs again for every run, so that each keystroke
// follows the one before it as it does when a person types.
function stepsOf(scope) {
  const steps = [];
  for (const word of WORDS) {
    for (let k = 1; k <= word.length; k++) steps.push([`${scope}: keystroke → "${word.slice(0, k)}"`, `key(${JSON.stringify(word.slice(0, k))})`]);
    steps.push([`${scope}: keystroke → "" (cleared)`, 'key("")']);
  }
  steps.push([`${scope}: keystroke far down the list → "i"`, 'farKey("i")'], [`${scope}: keystroke → "" (cleared)`, 'key("")']);
  steps.push([`${scope}: a frame without a change`, 'idle()']);
  const photo = '#types [data-type="photo"]';
  steps.push([`${scope}: type filter on (photo)`, `click('${photo}')`], [`${scope}: type filter off`, `click('${photo}')`]);
  for (const sort of SORTS) steps.push([`${scope}: sort ${sort}`, `sort('${sort}')`]);
  steps.push([`${scope}: grid → list`, `click('#viewseg [data-v="list"]')`], [`${scope}: list → grid`, `click('#viewseg [data-v="grid"]')`]);
  return steps;
}

async function timeOps(session, runs, report) {
  for (const scope of ['flat', 'group']) {
    await session.execute(`return window.__bench.click('#scopeseg [data-s="${scope}"]');`);
    const steps = stepsOf(scope);
    const values = steps.map(() => []);
    for (let run = 0; run < runs; run++) {
      for (const [k, [label, script]] of steps.entries()) {
        const v = await session.execute(`return window.__bench.${script};`);
        // An order's first use may build what later uses keep; it is shown on its own line.
        if (run === 0 && scope === 'flat' && label.includes(': sort ')) report(`${label} (first use)`, v);
        else values[k].push(v);
      }
    }
    const pick = (k, key) => median(values[k].map((v) => v[key]));
    for (const [k, [label]] of steps.entries()) if (values[k].length) report(label, {total: pick(k, 'total'), sync: pick(k, 'sync'), whole: pick(k, 'whole')});
  }
}

async function benchSize(n) {
  const app = await launchApp({
    readyTimeoutMs: 600000,
    ready: "return document.readyState === 'complete' && document.querySelectorAll('#body [data-i]').length > 0;",
    prepare: ({home, dataDir}) => {
      const library = path.join(home, 'library');
      execFileSync(PAGE_INDEX, [dataDir, library, String(n)], {stdio: ['ignore', 'ignore', 'inherit']});
      // Offline: the boot browses the stored index and starts no scan.
      fs.rmSync(library, {recursive: true});
    },
  });
  try {
    await app.session.call('POST', '/timeouts', {script: 3600000});
    const paint = await firstPaint(app, runs(n));
    await app.session.execute(HELPERS);
    await settle(app.session);
    const bare = median(await app.session.execute(`return window.__bench.bare(${RUNS});`));
    console.log(`\n${n} files (${RUNS} runs, medians)`);
    console.log(`bare JS pass (lower-case, substring test, sort)  ${ms(bare)}`);
    console.log(`payload → first grid painted                      ${ms(paint.total)}  (load_payload answered ${ms(paint.answered)}` +
      `${paint.received == null ? '' : `, of which received ${ms(paint.received)}`}; initBrowser ${ms(paint.built)}; first frame ${ms(paint.frame)})`);
    await timeOps(app.session, RUNS, (label, v) => console.log(`${label.padEnd(48)} ${ms(v.total).padStart(8)}  ${(v.total / bare).toFixed(2)} × bare  ` +
      `(script ${ms(v.sync)}; whole batch ${ms(v.whole)})`));
  } finally {
    await app.stop();
  }
}

// Reloads at a million files take long on both sides; fewer of them still give a median.
const runs = (n) => (n >= 500000 ? Math.min(RUNS, 3) : RUNS);

for (const n of SIZES) await benchSize(n);
