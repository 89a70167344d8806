// End-to-end tests of files that the grid and the quick view show in ways of their own, in the real
// application at 1360×900 and at 900×600: a name that ends in a dot, an SVG file that is no picture, a
// long extension, a 2 MiB text without a line feed, a long line of highlighted code, and a web page's
// two tabs.
// Screenshots go to test-output/odd-*.png.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {launchWithLibrary, press, shot, waitFor} from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const KEY = {esc: '\uE00C', space: '\uE00D', right: '\uE014'};
const SIZES = [[1360, 900], [900, 600]];
const TEXT_MAX = 2 * 1024 * 1024;
/** The most characters the code view puts into one block: the engine lays out a block at a time. */
const PIECE = 4096;

// 2 MiB and a little more of base64, with no line feed and no place to break a line: the quick view
// shows the first 2 MiB, wrapped.
const LONG_TEXT = 'VGFybndpY2sgbG9uZyBsaW5lIG9mIGJhc2U2NA'.repeat(Math.ceil((TEXT_MAX + 4096) / 38));
// Code short enough to be highlighted, on one line of about 300 000 characters.
const LONG_CODE = 'var s = "tarnwick"; if (s) { n = 42; } '.repeat(7700);
const PAGE = '<!doctype html><meta charset="utf-8"><title>t</title><p>网页</p>';

/** Files by name, newest first: the grid's default order is the order of this list. */
const FILES = [
  ['notes.', 'a name that ends in a dot\n'],
  ['bad.svg', 'this is not a picture'],
  ['good.svg', '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="#4aa3ff"/></svg>'],
  ['long.txt', LONG_TEXT],
  ['long.js', LONG_CODE],
  ['page.html', PAGE],
  ['setup.sublime-workspace', '{}'],
];

function makeLibrary(root) {
  const dir = path.join(root, 'lib');
  fs.mkdirSync(dir);
  const now = Date.now() / 1000;
  FILES.forEach(([name, text], k) => {
    fs.writeFileSync(path.join(dir, name), text);
    fs.utimesSync(path.join(dir, name), now - 60 * (k + 1), now - 60 * (k + 1));
  });
  return dir;
}

const BROWSING = `return document.readyState === 'complete' && document.getElementById('scanbar').hidden &&
  document.querySelectorAll('#body .it[data-i]').length === ${FILES.length};`;

/**
 * What `script` answers once the images that `images` selects have loaded or given way: an image that
 * could not be shown still counts as pending, since its fallback comes in a later task. After 5 s the
 * answer is taken as it stands.
 */
async function settled(session, script, images) {
  await waitFor(session, 'the pictures', `return [...document.querySelectorAll(arguments[0])].every((i) => i.complete && i.naturalWidth > 0);`,
    5000, images).catch(() => {});
  return session.execute(script);
}

/**
 * Each extension placeholder that the selector `arguments[0]` finds, with whether it keeps within the
 * box `arguments[1]` around it (its text fits, or is cut with an ellipsis at the placeholder's edges),
 * and whether its text is cut.
 */
const PLACEHOLDERS = `return [...document.querySelectorAll(arguments[0])].map((el) => {
  const box = el.closest(arguments[1]).getBoundingClientRect();
  const own = el.getBoundingClientRect();
  const range = document.createRange();
  range.selectNodeContents(el);
  const text = range.getBoundingClientRect();
  const style = getComputedStyle(el);
  const ellipsis = style.overflowX === 'hidden' && style.textOverflow === 'ellipsis' && style.whiteSpace === 'nowrap';
  const inside = (r) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
  return {text: el.textContent, inside: inside(own) && (inside(text) || ellipsis), cut: text.width > own.width + 0.5};
});`;
/** PLACEHOLDERS once the long extension's is among them: a render adds what lies below the screen a frame later. */
const WITH_LONG = `const all = (function () {${PLACEHOLDERS}}).apply(null, arguments);
  return all.some((p) => p.text === 'SUBLIME-WORKSPACE') && all;`;

