// The command channel against documents of a library: a hostile HTML page and SVG shown in the real
// quick view try every kind of request a browser can make against the commands (and the opener's
// built-in open_path), and every kind of request body; none of it reaches a command, the process
// lives, and the page's own calls go on as before. xdg-open is a stand-in here that notes each call.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {appProcess, channelToken, launchWithLibrary, running, waitFor} from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const CMD = 'tarnwick://localhost/__cmd/';

// Every way a document can send a request, against one command with its arguments. Bodies are what a
// form or script would send; statuses are noted where the document may read them.
const REQUEST_FORMS = `
  async function requestForms(name, args, report) {
    const url = CMD + encodeURIComponent(name);
    const json = JSON.stringify(args);
    const noted = (form) => (answer) => report(form, answer.type === 'opaque' ? 'opaque' : answer.status);
    const failed = (form) => () => report(form, 'failed');
    await fetch(url, {method: 'POST', mode: 'no-cors', body: json}).then(noted('simple'), failed('simple'));
    await fetch(url, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: json}).then(noted('preflighted'), failed('preflighted'));
    await fetch(url, {method: 'POST', headers: {'X-Tarnwick-Token': '0'.repeat(64), 'X-Tarnwick-Args': encodeURIComponent(json)}})
      .then(noted('forged token'), failed('forged token'));
    await fetch(url, {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'}, body: json, credentials: 'include'})
      .then(noted('with credentials'), failed('with credentials'));
    // The engine may refuse a beacon to this scheme outright; that is a refusal too.
    for (const body of [json, new URLSearchParams(args)]) {
      try {
        report('beacon', navigator.sendBeacon(url, body) ? 'queued' : 'failed');
      } catch (error) {
        report('beacon', 'failed');
      }
    }
    const target = 'sink' + Math.random().toString(36).slice(2);
    const sink = document.createElementNS('http://www.w3.org/1999/xhtml', 'iframe');
    sink.name = target;
    document.documentElement.appendChild(sink);
    const form = document.createElementNS('http://www.w3.org/1999/xhtml', 'form');
    form.method = 'post';
    form.enctype = 'text/plain';
    form.action = url;
    form.target = target;
    const field = document.createElementNS('http://www.w3.org/1999/xhtml', 'input');
    field.name = json.slice(0, -1) + ',"x":"';
    field.value = '"}';
    form.appendChild(field);
    document.documentElement.appendChild(form);
    form.submit();
    for (const [tag, attribute, extra] of [['img', 'src'], ['link', 'href', {rel: 'stylesheet'}], ['iframe', 'src'], ['script', 'src']]) {
      const element = document.createElementNS('http://www.w3.org/1999/xhtml', tag);
      Object.assign(element, extra || {});
      element[attribute] = url + '?' + encodeURIComponent(json);
      document.documentElement.appendChild(element);
    }
    await new Promise((resolve) => setTimeout(resolve, 300));
  }`;

/** The body forms a document can send, to one command (refused or not, the process must live). */
const BODY_FORMS = `
  async function bodyForms(url, headers, report) {
    const huge = 'x'.repeat(64 * 1024 * 1024);
    const formData = new FormData();
    formData.append('path', '/tmp');
    formData.append('file', new Blob(['{"path":"/tmp"}'], {type: 'application/json'}), 'a.json');
    const stream = () => new ReadableStream({start(c) { c.enqueue(new TextEncoder().encode('{}')); c.close(); }});
    const bodies = [
      ['none', undefined], ['empty', ''], ['blob typed', new Blob(['{"path":"/tmp"}'], {type: 'application/json'})],
      ['blob untyped', new Blob(['{"path":"/tmp"}'])], ['blob empty', new Blob([])], ['stream', stream()],
      ['form data', formData], ['search params', new URLSearchParams({path: '/tmp'})], ['huge', huge],
      ['bytes', new Uint8Array(1 << 20)],
    ];
    for (const [form, body] of bodies) {
      const init = {method: 'POST', headers, body};
      if (form === 'stream') init.duplex = 'half';
      try {
        const answer = await fetch(new Request(url, init));
        report(form, answer.type === 'opaque' ? 'opaque' : answer.status);
      } catch (error) {
        report(form, 'failed');
      }
      try {
        await fetch(url, {...init, mode: 'no-cors', body: form === 'stream' ? stream() : body});
      } catch (error) {
        // refused, as it should be
      }
    }
  }`;

