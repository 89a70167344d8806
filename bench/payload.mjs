// load_payload in the real application: a library of N generated files (default 100,000) scanned into
// the data folder before the start, then the page's own call of load_payload, from the call to the
// parsed value, with the page's parse of the same text apart, so that call -> text is the channel's
// share. Beside it in the same run, the reference: WebKitGTK's MiniBrowser fetching the same bytes
// from a loopback HTTP server (the web view's own network path) to text, and parsing them.
// Usage: node bench/payload.mjs [N] [runs]   (needs the build's tarnwick, bench_make_tree and
// bench_make_index; Xvfb and WebKitWebDriver as for the e2e tests)
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import {APP_BINARY, launchApp} from '../tests/e2e/harness.mjs';

const FILES = Number(process.argv[2] || 100000);
const RUNS = Number(process.argv[3] || 7);
const BENCH = path.join(path.dirname(APP_BINARY), 'bench');
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const SCRIPT_TIMEOUT = {script: 600000};

// Each run: the call, then the parse of the same text on its own. The first call warms both sides.
const MEASURE_CALLS = `
  const [libId, runs] = arguments;
  const calls = [], parses = [];
  let files = 0;
  for (let run = 0; run <= runs; run++) {
    const start = performance.now();
    const value = await window.__SHELL__.core.invoke('load_payload', {libId});
    const called = performance.now();
    const text = JSON.stringify(value);
    const parseStart = performance.now();
    JSON.parse(text);
    const parsed = performance.now();
    if (run === 0) continue;
    calls.push(called - start);
    parses.push(parsed - parseStart);
    files = value.files.length;
  }
  return {calls, parses, files};`;

const MEASURE_FETCHES = `
  const [url, runs] = arguments;
  const texts = [], parses = [];
  for (let run = 0; run <= runs; run++) {
    const start = performance.now();
    const text = await (await fetch(url, {cache: 'no-store'})).text();
    const fetched = performance.now();
    JSON.parse(text);
    const parsed = performance.now();
    if (run === 0) continue;
    texts.push(fetched - start);
    parses.push(parsed - fetched);
  }
  return {texts, parses};`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const best = (values) => Math.min(...values);
const ms = (value) => `${Math.round(value)} ms`;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-bench-payload-'));
const tree = path.join(work, 'library');
const payloadFile = path.join(work, 'payload.json');
try {
  execFileSync(path.join(BENCH, 'bench_make_tree'), [tree, String(FILES)], {stdio: 'ignore'});

  let libId;
  const app = await launchApp({binary: APP_BINARY, prepare: (parts) => {
    fs.mkdirSync(parts.dataDir, {recursive: true});
    libId = execFileSync(path.join(BENCH, 'bench_make_index'), [parts.dataDir, tree, payloadFile],
      {stdio: ['ignore', 'pipe', 'ignore']}).toString().trim();
  }});
  let ours;
  try {
    await app.session.call('POST', '/timeouts', SCRIPT_TIMEOUT);
    ours = await app.session.execute(MEASURE_CALLS, libId, RUNS);
  } finally {
    await app.stop();
  }

  let reference = null;
  if (fs.existsSync(MINIBROWSER)) {
    const server = http.createServer((request, response) => {
      if (request.url === '/payload.json') {
        response.writeHead(200, {'Content-Type': 'application/json', 'Cache-Control': 'no-store'});
        response.end(fs.readFileSync(payloadFile));
      } else {
        response.writeHead(200, {'Content-Type': 'text/html'});
        response.end('<!doctype html><meta charset="utf-8"><title>reference</title><p>reference</p>');
      }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const base = `http://127.0.0.1:${server.address().port}`;
    const browser = await launchApp({binary: MINIBROWSER, ready: null});
    try {
      await browser.session.call('POST', '/timeouts', SCRIPT_TIMEOUT);
      await browser.session.call('POST', '/url', {url: `${base}/`});
      reference = await browser.session.execute(MEASURE_FETCHES, `${base}/payload.json`, RUNS);
    } finally {
      await browser.stop();
      server.close();
    }
  }

  const texts = ours.calls.map((call, i) => call - ours.parses[i]);
  console.log(`load_payload of ${ours.files} files, ${(fs.statSync(payloadFile).size / 1e6).toFixed(2)} MB, ${RUNS} runs ` +
    `(load average ${os.loadavg().map((load) => load.toFixed(1)).join(' ')}); best / median`);
  console.log(`tarnwick     call -> value ${ms(best(ours.calls))} / ${ms(median(ours.calls))}, ` +
    `parse ${ms(best(ours.parses))} / ${ms(median(ours.parses))}, call -> text ${ms(best(texts))} / ${ms(median(texts))}`);
  if (reference) {
    console.log(`MiniBrowser  fetch -> text ${ms(best(reference.texts))} / ${ms(median(reference.texts))}, ` +
      `parse ${ms(best(reference.parses))} / ${ms(median(reference.parses))}`);
    console.log(`ratio call -> text / fetch -> text (best): ${(best(texts) / best(reference.texts)).toFixed(2)}`);
  }
  console.log('target for tarnwick at 100,000 files: call -> text at most 250 ms');
} finally {
  fs.rmSync(work, {recursive: true, force: true});
}