/** Opens the quick view on the card of a file, as a person does: a click, then Space. */
async function openQV(session, name) {
  await session.execute(`const card = [...document.querySelectorAll('#body .it[data-i]')]
    .find((e) => e.querySelector('.nm2').textContent === arguments[0]); card.click(); return true;`, name);
  await press(session, KEY.space);
  await waitFor(session, `the quick view on ${name}`, `return document.getElementById('qv').classList.contains('on') &&
    document.getElementById('qvname').textContent === arguments[0];`, 10000, name);
}

/** The code view once its first screen is painted: its blocks, its whole text and what shows at its top. */
const CODE_VIEW = `const src = document.querySelector('#qvstage .vcode .src');
  if (!src) return false;
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
    const blocks = [...src.children];
    const box = document.querySelector('#qvstage .vcode').getBoundingClientRect();
    const top = document.elementFromPoint(box.left + box.width / 2, box.top + 30);
    resolve({text: src.textContent, blocks: blocks.length, longest: Math.max(0, ...blocks.map((b) => b.textContent.length)),
      skipped: blocks.map((b) => getComputedStyle(b).contentVisibility), shown: !!top && src.contains(top),
      wrap: document.querySelector('#qvstage .vcode').classList.contains('wrap'),
      note: (document.querySelector('#qvstage .vnote') || {}).textContent || ''});
  })));`;