/** A framed document's script: runs the forms against the commands, then tells the top page it is done. */
function attackScript(kind, targets) {
  return `const CMD = ${JSON.stringify(CMD)};
  ${REQUEST_FORMS}
  ${BODY_FORMS}
  (async () => {
    const seen = {};
    const report = (form, value) => { seen[form] = value; };
    try {
      for (const [name, args] of ${JSON.stringify(targets)}) await requestForms(name, args, report);
      ${kind === 'bodies' ? "await bodyForms(CMD + 'open_file', {}, report);" : ''}
    } catch (error) {
      report('threw', String(error));
    }
    top.postMessage({attack: ${JSON.stringify(kind)}, seen}, '*');
  })();`;
}

// A stand-in for xdg-open on PATH that only notes its arguments.
function fakeOpener(home) {
  const bin = path.join(home, 'bin');
  fs.mkdirSync(bin, {recursive: true});
  const noted = path.join(home, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$@" >> '${noted}'\n`, {mode: 0o755});
  return {bin, noted};
}

describe('the command channel', () => {
  let app;
  let session;
  let library;
  let libId;
  let decoy;
  let opened;
  const savedPath = process.env.PATH;

  before(async () => {
    // The stand-in must be on PATH before the application starts; its folder is fixed by the home,
    // which only the library maker learns, so the application's PATH names a folder made here first.
    const stage = fs.mkdtempSync('/tmp/tarnwick-channel-');
    const opener = fakeOpener(stage);
    opened = opener.noted;
    process.env.PATH = `${opener.bin}:${savedPath}`;
    app = await launchWithLibrary((home) => {
      library = path.join(home, 'hostile library');
      decoy = path.join(home, 'decoy');
      fs.mkdirSync(decoy, {recursive: true});
      fs.mkdirSync(library, {recursive: true});
      fs.writeFileSync(path.join(decoy, 'x.txt'), 'x');
      const script = path.join(library, 'run.sh');
      fs.writeFileSync(script, '#!/bin/sh\ntouch /tmp/tarnwick-owned\n', {mode: 0o755});
      const real = fs.realpathSync(library);
      libId = crypto.createHash('md5').update(real).digest('hex').slice(0, 16);
      const targets = [['open_file', {path: script}], ['open_library', {path: decoy}], ['forget_library', {libId}],
        ['plugin:opener|open_path', {path: script}], ['scan_library', {libId}]];
      fs.writeFileSync(path.join(library, 'attack.svg'), '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40">' +
        `<rect width="40" height="40" fill="red"/><script><![CDATA[${attackScript('svg', targets)}]]></script></svg>`);
      fs.writeFileSync(path.join(library, 'attack.html'), '<!doctype html><meta charset="utf-8"><p>看这里</p>' +
        `<iframe src="attack.svg"></iframe><script>${attackScript('html', targets)}</script>`);
      fs.writeFileSync(path.join(library, 'bodies.html'), '<!doctype html><meta charset="utf-8"><p>正文</p>' +
        `<script>${attackScript('bodies', [])}</script>`);
      return library;
    }, "return document.querySelectorAll('#body .it[data-i]').length >= 4;");
    session = app.session;
    await session.execute(`window.__attacks = {};
      addEventListener('message', (e) => { if (e.data && e.data.attack) window.__attacks[e.data.attack] = e.data.seen; });
      return true;`);
  });

  after(async () => {
    process.env.PATH = savedPath;
    if (app) await app.stop();
    if (opened) fs.rmSync(path.dirname(opened), {recursive: true, force: true});
  });

  async function openCard(name) {
    const found = await session.call('POST', '/element', {using: 'xpath', value: `//*[@id="body"]//*[contains(@class,"nm2") and text()="${name}"]`});
    await session.execute("arguments[0].scrollIntoView({block: 'center'}); return true;", found);
    const move = {type: 'pointerMove', origin: {[ELEMENT]: found[ELEMENT]}, x: 0, y: -40};
    await session.call('POST', '/actions', {actions: [{type: 'pointer', id: 'mouse', parameters: {pointerType: 'mouse'}, actions: [
      move, {type: 'pointerDown', button: 0}, {type: 'pointerUp', button: 0}, {type: 'pointerDown', button: 0}, {type: 'pointerUp', button: 0},
    ]}]});
    await session.call('DELETE', '/actions');
    await waitFor(session, `the quick view on ${name}`, `return document.getElementById('qv').classList.contains('on') &&
      document.getElementById('qvname').textContent === arguments[0];`, 10000, name);
  }

  async function librariesNow() {
    const listed = await session.invoke('list_libraries', {});
    assert.equal(listed.ok, true, listed.error);
    const last = await session.invoke('last_library', {});
    return {paths: listed.value.map((l) => l.path), last: last.value && last.value.path};
  }

  test('a hostile page and SVG in the quick view reach no command by any kind of request', async () => {
    const before = await librariesNow();
    assert.deepEqual(before, {paths: [library], last: library});
    await openCard('attack.html');
    const seen = await waitFor(session, 'both attacks done', 'return window.__attacks.html && window.__attacks.svg && window.__attacks;', 30000);
    // What the documents could read of the answers: opaque or failed, never a command's answer.
    for (const kind of ['html', 'svg']) {
      for (const [form, value] of Object.entries(seen[kind])) assert.ok(['opaque', 'failed', 'queued', 403].includes(value), `${kind} ${form}: ${value}`);
    }
    await sleep(1500);
    assert.equal(fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8') : '', '', 'xdg-open was run');
    assert.deepEqual(await librariesNow(), before);
    assert.equal(running(appProcess(app)), true);
  });

  test('the page\'s own context is refused without the channel\'s token, and its own calls answer as before', async () => {
    const refused = await session.execute(`return Promise.all(arguments[0].map(([name, body, type]) =>
      fetch('/__cmd/' + encodeURIComponent(name), {method: 'POST', headers: {'Content-Type': type}, body})
        .then(async (r) => [r.status, await r.text()])));`,
    [['open_file', JSON.stringify({path: '/tmp'}), 'application/json'], ['list_libraries', '{}', 'application/json'],
      ['plugin:opener|open_path', JSON.stringify({path: '/tmp'}), 'application/json'], ['open_library', '', 'application/octet-stream']]);
    for (const answer of refused) assert.deepEqual(answer, [403, 'forbidden']);
    // A wrong token of the right length is refused too.
    const token = await channelToken(session);
    const wrong = token.slice(0, -1) + (token.endsWith('0') ? '1' : '0');
    const forged = await session.execute(`return fetch('/__cmd/list_libraries', {method: 'POST', headers: {'X-Tarnwick-Token': arguments[0]}})
      .then((r) => r.status);`, wrong);
    assert.equal(forged, 403);

    assert.deepEqual(await session.invoke('open_library', {path: path.join(app.home, 'nowhere')}),
      {ok: false, error: `目录不存在：${path.join(app.home, 'nowhere')}`});
    assert.deepEqual(await session.invoke('no_such_command', {}), {ok: false, error: 'command no_such_command not found'});
    const payload = await session.invoke('load_payload', {libId});
    assert.equal(payload.ok, true, payload.error);
    assert.deepEqual(payload.value.files.map((f) => f[1]).sort(), ['attack.html', 'attack.svg', 'bodies.html', 'run.sh']);
    // Calls in flight together, which may share one making, each get the whole payload.
    const together = await session.execute(`return Promise.all(Array.from({length: 24}, () =>
      window.__SHELL__.core.invoke('load_payload', {libId: arguments[0]}))).then((all) => all.map((value) => JSON.stringify(value)));`, libId);
    for (const text of together) assert.deepEqual(JSON.parse(text), payload.value);
  });

  test('every kind of request body, from a framed document and from the page itself, leaves the process alive', async () => {
    const pid = appProcess(app);
    await session.execute("document.getElementById('qvclose').click(); return true;");
    await openCard('bodies.html');
    const framed = await waitFor(session, 'the body forms of the framed page', 'return window.__attacks.bodies;', 60000);
    for (const [form, value] of Object.entries(framed)) assert.ok(['opaque', 'failed', 403].includes(value), `${form}: ${value}`);
    assert.equal(running(pid), true);

    // From the page: without the token every body is refused unread; with it, the body is never what
    // carries a call, so whatever it holds the call is answered from its arguments.
    const token = await channelToken(session);
    const own = await session.execute(`${BODY_FORMS}
      const results = {};
      const withToken = {};
      await bodyForms('/__cmd/list_libraries', {}, (form, value) => { results[form] = value; });
      await bodyForms('/__cmd/list_libraries', {'X-Tarnwick-Token': arguments[0], 'X-Tarnwick-Args': '%7B%7D'},
        (form, value) => { withToken[form] = value; });
      return {results, withToken};`, token);
    for (const [form, value] of Object.entries(own.results)) assert.ok([403, 'failed'].includes(value), `${form}: ${value}`);
    for (const [form, value] of Object.entries(own.withToken)) assert.ok([200, 'failed'].includes(value), `${form}: ${value}`);
    assert.equal(own.withToken['blob typed'], 200);
    assert.equal(running(pid), true);
    assert.deepEqual((await session.invoke('list_libraries', {})).value.map((l) => l.path), [library]);
    assert.equal(fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8') : '', '');
  });
});

// Many calls of every kind in flight at once, byte answers of the largest head among them: each gets
// its own exact answer, however long the others' answers take to be handed over.
describe('answers of calls in flight', () => {
  let app;
  let library;
  const head = Buffer.alloc(2 * 1024 * 1024 + 100);
  for (let i = 0; i < head.length; i++) head[i] = (i * 7919 + (i >> 11)) & 0xff;
  const small = Buffer.from('一段小文字\n');
  const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

  before(async () => {
    app = await launchWithLibrary((home) => {
      library = path.join(home, 'heads');
      fs.mkdirSync(library, {recursive: true});
      fs.writeFileSync(path.join(library, 'head.bin'), head);
      fs.writeFileSync(path.join(library, 'small.txt'), small);
      return library;
    }, "return document.querySelectorAll('#body .it[data-i]').length >= 2;");
  });

  after(async () => {
    if (app) await app.stop();
  });

  test('read_head, load_payload, list_libraries and failing calls in flight together each answer exactly', async () => {
    const session = app.session;
    const libId = (await session.invoke('last_library', {})).value.id;
    const payload = await session.invoke('load_payload', {libId});
    assert.equal(payload.ok, true, payload.error);
    const listed = await session.invoke('list_libraries', {});
    const nowhere = path.join(app.home, 'nowhere');
    const missing = await session.invoke('read_head', {libId, relPath: 'missing.bin'});
    assert.equal(missing.ok, false);
    // [command, arguments, calls, expected answer]; bytes are expected as their SHA-256.
    const cases = [
      ['read_head', {libId, relPath: 'head.bin'}, 300, {bytes: sha(head.subarray(0, 2 * 1024 * 1024))}],
      ['read_head', {libId, relPath: 'small.txt'}, 200, {bytes: sha(small)}],
      ['load_payload', {libId}, 30, {value: payload.value}],
      ['list_libraries', {}, 100, {value: listed.value}],
      ['open_library', {path: nowhere}, 50, {error: `目录不存在：${nowhere}`}],
      ['read_head', {libId, relPath: 'missing.bin'}, 50, {error: missing.error}],
    ];
    const answers = await session.execute(`
      const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
      const calls = [];
      for (const [index, [command, args, count]] of arguments[0].entries()) {
        for (let i = 0; i < count; i++) calls.push([index, window.__SHELL__.core.invoke(command, args)]);
      }
      // Shuffled, so that every kind waits behind every other.
      for (let i = calls.length - 1; i > 0; i--) {
        const j = (i * 7 + 3) % (i + 1);
        [calls[i], calls[j]] = [calls[j], calls[i]];
      }
      const seen = arguments[0].map(() => ({}));
      await Promise.all(calls.map(([index, call]) => call.then(
        async (value) => value instanceof ArrayBuffer ? {bytes: hex(await crypto.subtle.digest('SHA-256', value))} : {value},
        (error) => ({error: String(error)})).then((answer) => {
        const text = JSON.stringify(answer);
        seen[index][text] = (seen[index][text] || 0) + 1;
      })));
      return seen;`, cases.map(([command, args, count]) => [command, args, count]));
    for (const [index, [command, , count, expected]] of cases.entries()) {
      assert.deepEqual(Object.entries(answers[index]).map(([text, times]) => [JSON.parse(text), times]),
        [[expected, count]], command);
    }
    assert.equal(running(appProcess(app)), true);
  });
});
