// Memory of calls in flight: the page of the real application sends N calls of one command at once
// and waits for every answer, keeping none: load_payload of one library of F generated files
// (default 10,000 calls, 10,000 files), or read_head of a 2 MiB file in it (byte answers made on the
// preview pool, each the largest head there is). The resident memory of the tarnwick process and of its web process is sampled
// every 0.25 s; prints each one's peak, the time until the last answer, and whether every answer was
// whole. Beside it in the same run, the reference: WebKitGTK's MiniBrowser fetching the same payload
// bytes N times at once from a loopback HTTP server (the web view's own network path), measured the
// same way. A run whose process passes CEILING MB is stopped there and says so, so that the machine
// is never taken.
// Usage: node bench/calls_in_flight.mjs [N] [F] [CEILING MB, default 4000] [load_payload|read_head]
//   (needs the build's tarnwick, bench_make_tree and bench_make_index; Xvfb and WebKitWebDriver as
//   for the e2e tests; TARNWICK_BIN picks another build of the application)
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import {APP_BINARY, REPO, descendants, launchApp} from '../tests/e2e/harness.mjs';

const CALLS = Number(process.argv[2] || 10000);
const FILES = Number(process.argv[3] || 10000);
const CEILING_MB = Number(process.argv[4] || 4000);
const COMMAND = process.argv[5] || 'load_payload';
const HEAD_FILE = 'head.bin';
const HEAD_BYTES = 2 * 1024 * 1024;
const BENCH = path.join(REPO, 'build', 'bench');
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const SAMPLE_MS = 250;

// Every call at once; each answer is looked at (its file count, or its byte count) and dropped. The
// page keeps the outcome in window.__inFlight, which the bench polls: one script would outlast the
// HTTP client's wait.
const CALL_ALL = `
  const [command, args, calls] = arguments;
  const start = performance.now();
  const run = window.__inFlight = {answered: 0, counts: {}, failed: 0, ms: null};
  const size = (value) => value.files ? value.files.length : value.byteLength;
  Promise.all(Array.from({length: calls}, () => window.__SHELL__.core.invoke(command, args).then(
    (value) => { run.answered++; run.counts[size(value)] = (run.counts[size(value)] || 0) + 1; },
    () => { run.answered++; run.failed++; }))).then(() => { run.ms = performance.now() - start; });
  return true;`;

const FETCH_ALL = `
  const [url, calls] = arguments;
  const start = performance.now();
  const run = window.__inFlight = {answered: 0, counts: {}, failed: 0, ms: null};
  const size = (value) => value.files ? value.files.length : value.byteLength;
  const read = (response) => url.endsWith('.json') ? response.json() : response.arrayBuffer();
  Promise.all(Array.from({length: calls}, () => fetch(url, {cache: 'no-store'}).then(read).then(
    (value) => { run.answered++; run.counts[size(value)] = (run.counts[size(value)] || 0) + 1; },
    () => { run.answered++; run.failed++; }))).then(() => { run.ms = performance.now() - start; });
  return true;`;

function residentMb(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    return Number((text.match(/^VmRSS:\s+(\d+)/m) || [0, 0])[1]) / 1024;
  } catch {
    return 0;
  }
}

/** The peaks of the shell process (named `shell`, a child of the driver) and of its web processes. */
function sampler(driverPid, shell) {
  const peak = {shell: 0, web: 0};
  let over = false;
  let samples = 0;
  const start = Date.now();
  const timer = setInterval(() => {
    const below = descendants(driverPid);
    const ui = below.filter((p) => p.name === shell).reduce((sum, p) => sum + residentMb(p.pid), 0);
    const web = below.filter((p) => p.name.startsWith('WebKitWebProces')).reduce((sum, p) => sum + residentMb(p.pid), 0);
    peak.shell = Math.max(peak.shell, ui);
    peak.web = Math.max(peak.web, web);
    if (++samples % 20 === 0) {
      console.error(`  ${Math.round((Date.now() - start) / 1000)} s: own process ${Math.round(ui)} MB, web process ${Math.round(web)} MB`);
    }
    if (ui > CEILING_MB || web > CEILING_MB) over = true;
  }, SAMPLE_MS);
  return {peak, over: () => over, stop: () => clearInterval(timer)};
}

/**
 * Runs the page's script until every call is answered or a process passes the ceiling. A swamped page
 * may take long to answer WebDriver at all, so the ceiling is watched beside every request to it.
 */
