// End-to-end tests of the window at its start size (1360×900) and at its minimum (900×600), both with
// the inspector open as at start: the search box and Escape, the sidebar's end above the status line,
// the second toolbar, the list's columns, the root group's label and the quick view's stars.
// Screenshots go to test-output/window-*.png.
import assert from 'node:assert/strict';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {launchWithLibrary, press, shot, waitFor, writeLibrary} from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const KEY = {esc: '\uE00C', space: '\uE00D', ctrl: '\uE009', backspace: '\uE003'};
const SIZES = [[1360, 900], [900, 600]];

const JPG = (color) => ['-f', 'lavfi', '-i', `color=${color}:s=320x240`, '-frames:v', '1'];
/** Files of six categories in nested folders, so that the sidebar's lists run past a short window. */
const LIBRARY = {
  'cover.jpg': JPG('orange'),
  'photos/sea.jpg': JPG('navy'),
  'photos/2024/forest.png': JPG('green'),
  'design/logo.svg': '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="#4aa3ff"/></svg>',
  'docs/readme.md': '# readme\n',
  'code/main.js': 'const a = 1;\n',
  'fonts/sans.ttf': 'not really a font',
  'archive/old.zip': 'PK',
};


const BROWSING = `return document.readyState === 'complete' && document.getElementById('scanbar').hidden &&
  document.querySelectorAll('#body [data-i]').length === ${Object.keys(LIBRARY).length};`;

/**
 * Whether a person can click the element: brought into view the way a click brings it (every scrolling
 * box around it scrolls as far as needed), the point at its centre belongs to it and to nothing above it.
 */
const REACHABLE = `const el = typeof arguments[0] === 'string' ? document.querySelector(arguments[0]) : arguments[0];
  el.scrollIntoView({block: 'nearest', inline: 'nearest'});
  const r = el.getBoundingClientRect();
  const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return r.width > 0 && !!at && (at === el || el.contains(at));`;

const element = async (session, css) => (await session.call('POST', '/element', {using: 'css selector', value: css}))[ELEMENT];
const names = (session) => session.execute("return [...document.querySelectorAll('#body [data-i]')].map((e) => (e.querySelector('.nm2, .tnm2') || e).textContent);");

