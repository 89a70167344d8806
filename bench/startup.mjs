// Start-up time: from the start of the process to the moment the page's scripts have run
// (the document's domInteractive, which the parser reaches only after every script in the page has
// run, so the figure bounds the first script's moment from above). Median of several runs, beside
// WebKitGTK's own MiniBrowser loading a one-script page in the same run.
// Usage: node bench/startup.mjs [runs]   (needs build/tarnwick; Xvfb and WebKitWebDriver as for the e2e tests)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {APP_BINARY, launchApp} from '../tests/e2e/harness.mjs';

const RUNS = Number(process.argv[2] || 7);
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const CLOCK_TICKS_PER_SECOND = 100;

// The launched program is the only child of WebKitWebDriver; its start in wall-clock milliseconds
// comes from its age, read against the system's uptime (10 ms resolution).
function processStartMs(driverPid) {
  const tasks = fs.readdirSync(`/proc/${driverPid}/task`);
  const child = tasks.flatMap((task) => fs.readFileSync(`/proc/${driverPid}/task/${task}/children`, 'utf8').trim().split(/\s+/))
    .find(Boolean);
  const stat = fs.readFileSync(`/proc/${child}/stat`, 'utf8');
  const startTicks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const uptimeSeconds = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  return Date.now() - (uptimeSeconds - startTicks / CLOCK_TICKS_PER_SECOND) * 1000;
}

const SCRIPTS_RAN = `const entry = performance.getEntriesByType('navigation')[0];
  return performance.timeOrigin + entry.domInteractive;`;

async function tarnwickRun() {
  const app = await launchApp({binary: APP_BINARY});
  try {
    const started = processStartMs(app.driver.pid);
    return (await app.session.execute(SCRIPTS_RAN)) - started;
  } finally {
    await app.stop();
  }
}

async function miniBrowserRun(page) {
  const app = await launchApp({binary: MINIBROWSER, ready: null});
  try {
    const started = processStartMs(app.driver.pid);
    await app.session.call('POST', '/url', {url: page});
    return (await app.session.execute(SCRIPTS_RAN)) - started;
  } finally {
    await app.stop();
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const pageDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-bench-'));
fs.writeFileSync(path.join(pageDir, 'first.js'), 'window.firstScriptRan = true;\n');
fs.writeFileSync(path.join(pageDir, 'index.html'),
  '<!doctype html><meta charset="utf-8"><title>reference</title><p>reference</p><script src="first.js"></script>\n');
const results = {tarnwick: [], minibrowser: []};
try {
  for (let run = 0; run < RUNS; run++) {
    results.tarnwick.push(await tarnwickRun());
    if (fs.existsSync(MINIBROWSER)) results.minibrowser.push(await miniBrowserRun(`file://${pageDir}/index.html`));
  }
} finally {
  fs.rmSync(pageDir, {recursive: true, force: true});
}
for (const [name, values] of Object.entries(results)) {
  if (!values.length) continue;
  console.log(`${name.padEnd(12)} process start -> page scripts ran: median ${Math.round(median(values))} ms ` +
    `(runs: ${values.map(Math.round).join(', ')})`);
}
console.log('target for tarnwick: at most 1500 ms');