async function measured(app, shell, script, ...args) {
  const sampling = sampler(app.driver.pid, shell);
  let watch;
  const overCeiling = new Promise((resolve) => {
    watch = setInterval(() => sampling.over() && resolve('over'), SAMPLE_MS);
  });
  const page = (body, ...values) =>
    Promise.race([app.session.execute(body, ...values).catch((error) => ({failed: String(error)})), overCeiling]);
  let outcome = null;
  let answered = 0;
  const started = await page(script, ...args);
  if (started && started.failed) outcome = {error: started.failed};
  while (!outcome) {
    const run = started === 'over' ? 'over' : await page('return window.__inFlight;');
    if (run === 'over') outcome = {error: `stopped: passed ${CEILING_MB} MB with ${answered} answered`};
    else if (run && run.failed) outcome = {error: run.failed};
    else if (run && run.ms !== null) outcome = {value: run};
    else if (run) answered = run.answered;
    if (!outcome) await new Promise((resolve) => setTimeout(resolve, 1000));
  }
  clearInterval(watch);
  sampling.stop();
  return {...outcome, peak: sampling.peak};
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-bench-inflight-'));
const tree = path.join(work, 'library');
const payloadFile = path.join(work, 'payload.json');
const mb = (value) => `${Math.round(value)} MB`;
function line(name, run) {
  const result = run.value ? `${Math.round(run.value.ms / 1000)} s, answers by ${COMMAND === 'read_head' ? 'byte' : 'file'} count ${JSON.stringify(run.value.counts)}, ` +
    `failed ${run.value.failed}` : run.error;
  console.log(`${name} peak resident: own process ${mb(run.peak.shell)}, web process ${mb(run.peak.web)}; ${result}`);
}
try {
  execFileSync(path.join(BENCH, 'bench_make_tree'), [tree, String(FILES)], {stdio: 'ignore'});
  if (COMMAND === 'read_head') {
    const head = Buffer.alloc(HEAD_BYTES + 4096);
    for (let i = 0; i < head.length; i++) head[i] = (i * 7919) & 0xff;
    fs.writeFileSync(path.join(tree, HEAD_FILE), head);
  }
  let libId;
  const app = await launchApp({binary: APP_BINARY, prepare: (parts) => {
    fs.mkdirSync(parts.dataDir, {recursive: true});
    libId = execFileSync(path.join(BENCH, 'bench_make_index'), [parts.dataDir, tree, payloadFile],
      {stdio: ['ignore', 'pipe', 'ignore']}).toString().trim();
  }});
  let ours;
  try {
    const args = COMMAND === 'read_head' ? {libId, relPath: HEAD_FILE} : {libId};
    ours = await measured(app, 'tarnwick', CALL_ALL, COMMAND, args, CALLS);
  } finally {
    await app.stop();
  }

  let reference = null;
  if (fs.existsSync(MINIBROWSER)) {
    const server = http.createServer((request, response) => {
      if (request.url === '/payload.json') {
        response.writeHead(200, {'Content-Type': 'application/json', 'Cache-Control': 'no-store'});
        response.end(fs.readFileSync(payloadFile));
      } else if (request.url === `/${HEAD_FILE}`) {
        response.writeHead(200, {'Content-Type': 'application/octet-stream', 'Cache-Control': 'no-store'});
        response.end(fs.readFileSync(path.join(tree, HEAD_FILE)).subarray(0, HEAD_BYTES));
      } else {
        response.writeHead(200, {'Content-Type': 'text/html'});
        response.end('<!doctype html><meta charset="utf-8"><title>reference</title><p>reference</p>');
      }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const base = `http://127.0.0.1:${server.address().port}`;
    const browser = await launchApp({binary: MINIBROWSER, ready: null});
    try {
      await browser.session.call('POST', '/url', {url: `${base}/`});
      const url = COMMAND === 'read_head' ? `${base}/${HEAD_FILE}` : `${base}/payload.json`;
      reference = await measured(browser, 'MiniBrowser', FETCH_ALL, url, CALLS);
    } finally {
      await browser.stop();
      server.close();
    }
  }

  console.log(`${CALLS} ${COMMAND} calls in flight, ${FILES} files, payload ${(fs.statSync(payloadFile).size / 1e6).toFixed(2)} MB ` +
    `(load average ${os.loadavg().map((load) => load.toFixed(1)).join(' ')})`);
  line('tarnwick   ', ours);
  if (reference) line('MiniBrowser', reference);
} finally {
  fs.rmSync(work, {recursive: true, force: true});
}