describe('the window at its start size and at its minimum', () => {
  let app;
  let session;

  before(async () => {
    app = await launchWithLibrary((home) => writeLibrary(path.join(home, 'lib'), LIBRARY), BROWSING);
    session = app.session;
  });

  after(async () => {
    if (app) await app.stop();
  });

  for (const [width, height] of SIZES) {
    const size = `${width}x${height}`;

    test(`${size}: Escape in the search box keeps the text and the list that it found`, async () => {
      await session.setWindowRect({width, height});
      await sleep(300);
      assert.deepEqual(await session.execute('return [innerWidth, innerHeight];'), [width, height]);
      const q = await element(session, '#q');
      try {
        await session.call('POST', `/element/${q}/click`, {});
        await session.call('POST', `/element/${q}/value`, {text: 'readme'});
        await waitFor(session, 'the search result', "return document.querySelectorAll('#body [data-i]').length === 1;", 10000);
        await press(session, KEY.esc);
        await sleep(400); // longer than the search's 170 ms wait: a change of the box would have reached the list
        const after = await session.execute(`const q = document.getElementById('q');
          return {value: q.value, focused: document.activeElement === q, stat: document.getElementById('stat').textContent};`);
        assert.deepEqual([after.value, after.focused], ['readme', false]);
        assert.deepEqual(await names(session), ['readme.md']);
        assert.match(after.stat, /^1 个 · /);
        await shot(session, `window-search-${size}.png`);
        // The text goes the way a person removes it, and the list follows.
        await session.call('POST', `/element/${q}/click`, {});
        await session.call('POST', '/actions', {actions: [{type: 'key', id: 'kb', actions: [{type: 'keyDown', value: KEY.ctrl},
          {type: 'keyDown', value: 'a'}, {type: 'keyUp', value: 'a'}, {type: 'keyUp', value: KEY.ctrl}]}]});
        await press(session, KEY.backspace);
        await waitFor(session, 'the whole list again', BROWSING, 10000);
      } finally {
        await session.execute(`const q = document.getElementById('q');
          if (q.value !== '' || document.querySelectorAll('#body [data-i]').length === 1) { q.value = ''; q.dispatchEvent(new Event('input')); }
          q.blur(); return true;`);
        await waitFor(session, 'the whole list', BROWSING, 10000);
      }
    });

    test(`${size}: the sidebar's last entry is clear of the status line`, async () => {
      await session.execute("const s = document.querySelector('.sidescroll'); s.scrollTop = s.scrollHeight; return true;");
      await shot(session, `window-sidebar-end-${size}.png`);
      const end = await session.execute(`const s = document.querySelector('.sidescroll'); s.scrollTop = s.scrollHeight;
        const el = document.querySelector('.tp[data-view="overview"]'); const r = el.getBoundingClientRect();
        const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return {hit: !!at && el.contains(at), clear: r.bottom <= document.getElementById('status').getBoundingClientRect().top};`);
      assert.deepEqual(end, {hit: true, clear: true}, '概览与统计 lies wholly above the status line');
      await session.execute("document.querySelector('.sidescroll').scrollTop = 0; return true;");
    });

    test(`${size}: the second toolbar keeps its controls in one row, each of them within reach`, async () => {
      const rows = await session.execute(`const tops = new Set();
        for (const c of document.querySelector('.bar2 .tools').children) {
          if (c.offsetParent) tops.add(Math.round(c.getBoundingClientRect().top));
        }
        return tops.size;`);
      assert.equal(rows, 1);
      const controls = await session.execute(`return [...document.querySelectorAll('.bar2 .tools button, .bar2 .tools select, .bar2 .tools input')]
        .filter((c) => c.offsetParent);`);
      assert.ok(controls.length >= 9, `${controls.length} controls`);
      for (const c of controls) assert.equal(await session.execute(REACHABLE, c), true);
      const row = await session.execute("const t = document.querySelector('.bar2 .tools'); t.scrollLeft = 0; return t.scrollWidth > t.clientWidth;");
      if (row) {
        // Wider than the main area: a mouse's wheel over the row turns it sideways.
        await session.call('POST', '/actions', {actions: [{type: 'wheel', id: 'wheel', actions: [{type: 'scroll', x: 0, y: 0,
          origin: {[ELEMENT]: await element(session, '.bar2 .tools')}, deltaX: 0, deltaY: 120}]}]});
        await session.call('DELETE', '/actions');
        const left = await waitFor(session, 'the row turned', "return document.querySelector('.bar2 .tools').scrollLeft;", 5000).catch(() => 0);
        assert.ok(left > 0, `scrolled by ${left}`);
        await shot(session, `window-toolbar-turned-${size}.png`);
        await session.execute("document.querySelector('.bar2 .tools').scrollLeft = 0; return true;");
      }
    });

    test(`${size}: the grid, and the root group's label in full`, async () => {
      const layout = await session.execute(`const w = (s) => Math.round(document.querySelector(s).getBoundingClientRect().width);
        const label = document.querySelector('#body .gh .ghp.self');
        return {side: w('.side'), insp: w('#insp'), columns: getComputedStyle(document.getElementById('body')).gridTemplateColumns.split(' ').length,
          label: label.textContent, cut: label.scrollWidth > label.clientWidth};`);
      assert.deepEqual([layout.label, layout.cut], ['直接放在这一层的文件', false]);
      assert.ok(layout.columns >= 2, `${layout.columns} columns of cards`);
      // The start size keeps the columns as they are made: only smaller windows give them less room.
      if (width === 1360) assert.deepEqual([layout.side, layout.insp], [262, 340]);
      await shot(session, `window-grid-${size}.png`);
    });

    test(`${size}: the list's columns keep their widths and every one can be reached`, async () => {
      await session.execute("document.querySelector('#viewseg [data-v=\"list\"]').click(); return true;");
      try {
        const widths = await session.execute("return [...document.querySelectorAll('#body thead th')].map((e) => Math.round(e.getBoundingClientRect().width));");
        await shot(session, `window-list-${size}.png`);
        const fixed = widths.map((w, k) => (k === 1 || k === 2 ? null : w));
        assert.deepEqual(fixed, [54, null, null, 70, 76, 60, 64, 86, 42]);
        assert.ok(widths[1] > 60 && widths[2] > 20, `name and folder: ${widths[1]}, ${widths[2]}`);
        // A list wider than the main area scrolls sideways, by a scrollbar clear of the status line.
        const sideways = await session.execute(`const box = document.getElementById('scroll');
          return {wider: box.scrollWidth > box.clientWidth,
            clear: box.getBoundingClientRect().bottom <= document.getElementById('status').getBoundingClientRect().top};`);
        assert.equal(sideways.clear, true);
        if (width === 900) assert.equal(sideways.wider, true);
        assert.equal(await session.execute(REACHABLE, '#body thead th:last-child'), true);
        assert.equal(await session.execute(REACHABLE, '#body tbody tr[data-i] td:nth-child(8)'), true, 'a date cell');
        await shot(session, `window-list-end-${size}.png`);
      } finally {
        await session.execute("document.getElementById('scroll').scrollLeft = 0; document.querySelector('#viewseg [data-v=\"grid\"]').click(); return true;");
      }
    });

    test(`${size}: the quick view's stars are 20 px and follow the pointer`, async () => {
      await session.execute("document.querySelector('#body .it[data-i=\"0\"]').click(); return true;");
      await press(session, KEY.space);
      try {
        await waitFor(session, 'the quick view', "return document.getElementById('qv').classList.contains('on');", 10000);
        const star = await element(session, '#qvbar i[data-star="3"]');
        await session.call('POST', '/actions', {actions: [{type: 'pointer', id: 'mouse', parameters: {pointerType: 'mouse'},
          actions: [{type: 'pointerMove', origin: {[ELEMENT]: star}, x: 0, y: 0}]}]});
        await shot(session, `window-quickview-${size}.png`);
        const stars = await session.execute(`return [...document.querySelectorAll('#qvbar i[data-star]')].map((s) => {
          const cs = getComputedStyle(s); return [cs.fontSize, cs.color, Math.round(s.getBoundingClientRect().width) >= 18];
        });`);
        const dim = 'rgb(58, 66, 82)';
        const before = 'rgb(90, 100, 120)';
        assert.deepEqual(stars, [['20px', before, true], ['20px', before, true], ['20px', dim, true], ['20px', dim, true], ['20px', dim, true]]);
      } finally {
        await session.call('DELETE', '/actions');
        await press(session, KEY.esc);
      }
    });
  }
});
