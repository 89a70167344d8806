// End-to-end tests of the shell: the real executable in a real window under Xvfb, driven through
// WebKitWebDriver. They rely on no page content beyond the page loading with at least one script.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {CATCH_CHANNEL_TOKEN, OUTPUT_DIR, REPO, SCREEN, launchApp, windowIcon, windowNames} from './harness.mjs';

/** Makes a small file with ffmpeg: a 2 x 3 red PNG, or a 6 s sine tone as WAV. */
function ffmpeg(file, ...input) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...input, file]);
  return file;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * In the page: `send([[name, arguments text], ...])` sends each call on the channel as the page's core
 * script does, with the text as its JSON arguments; answers [status, text] pairs.
 */
const SEND_BODIES = `${CATCH_CHANNEL_TOKEN}
  const send = (calls) => catchChannelToken().then((token) => Promise.all(calls.map(([name, body]) =>
    fetch('/__cmd/' + encodeURIComponent(name), {method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-Tarnwick-Token': token, 'X-Tarnwick-Args': encodeURIComponent(body)}})
      .then(async (r) => [r.status, await r.text()]))));`;

/** GET through the loopback server with chosen headers (Host included), outside the web view. */
function rawGet(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const request = http.get(url, {headers}, (answer) => {
      const chunks = [];
      answer.on('data', (chunk) => chunks.push(chunk));
      answer.on('end', () => resolve({status: answer.statusCode, headers: answer.headers, body: Buffer.concat(chunks)}));
    });
    request.on('error', reject);
  });
}

/** Loads a URL into a new element of the page; answers the event that ended the wait. */
const LOAD_IN_PAGE = `
  const [tag, url, events] = arguments;
  const element = document.createElement(tag);
  element.muted = true;
  document.body.appendChild(element);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({event: 'timeout'}), 10000);
    for (const name of events) element.addEventListener(name, () => {
      clearTimeout(timer);
      resolve({event: name, width: element.naturalWidth || 0, duration: element.duration || 0});
    }, {once: true});
    element.src = url;
  });`;

