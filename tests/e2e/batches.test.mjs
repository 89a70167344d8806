// End-to-end tests of a render's first batch in the real application: a library of 200 files, more
// than one batch of 120. What the main area cannot show goes in after the first frame; the tests check
// that the document then holds the whole batch exactly as one step gives it, and that selecting all,
// the keyboard and the sentinel see the whole batch also when they act before the rest is in.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {launchWithLibrary, waitFor, writeLibrary} from './harness.mjs';
import path from 'node:path';

const COUNT = 200;
// The page's wait after the last keystroke before it searches.
const SEARCH_MS = 170;
const NAMES = Array.from({length: COUNT}, (_, i) => `f${String(i + 1).padStart(3, '0')}.dat`);
// Sizes grow with the name, so that "s-" reverses the name order: two orders whose batches differ.
const makeLibrary = (home) => writeLibrary(path.join(home, 'many'), Object.fromEntries(NAMES.map((n, i) => [n, 'x'.repeat(i + 1)])));

const BROWSING = `return document.readyState === 'complete' && !!document.querySelector('#tree .tn') &&
  document.getElementById('scanbar').hidden && document.querySelectorAll('#body [data-i]').length > 0;`;

/** The rendered entries (position and name), the sentinel, the selection and the status line. */
const STATE = `const names = [...document.querySelectorAll('#body [data-i]')].map((e) =>
    [Number(e.dataset.i), (e.querySelector('.nm2, .tnm2') || e).textContent]);
  const sent = document.getElementById('sent');
  return {names, sent: sent ? sent.textContent : null, sel: document.querySelectorAll('#body [data-i].sel').length,
    cur: [...document.querySelectorAll('#body [data-i].cur')].map((e) => Number(e.dataset.i)),
    status: document.getElementById('status').textContent.split('空格')[0]};`;

/** Runs `act` in the page, then answers the state at once and again after two frames. */
const ACT_THEN_SETTLE = (act) => `const state = () => { ${STATE} };
  ${act}
  const early = state();
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  await frame();
  await frame();
  return {early, late: state()};`;

const SORT = (value) => `{ const sort = document.getElementById('sort'); sort.value = '${value}'; sort.dispatchEvent(new Event('change')); }`;
const KEYDOWN = (key, ctrl = false) => `document.dispatchEvent(new KeyboardEvent('keydown', {key: '${key}', ctrlKey: ${ctrl}, bubbles: true}));`;

describe('a first batch larger than the screen', () => {
  let app;
  let session;

  before(async () => {
    app = await launchWithLibrary(makeLibrary, BROWSING);
    session = app.session;
    await session.execute("document.querySelector('#scopeseg [data-s=\"flat\"]').click(); return true;");
  });

  after(async () => {
    if (app) await app.stop();
  });

  const expected = (names) => names.slice(0, 120).map((n, i) => [i, n]);

  test('grid and list: the whole batch of 120 in order, then the sentinel, whatever went in first', async () => {
    for (const mode of ['grid', 'list']) {
      await session.execute(`document.querySelector('#viewseg [data-v="${mode}"]').click(); return true;`);
      for (const [sort, names] of [['n+', NAMES], ['s-', [...NAMES].reverse()], ['n+', NAMES]]) {
        const {early, late} = await session.execute(ACT_THEN_SETTLE(SORT(sort)));
        assert.ok(early.names.length > 0 && early.names.length <= 120, `${mode} ${sort}: ${early.names.length} at once`);
        assert.deepEqual(early.names, expected(names).slice(0, early.names.length), `${mode} ${sort}: the first ones in order`);
        assert.deepEqual(late.names, expected(names), `${mode} ${sort}: the whole batch`);
        assert.equal(late.sent, '已显示 120 / 200，继续下滑加载…');
      }
    }
    await session.execute("document.querySelector('#viewseg [data-v=\"grid\"]').click(); return true;");
  });

  test('select-all and the arrow keys before the rest of the batch is in act on the whole batch', async () => {
    const all = await session.execute(ACT_THEN_SETTLE(SORT('s-') + KEYDOWN('a', true)));
    assert.equal(all.late.sel, 120);
    // The 120 largest: 81 to 200 bytes, 16,860 in all.
    assert.equal(all.late.status, '已选 120 项 · 16 KB');
    // The first press makes the first entry current, 119 more reach the batch's last one; its card is
    // there, and the next batch may follow once the sentinel comes near.
    const move = await session.execute(ACT_THEN_SETTLE(SORT('n+') + Array(120).fill(KEYDOWN('ArrowRight')).join('\n')));
    assert.deepEqual(move.early.cur, [119]);
    assert.equal(move.early.sel, 1);
    assert.deepEqual(move.late.cur, [119]);
    assert.equal(move.late.status, 'f120.dat');
    assert.deepEqual(move.late.names.slice(0, 120), expected(NAMES));
  });

  // A search, a folder or a smart folder shows its result from the top: what goes in before the first
  // frame is what the top of the area can show, however far down the list the user was.
  test('a search typed far down the list puts in at once only what the top of the area shows', async () => {
    for (const mode of ['grid', 'list']) {
      await session.execute(`document.querySelector('#viewseg [data-v="${mode}"]').click(); return true;`);
      // From the top, so that the sentinel is not already in reach and its next batch loaded.
      await session.execute("document.getElementById('scroll').scrollTop = 0; " + SORT('n+') + ' return true;');
      await waitFor(session, 'the sentinel', "const s = document.getElementById('sent'); return !!s && (s.scrollIntoView(), true);");
      const {early, late, top, onTop} = await session.execute(`const state = () => { ${STATE} };
        const q = document.getElementById('q');
        const typed = (text) => new Promise((resolve) => {
          q.value = text;
          q.dispatchEvent(new Event('input'));
          // Timers of equal delay run in the order they were set: this one runs right after the page's.
          setTimeout(() => resolve(state()), ${SEARCH_MS});
        });
        const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
        const early = await typed('f');
        await frame();
        await frame();
        const sc = document.getElementById('scroll');
        const bottom = sc.getBoundingClientRect().bottom;
        const onTop = [...document.querySelectorAll('#body [data-i]')].filter((e) => e.getBoundingClientRect().top < bottom).length;
        const late = state();
        q.value = '';
        q.dispatchEvent(new Event('input'));
        await new Promise((resolve) => setTimeout(resolve, 400));
        return {early, late, top: sc.scrollTop, onTop};`);
      assert.equal(top, 0, `${mode}: the result shows from the top`);
      assert.deepEqual(late.names, expected(NAMES), `${mode}: the whole batch`);
      // The count made from lower bounds may take a row or two more than the area shows, never the batch.
      assert.ok(early.names.length >= onTop && early.names.length <= onTop + 16,
        `${mode}: ${early.names.length} at once, ${onTop} on screen`);
    }
    await session.execute("document.querySelector('#viewseg [data-v=\"grid\"]').click(); return true;");
  });

  test('scrolling to the sentinel brings the next batch as before', async () => {
    await session.execute("document.getElementById('scroll').scrollTop = 0; " + SORT('s-') + SORT('n+') + ' return true;');
    await waitFor(session, 'the sentinel', "const s = document.getElementById('sent'); return !!s && (s.scrollIntoView(), true);");
    const names = await waitFor(session, 'the second batch', `const all = [...document.querySelectorAll('#body [data-i] .nm2')].map((e) => e.textContent);
      return all.length === 200 && !document.getElementById('sent') && all;`);
    assert.deepEqual(names, NAMES);
  });
});