describe('odd files in the grid and the quick view', () => {
  let app;
  let session;

  before(async () => {
    app = await launchWithLibrary(makeLibrary, BROWSING);
    session = app.session;
    // All six files lie in the root: the flat scope shows them as cards, newest first.
    await session.execute("document.querySelector('#scopeseg [data-s=\"flat\"]').click(); return true;");
  });

  after(async () => {
    if (app) await app.stop();
  });

  for (const [width, height] of SIZES) {
    const size = `${width}x${height}`;

    test(`${size}: a name ending in a dot has no extension; an SVG that is no picture gets the card without one`, async () => {
      await session.setWindowRect({width, height});
      await sleep(300);
      const cards = await settled(session, `const cards = {};
        for (const c of document.querySelectorAll('#body .it[data-i]')) {
          const img = c.querySelector('.th > img');
          cards[c.querySelector('.nm2').textContent] = {tag: c.querySelector('.tag').textContent,
            noi: (c.querySelector('.th > .noi') || {}).textContent || null, img: img ? img.naturalWidth > 0 : null};
        }
        return cards;`, '.th > img');
      assert.deepEqual(cards['notes.'], {tag: '—', noi: '—', img: null});
      assert.deepEqual(cards['bad.svg'], {tag: 'SVG', noi: 'SVG', img: null});
      assert.deepEqual(cards['good.svg'], {tag: 'SVG', noi: null, img: true});
      await shot(session, `odd-cards-${size}.png`);

      // The list's picture and the inspector's stage fall back in the same way.
      await session.execute("document.querySelector('#viewseg [data-v=\"list\"]').click(); return true;");
      try {
        const rows = await settled(session, `const rows = {};
          for (const r of document.querySelectorAll('#body tr[data-i]')) {
            rows[r.querySelector('.tnm2').textContent] = [(r.querySelector('.rno') || {}).textContent || null, !!r.querySelector('img.rth')];
          }
          return rows;`, 'img.rth');
        assert.deepEqual([rows['notes.'], rows['bad.svg'], rows['good.svg']], [['—', false], ['SVG', false], [null, true]]);
        await session.execute(`[...document.querySelectorAll('#body tr[data-i]')].find((r) => r.querySelector('.tnm2').textContent === 'bad.svg').click();
          return true;`);
        const stage = await settled(session, `const s = document.querySelector('#inspbody .stage');
          return {noi: (s.querySelector('.noi') || {}).textContent || null, img: !!s.querySelector('img')};`, '#inspbody .stage img');
        assert.deepEqual(stage, {noi: 'SVG', img: false});
        await shot(session, `odd-list-${size}.png`);
      } finally {
        await session.execute("document.querySelector('#viewseg [data-v=\"grid\"]').click(); return true;");
      }
    });

    test(`${size}: a long extension keeps within its box on the card, in the quick view, the list and the inspector`, async () => {
      const long = {text: 'SUBLIME-WORKSPACE', inside: true};
      const ofLong = (all) => all.filter((p) => p.text === long.text).map(({text, inside}) => ({text, inside}));
      const cards = await waitFor(session, 'the cards', WITH_LONG, 10000, '#body .it[data-i] .noi', '.th');
      assert.deepEqual(ofLong(cards), [long]);
      assert.ok(cards.every((p) => p.inside), JSON.stringify(cards));
      await openQV(session, 'setup.sublime-workspace');
      try {
        assert.deepEqual(ofLong(await session.execute(PLACEHOLDERS, '#qvstage > .noi', '#qvstage')), [long]);
      } finally {
        await press(session, KEY.esc);
      }
      await session.execute("document.querySelector('#viewseg [data-v=\"list\"]').click(); return true;");
      try {
        const rows = await waitFor(session, 'the rows', WITH_LONG, 10000, '#body tr[data-i] .rno', 'td');
        assert.deepEqual(ofLong(rows), [long]);
        assert.ok(rows.every((p) => p.inside), JSON.stringify(rows));
        assert.ok(rows.find((p) => p.text === long.text).cut, 'cut in the 44-pixel picture');
        await session.execute(`[...document.querySelectorAll('#body tr[data-i]')].find((r) =>
          r.querySelector('.tnm2').textContent === 'setup.sublime-workspace').click(); return true;`);
        assert.deepEqual(ofLong(await session.execute(PLACEHOLDERS, '#inspbody .stage > .noi', '.stage')), [long]);
        await shot(session, `odd-long-extension-${size}.png`);
      } finally {
        await session.execute("document.querySelector('#viewseg [data-v=\"grid\"]').click(); return true;");
      }
    });

    test(`${size}: a 2 MiB line of text shows at once, in blocks, and the window answers the keys`, {timeout: 300000}, async () => {
      await openQV(session, 'long.txt');
      try {
        const view = await waitFor(session, 'the text', CODE_VIEW, 60000);
        assert.equal(view.text, LONG_TEXT.slice(0, view.text.length));
        assert.equal(view.text.length, TEXT_MAX);
        assert.ok(view.blocks > 1 && view.longest <= PIECE, `${view.blocks} blocks, the longest ${view.longest}`);
        assert.ok(view.skipped.every((v) => v === 'auto'), 'blocks out of view are skipped by the engine');
        assert.deepEqual([view.shown, view.wrap, view.note], [true, true, '文件较大，只显示开头 2 MB']);
        await shot(session, `odd-long-text-${size}.png`);
        // The end of the text comes into view when scrolled to.
        const end = await waitFor(session, 'the end of the text', `const box = document.querySelector('#qvstage .vcode');
          box.scrollTop = box.scrollHeight;
          return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
            const last = document.querySelector('#qvstage .vcode .src').lastElementChild;
            const r = last.getBoundingClientRect(); const b = box.getBoundingClientRect();
            resolve(box.scrollTop + box.clientHeight >= box.scrollHeight - 1 && r.bottom > b.top && r.top < b.bottom);
          })));`, 20000);
        assert.equal(end, true);
        await press(session, KEY.right);
        await waitFor(session, 'the next file', "return document.getElementById('qvname').textContent === 'long.js';", 20000);
      } finally {
        await press(session, KEY.esc);
      }
    });

    test(`${size}: a long line of highlighted code: blocks cut inside it, the line number beside it`, {timeout: 300000}, async () => {
      await openQV(session, 'long.js');
      try {
        const view = await waitFor(session, 'the code', CODE_VIEW, 60000);
        assert.equal(view.text, LONG_CODE);
        assert.ok(view.blocks > 1 && view.longest <= PIECE, `${view.blocks} blocks, the longest ${view.longest}`);
        assert.deepEqual([view.shown, view.wrap], [true, false]);
        // Characters in each kind of mark: the same however the blocks cut the marks.
        const marks = await session.execute(`const src = document.querySelector('#qvstage .vcode .src');
          const chars = (cls) => [...src.querySelectorAll('i.' + cls)].reduce((n, e) => n + e.textContent.length, 0);
          return [chars('hk'), chars('hs'), chars('hn')];`);
        assert.deepEqual(marks, [7700 * 5, 7700 * 10, 7700 * 2], 'var and if, "tarnwick" and 42, also where a block cuts the line');
        // Scrolled down to a middle block: each block of numbers stands beside its block of code.
        const rows = await waitFor(session, 'a middle block', `const box = document.querySelector('#qvstage .vcode');
          const src = box.querySelector('.src').children;
          const ln = box.querySelector('.ln').children;
          const k = Math.floor(src.length / 2);
          src[k].scrollIntoView({block: 'start'});
          return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
            resolve({blocks: [src.length, ln.length], tops: [Math.round(src[k].getBoundingClientRect().top), Math.round(ln[k].getBoundingClientRect().top)],
              first: ln[0].textContent, other: ln[k].textContent});
          })));`, 20000);
        assert.equal(rows.blocks[0], rows.blocks[1]);
        assert.equal(rows.tops[0], rows.tops[1]);
        assert.deepEqual([rows.first, rows.other.trim()], ['1', ''], 'one number for the one line');
        // Scrolled sideways, the source passes beneath the numbers, which stay in view.
        const beside = await session.execute(`const box = document.querySelector('#qvstage .vcode');
          box.scrollTop = 0;
          box.scrollLeft = 400;
          return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
            const r = box.querySelector('.ln').firstElementChild.getBoundingClientRect();
            const at = document.elementFromPoint(r.left + r.width / 2, r.top + 10);
            const ln = box.querySelector('.ln').getBoundingClientRect();
            resolve({left: Math.round(ln.left - box.getBoundingClientRect().left), onNumbers: !!at && box.querySelector('.ln').contains(at)});
          })));`);
        assert.deepEqual(beside, {left: 1, onNumbers: true});
        await shot(session, `odd-long-code-sideways-${size}.png`);
        await session.execute("document.querySelector('#qvstage .vcode').scrollLeft = 0; return true;");
        await shot(session, `odd-long-code-${size}.png`);
      } finally {
        await press(session, KEY.esc);
      }
    });

    test(`${size}: a web page's tabs are marked data-v, the page first`, async () => {
      await openQV(session, 'page.html');
      try {
        const tabs = await session.execute(`return [...document.querySelectorAll('#qvstage .vtabs button')].map((b) =>
          [b.dataset.v, b.textContent, b.classList.contains('on')]);`);
        assert.deepEqual(tabs, [['page', '网页', true], ['src', '源码', false]]);
        await shot(session, `odd-page-${size}.png`);
        await session.execute("document.querySelector('#qvstage .vtabs [data-v=\"src\"]').click(); return true;");
        const source = await waitFor(session, 'the source tab', `const s = document.querySelector('#qvstage .vbody .vcode .src');
          return s && [s.textContent, [...document.querySelectorAll('#qvstage .vtabs button.on')].map((b) => b.dataset.v)];`, 10000);
        assert.deepEqual(source, [PAGE, ['src']]);
        await shot(session, `odd-page-source-${size}.png`);
      } finally {
        await press(session, KEY.esc);
      }
    });
  }
});