describe('the shell', () => {
  let app;
  let session;
  let base;

  before(async () => {
    app = await launchApp();
    session = app.session;
    base = await session.execute("return window.__SHELL__.core.convertFileSrc('');");
  });

  after(async () => {
    if (app) await app.stop();
  });

  test('the window opens centred at 1360 x 900 with its icon and keeps at least 900 x 600; a screenshot is saved', async () => {
    const rect = await session.windowRect();
    assert.deepEqual([rect.width, rect.height], [1360, 900]);
    assert.ok(Math.abs(rect.x - (SCREEN.width - 1360) / 2) <= 1, `x ${rect.x}`);
    assert.ok(Math.abs(rect.y - (SCREEN.height - 900) / 2) <= 1, `y ${rect.y}`);
    assert.equal(await session.execute("return document.title;"), 'Tarnwick');
    assert.equal(await session.execute("return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
    await session.screenshot(path.join(OUTPUT_DIR, 'shell-window.png'));

    // The window's icon is the compiled-in 32 x 32 pixels, the ones icons/ holds.
    const rgba = fs.readFileSync(path.join(REPO, 'icons', '32x32.rgba'));
    const argb = Array.from({length: 1024}, (_, i) =>
      ((rgba[4 * i + 3] << 24) | (rgba[4 * i] << 16) | (rgba[4 * i + 1] << 8) | rgba[4 * i + 2]) >>> 0);
    assert.deepEqual(await windowIcon(app.display, 'Tarnwick'), [32, 32, ...argb]);

    await session.setWindowRect({width: 500, height: 400});
    await sleep(300);
    const shrunk = await session.windowRect();
    assert.deepEqual([shrunk.width, shrunk.height], [900, 600]);
    await session.setWindowRect({width: 1360, height: 900});
  });

  test('the policy header comes with the page; inline scripts are refused, the page\'s own scripts, inline styles and data images are allowed', async () => {
    const policy = await session.execute("return fetch(location.href).then((r) => r.headers.get('Content-Security-Policy'));");
    const origin = new URL(base).origin;
    assert.match(policy, /^default-src 'self'; img-src 'self' asset: /);
    assert.ok(policy.includes(`media-src 'self' asset: ${origin} blob:`), policy);
    assert.match(policy, /script-src 'self'( 'sha256-[A-Za-z0-9+/=]+'){3}$/);

    const outcome = await session.execute(`
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const inline = document.createElement('script');
      inline.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(inline);
      // The page's first own script that exists, loaded once more: allowed by the policy, so it loads.
      const sources = Array.from(document.querySelectorAll('script[src]'), (script) => script.src);
      const again = document.createElement('script');
      const loaded = new Promise((resolve) => {
        again.onload = () => resolve('load');
        again.onerror = () => resolve('error');
      });
      return Promise.all(sources.map((src) => fetch(src).then((r) => r.ok))).then((found) => {
        again.src = sources[found.indexOf(true)];
        document.body.appendChild(again);
        return loaded;
      }).then(async (event) => {
        await new Promise((resolve) => setTimeout(resolve, 100));
        return {event, inlineRan: window.__inlineRan === true, violations, shell: typeof window.__SHELL__.core.invoke};
      });`);
    assert.equal(outcome.violations.length, 1, JSON.stringify(outcome));
    assert.match(outcome.violations[0], /^script-src/);

    const allowed = await session.execute(`
      const styled = document.createElement('p');
      styled.setAttribute('style', 'color: rgb(1, 2, 3)');
      document.body.appendChild(styled);
      const image = document.createElement('img');
      const shown = new Promise((resolve) => {
        image.onload = () => resolve(image.naturalWidth);
        image.onerror = () => resolve('error');
      });
      image.src = 'data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==';
      return shown.then((width) => ({color: getComputedStyle(styled).color, width}));`);
    assert.deepEqual(allowed, {color: 'rgb(1, 2, 3)', width: 1});
    assert.deepEqual({...outcome, violations: []}, {event: 'load', inlineRan: false, violations: [], shell: 'function'});
  });

  test('commands answer JSON, errors and bytes; unknown names answer not-found', async () => {
    assert.deepEqual(await session.invoke('plugin:event|emit', {event: 'nobody-listens', payload: {a: 1}}), {ok: true, value: null});
    const listened = await session.invoke('plugin:event|listen', {event: 'x'});
    assert.equal(typeof listened.value, 'number');

    const bytes = await session.execute(`
      return window.__SHELL__.core.invoke('__shell_test_echo_bytes', new Uint8Array([0, 1, 2, 255, 128]))
        .then((b) => [Object.prototype.toString.call(b), Array.from(new Uint8Array(b))]);`);
    assert.deepEqual(bytes, ['[object ArrayBuffer]', [0, 1, 2, 255, 128]]);

    const unknown = await session.invoke('lod_payload', {libId: 'x'});
    assert.equal(unknown.ok, false);
    assert.ok(unknown.error.includes('lod_payload'), unknown.error);
    assert.ok(!unknown.error.includes('not allowed'), unknown.error);

    const facility = await session.invoke('plugin:nope|thing', {});
    assert.equal(facility.ok, false);
    assert.ok(facility.error.includes('nope'), facility.error);
    const builtin = await session.invoke('plugin:dialog|opne', {});
    assert.equal(builtin.ok, false);
    assert.ok(builtin.error.includes('plugin:dialog|opne') && !builtin.error.includes('not allowed'), builtin.error);

    const malformed = await session.execute(`${SEND_BODIES} return send([['list_libraries', '{bad']]);`);
    assert.equal(malformed[0][0], 400);
    assert.match(malformed[0][1], /list_libraries.*parse error/);
    assert.equal(await session.execute(`${CATCH_CHANNEL_TOKEN}
      return catchChannelToken().then((token) => fetch('/__cmd/x', {headers: {'X-Tarnwick-Token': token}})).then((r) => r.status);`), 405);
    assert.equal(await session.execute("return fetch('/nothing.js').then((r) => r.status);"), 404);
    assert.equal(await session.execute("return fetch('/INDEX.HTML').then((r) => r.status);"), 404);
  });

  test('a body that is no object has no members: missing arguments are named, commands without any answer', async () => {
    const bodies = ['[1, 2]', '"/tmp"', '42', 'null', 'true'];
    const answers = await session.execute(`${SEND_BODIES} return send(arguments[0]);`,
      bodies.flatMap((body) => [['open_library', body], ['list_libraries', body]]));
    bodies.forEach((body, i) => {
      assert.deepEqual(answers[2 * i], [400, 'invalid args `path` for command `open_library`: command open_library missing required key path'], body);
      assert.deepEqual(answers[2 * i + 1], [200, '[]'], body);
    });
  });

  test('a command name holding NUL is named, with the NUL escaped, in the not-found text', async () => {
    for (const name of ['list_libraries\u0000', 'lib\u0000x', 'plugin:event|emit\u0000']) {
      const answer = await session.invoke(name, {});
      assert.equal(answer.ok, false, name);
      assert.equal(answer.error, `command ${name.replace('\u0000', '\\0')} not found`);
    }
  });

  test('a body nested a hundred thousand levels is refused on every channel, and the shell goes on', async () => {
    const deep = '['.repeat(100000) + ']'.repeat(100000);
    const answers = await session.execute(`${SEND_BODIES} return send(arguments[0]);`, [
      ['plugin:event|emit', `{"event":"deep","payload":${deep}}`],
      ['list_libraries', `{"filler":${deep}}`],
      ['open_library', deep],
    ]);
    for (const [status, text] of answers) {
      assert.equal(status, 400, text.slice(0, 200));
      assert.match(text, /nested deeper than 512 levels/);
    }
    // A few hundred levels are fine, and the shell still answers.
    const nested = (n) => '['.repeat(n) + ']'.repeat(n);
    assert.deepEqual(await session.execute(`${SEND_BODIES} return send(arguments[0]);`,
      [['plugin:event|emit', `{"event":"deep","payload":${nested(300)}}`]]), [[200, 'null']]);
    assert.deepEqual(await session.invoke('list_libraries', {}), {ok: true, value: []});
  });

  test('the permission set refuses a built-in command before its facility is looked up', async () => {
    const forbidden = ['plugin:window|close', 'plugin:window|set_size', 'plugin:window|set_title', 'plugin:window|hide',
      'plugin:webview|create_webview_window', 'plugin:webview|print', 'plugin:webview|clear_all_browsing_data',
      'plugin:app|app_hide', 'plugin:app|set_app_theme', 'plugin:app|default_window_icon', 'plugin:nope|thing'];
    for (const name of forbidden) {
      const answer = await session.invoke(name, {});
      assert.equal(answer.ok, false, name);
      assert.ok(answer.error.startsWith(`${name} not allowed`), answer.error);
    }
    // Granted, but its facility is not part of this shell.
    for (const [name, facility] of [['plugin:window|inner_size', 'window'], ['plugin:app|version', 'app'], ['plugin:path|join', 'path']]) {
      const answer = await session.invoke(name, {});
      assert.equal(answer.ok, false, name);
      assert.ok(answer.error.includes(facility) && !answer.error.includes('not allowed'), answer.error);
    }
  });

  // An event name of the test's own: the page reacts to scan-progress (a done reloads it).
  test('events reach the page\'s listeners in order, and unlistening stops them', async () => {
    const received = await session.execute(`
      const seen = [];
      return window.__SHELL__.event.listen('shell-test-progress', (e) => seen.push([e.event, e.payload.done]))
        .then(async (unlisten) => {
          for (let i = 0; i < 20; i++)
            await window.__SHELL__.event.emit('shell-test-progress', {phase: 'thumbs', done: i, total: 20, detail: '缩略图'});
          await new Promise((resolve) => setTimeout(resolve, 200));
          await unlisten();
          await window.__SHELL__.event.emit('shell-test-progress', {phase: 'done', done: 99, total: 20, detail: ''});
          await new Promise((resolve) => setTimeout(resolve, 200));
          return seen;
        });`);
    assert.deepEqual(received, Array.from({length: 20}, (_, i) => ['shell-test-progress', i]));
  });

  test('events emitted on another thread arrive in order; that thread\'s answer arrives too', async () => {
    const outcome = await session.execute(`
      const seen = [];
      return window.__SHELL__.event.listen('thread-event', (e) => seen.push(e.payload.seq)).then(async () => {
        const answer = await window.__SHELL__.core.invoke('__shell_test_emit_from_thread', {event: 'thread-event', count: 500});
        for (let i = 0; i < 100 && seen.length < 500; i++) await new Promise((resolve) => setTimeout(resolve, 20));
        return {answer, seen};
      });`);
    assert.equal(outcome.answer, 500);
    assert.deepEqual(outcome.seen, Array.from({length: 500}, (_, i) => i));
  });

  test('a failing listener stops neither the others nor the later events of a batch', async () => {
    const outcome = await session.execute(`
      const seen = [];
      const shell = window.__SHELL__;
      return Promise.all([
        shell.event.listen('batch-event', (e) => { if (e.payload.seq % 7 === 3) throw new Error('listener fails'); }),
        shell.event.listen('batch-event', (e) => seen.push(e.payload.seq)),
      ]).then(async () => {
        await shell.core.invoke('__shell_test_emit_from_thread', {event: 'batch-event', count: 2500});
        for (let i = 0; i < 200 && seen.length < 2500; i++) await new Promise((resolve) => setTimeout(resolve, 20));
        return seen;
      });`);
    assert.deepEqual(outcome, Array.from({length: 2500}, (_, i) => i));
  });

  test('answers of any size reach their own callers whole, also when several are under way', async () => {
    const outcome = await session.execute(`
      const calls = [['大', 40000], ['small', 3], ['中', 9000], ['empty', 0]];
      return Promise.all(calls.map(([tag, count]) => window.__SHELL__.core.invoke('__shell_test_answer_list', {tag, count})));`);
    const expected = [['大', 40000], ['small', 3], ['中', 9000], ['empty', 0]].map(([tag, count]) =>
      Array.from({length: count}, (_, i) => `${tag}·${i}`));
    assert.equal(outcome.length, expected.length);
    outcome.forEach((list, i) => assert.deepEqual(list, expected[i]));
  });

  test('a large answer is only data to the page, whatever its texts hold', async () => {
    // Texts that would end a string or a script early, characters beyond the first plane and the
    // script's own line ends; and a key that an object literal would read as the prototype.
    const tags = ['"]);window.__leaked=1;//', '\\"\u2028\u2029😀</script>', '__proto__'];
    const outcome = await session.execute(`
      const ask = (tag, keyed) => window.__SHELL__.core.invoke('__shell_test_answer_list', {tag, count: 20000, keyed});
      return Promise.all(arguments[0].flatMap((tag) => [ask(tag, false), ask(tag, true)])).then((answers) => ({answers: answers.map((a) => Array.isArray(a) ? a : {keys: Object.getOwnPropertyNames(a), proto: Object.getPrototypeOf(a) === Object.prototype, list: Object.getOwnPropertyDescriptor(a, Object.getOwnPropertyNames(a)[0]).value}),
        leaked: window.__leaked === undefined ? null : window.__leaked}));`, tags);
    assert.equal(outcome.leaked, null);
    tags.forEach((tag, i) => {
      const list = Array.from({length: 20000}, (_, k) => `${tag}·${k}`);
      assert.deepEqual(outcome.answers[2 * i], list);
      assert.deepEqual(outcome.answers[2 * i + 1], {keys: [tag], proto: true, list});
    });
  });

  test('a large object answer comes in parts and whole; with a part lost it comes whole as its text', async () => {
    // Over a megabyte of literal: the list goes in parts. The page's shell object is wrapped to count
    // the parts and the texts that arrive, and to lose the first part when asked to.
    const outcome = await session.execute(`
      const real = window.__SHELL__;
      const seen = {parts: 0, texts: 0, lose: false};
      const core = Object.create(real.core, {
        __answerPart: {value: (part) => {
          if (seen.lose && seen.parts++ === 0) throw new Error('a part lost');
          if (!seen.lose) seen.parts++;
          return real.core.__answerPart(part);
        }},
        __answer: {value: (ticket, text) => { seen.texts++; return real.core.__answer(ticket, text); }},
      });
      window.__SHELL__ = {core, event: real.event};
      const ask = () => core.invoke('__shell_test_answer_list', {tag: 'part', count: 1000000, keyed: true});
      const check = (answer) => Object.keys(answer).join() === 'part' && answer.part.length === 1000000 &&
        answer.part.every((text, i) => text === 'part·' + i);
      return ask().then(async (whole) => {
        const first = {whole: check(whole), parts: seen.parts, texts: seen.texts};
        Object.assign(seen, {parts: 0, texts: 0, lose: true});
        const lost = await ask();
        return {first, lost: {whole: check(lost), parts: seen.parts, texts: seen.texts}};
      }).finally(() => { window.__SHELL__ = real; });`);
    assert.equal(outcome.first.whole, true);
    assert.ok(outcome.first.parts >= 2, `parts: ${outcome.first.parts}`);
    assert.equal(outcome.first.texts, 0);
    assert.deepEqual(outcome.lost, {whole: true, parts: outcome.first.parts, texts: 1});
  });

  test('parts of a member sent before a longer one came are dropped, and the longer one comes in parts', async () => {
    // "_part" is written first and is cut into parts as it is written; "part" after it is longer.
    const outcome = await session.execute(`
      const real = window.__SHELL__;
      const seen = {parts: 0, texts: 0};
      const core = Object.create(real.core, {
        __answerPart: {value: (part) => { seen.parts++; return real.core.__answerPart(part); }},
        __answer: {value: (ticket, text) => { seen.texts++; return real.core.__answer(ticket, text); }},
      });
      window.__SHELL__ = {core, event: real.event};
      const texts = (list, tag) => Array.isArray(list) && list.every((text, i) => text === tag + '·' + i);
      return core.invoke('__shell_test_answer_list', {tag: 'part', count: 400000, keyed: true, lead: 200000})
        .then((answer) => ({keys: Object.keys(answer).join(), lead: answer._part.length, long: answer.part.length,
          whole: texts(answer._part, '_part') && texts(answer.part, 'part'), ...seen}))
        .finally(() => { window.__SHELL__ = real; });`);
    assert.deepEqual({...outcome, parts: undefined}, {keys: '_part,part', lead: 200000, long: 400000, whole: true, parts: undefined, texts: 0});
    // At about a megabyte a part: the lead's three or more in vain, then the longer member's six or more.
    assert.ok(outcome.parts >= 9, `parts: ${outcome.parts}`);
  });

  test('the asset protocol serves the data folder under its secret and nothing else', async () => {
    const thumb = path.join(app.dataDir, 'thumbs', 'ab', 'a b#1%中.png');
    const outside = path.join(app.home, 'outside', 'secret.png');
    for (const file of [thumb, outside]) ffmpeg(file, '-f', 'lavfi', '-i', 'color=red:s=2x3', '-frames:v', '1');
    const PNG = fs.readFileSync(thumb);
    fs.symlinkSync(outside, path.join(app.dataDir, 'thumbs', 'link.png'));
    const url = (file) => session.execute('return window.__SHELL__.core.convertFileSrc(arguments[0]);', file);
    const treeUrl = base + '%2F' + thumb.split('/').filter(Boolean).map(encodeURIComponent).join('/');

    assert.deepEqual(await session.execute(LOAD_IN_PAGE, 'img', await url(thumb), ['load', 'error']), {event: 'load', width: 2, duration: 0});
    assert.equal((await session.execute(LOAD_IN_PAGE, 'img', treeUrl, ['load', 'error'])).event, 'load');
    assert.equal((await session.execute(LOAD_IN_PAGE, 'img', await url(outside), ['load', 'error'])).event, 'error');
    assert.equal((await session.execute(LOAD_IN_PAGE, 'img', await url(path.join(app.dataDir, 'thumbs', 'link.png')), ['load', 'error'])).event, 'error');

    const good = await url(thumb);
    const {host, origin} = new URL(base);
    const wrongSecret = good.replace(new URL(base).pathname, '/0123456789abcdef/');
    const climbing = base + encodeURIComponent(path.join(app.dataDir, 'thumbs', '..', '..', '..', 'outside', 'secret.png'));
    assert.equal((await rawGet(good)).status, 200);
    assert.equal((await rawGet(wrongSecret)).status, 403);
    assert.equal((await rawGet(good, {Host: 'example.com'})).status, 403);
    assert.equal((await rawGet(good, {Host: host.replace('127.0.0.1', 'localhost')})).status, 403);
    assert.ok([400, 403].includes((await rawGet(climbing)).status));
    assert.equal((await rawGet(`${origin}/`)).status, 403);
    // Of the data folder only thumbnails and previews are served: not the index, the log or web storage.
    fs.mkdirSync(path.join(app.dataDir, 'webview'), {recursive: true});
    fs.writeFileSync(path.join(app.dataDir, 'webview', 'storage.txt'), 'kept');
    for (const file of ['library.db', path.join('logs', 'app.log'), path.join('webview', 'storage.txt')]) {
      assert.ok(fs.existsSync(path.join(app.dataDir, file)), file);
      assert.equal((await rawGet(await url(path.join(app.dataDir, file)))).status, 403, file);
    }

    const part = await rawGet(good, {Range: 'bytes=8-15'});
    assert.equal(part.status, 206);
    assert.equal(part.headers['content-range'], `bytes 8-15/${PNG.length}`);
    assert.deepEqual(part.body, PNG.subarray(8, 16));
    const tail = await rawGet(good, {Range: 'bytes=-4'});
    assert.deepEqual(tail.body, PNG.subarray(PNG.length - 4));
    const beyond = await rawGet(good, {Range: `bytes=${PNG.length}-`});
    assert.equal(beyond.status, 416);
    assert.equal(beyond.headers['content-range'], `bytes */${PNG.length}`);
    assert.equal((await rawGet(good)).status, 200, 'still serving after bad requests');
  });

  test('an audio file plays and seeks through the asset protocol', async () => {
    const tone = ffmpeg(path.join(app.dataDir, 'previews', 'tone.wav'),
      '-f', 'lavfi', '-i', 'sine=frequency=440:duration=6', '-ac', '1', '-ar', '22050');
    const src = await session.execute('return window.__SHELL__.core.convertFileSrc(arguments[0]);', tone);
    const played = await session.execute(`
      const audio = document.createElement('audio');
      audio.muted = true;
      document.body.appendChild(audio);
      const once = (name) => new Promise((resolve, reject) => {
        audio.addEventListener(name, resolve, {once: true});
        audio.addEventListener('error', () => reject('media error ' + (audio.error && audio.error.code)), {once: true});
      });
      audio.src = arguments[0];
      return once('loadedmetadata').then(async () => {
        const duration = audio.duration;
        const seeked = once('seeked');
        audio.currentTime = 4.5;
        await seeked;
        const afterSeek = audio.currentTime;
        await audio.play();
        await new Promise((resolve) => setTimeout(resolve, 700));
        const result = {duration, afterSeek, later: audio.currentTime, paused: audio.paused};
        audio.pause();
        audio.remove();
        return result;
      }, (error) => ({error: String(error)}));`, src);
    assert.ok(Math.abs(played.duration - 6) < 0.1, JSON.stringify(played));
    assert.ok(Math.abs(played.afterSeek - 4.5) < 0.1, JSON.stringify(played));
    assert.ok(played.later > played.afterSeek, JSON.stringify(played));
    assert.equal(played.paused, false);

    const size = fs.statSync(tone).size;
    const range = await rawGet(src, {Range: `bytes=${size - 1000}-`});
    assert.equal(range.status, 206);
    assert.equal(range.body.length, 1000);
    assert.equal(range.headers['accept-ranges'], 'bytes');
  });

  test('the folder dialog is allowed; a save dialog, message boxes and opening a URL are refused', async () => {
    const refused = await session.execute(`
      const shell = window.__SHELL__;
      const settle = (promise) => promise.then((value) => ({ok: true, value}), (error) => ({ok: false, error}));
      return Promise.all([settle(shell.dialog.save({title: 'x'})), settle(shell.dialog.message('hi')),
                          settle(shell.opener.openUrl('https://example.com/'))]);`);
    assert.deepEqual(refused.map((r) => r.ok), [false, false, false]);
    assert.ok(refused[0].error.includes('plugin:dialog|save'), refused[0].error);
    assert.ok(refused[1].error.includes('plugin:dialog|message'), refused[1].error);
    assert.ok(refused[2].error.includes('plugin:opener|open_url'), refused[2].error);

    // The folder dialog stays open (nobody answers it), so the call stays pending: no refusal.
    const pending = await session.execute(`
      let settled = 'pending';
      window.__SHELL__.dialog.open({directory: true, multiple: false, title: '选择素材文件夹'})
        .then(() => { settled = 'answered'; }, (error) => { settled = 'refused: ' + error; });
      return new Promise((resolve) => setTimeout(() => resolve(settled), 1000));`);
    assert.equal(pending, 'pending');
    assert.ok((await windowNames(app.display)).some((name) => name.includes('选择素材文件夹')));
  });
});
