// Memory of the real application on a real library: the folder DIR (default /usr/share, made
// comparable by real_tree_packages.sh) linked in a fresh data directory as the user links it, with
// the first scan, the page's reload and its first grid, then the idle page. The resident memory of the
// tarnwick process is sampled every 0.25 s; prints the peak of each phase, the process's high-water
// mark, the resting figure once the page idles, and the scan's time beside find(1) on the same tree.
// Usage: node bench/library_memory.mjs [DIR] [idle seconds, default 20]
//   (needs build/tarnwick; Xvfb and WebKitWebDriver as for the e2e tests)
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {APP_BINARY, appProcess, launchApp, REPO, waitFor} from '../tests/e2e/harness.mjs';

const DIR = path.resolve(process.argv[2] || '/usr/share');
const IDLE_SECONDS = Number(process.argv[3] || 20);
const SAMPLE_MS = 250;

// The log lines that open each phase of the scan, in order; the phase of a sample is the last one seen.
const PHASES = [
  ['walk and index', '开始扫描 '],
  ['thumbnails', '需生成缩略图 '],
  ['thumbnails', '缩略图生成结束'],
  ['media', '需读取音视频信息 '],
  ['media', '音视频信息读取结束'],
];
const BROWSING = `return document.readyState === 'complete' && !!document.querySelector('#tree .tn') &&
  document.getElementById('scanbar').hidden && document.querySelectorAll('#body [data-i]').length > 0;`;
// The grid's first thumbnails have arrived: every picture on screen has loaded or failed.
const GRID_DRAWN = `const shown = [...document.querySelectorAll('#body img')].filter((img) => {
    const box = img.getBoundingClientRect();
    return box.bottom > 0 && box.top < innerHeight;
  });
  return shown.every((img) => img.complete);`;

function status(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (key) => Number((text.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')) || [0, 0])[1]);
  return {rss: kib('VmRSS') / 1024, hwm: kib('VmHWM') / 1024};
}

function findSeconds() {
  let best = Infinity;
  for (let run = 0; run < 3; run++) {
    const start = process.hrtime.bigint();
    execFileSync('sh', ['-c', `find "$1" -printf '%s %T@ %p\\n' > /dev/null 2>&1 || true`, 'sh', DIR]);
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
  }
  return best;
}

if (DIR === '/usr/share') execFileSync('bash', [path.join(REPO, 'bench', 'real_tree_packages.sh')], {stdio: 'inherit'});
const files = Number(execFileSync('sh', ['-c', 'find "$1" -type f 2>/dev/null | wc -l', 'sh', DIR]).toString());
const findTime = findSeconds();

const app = await launchApp({binary: APP_BINARY, ready: "return document.readyState === 'complete' && !!window.Desktop;"});
const samples = [];
let phase = 'window';
let sampler;
try {
  const pid = appProcess(app);
  const log = path.join(app.dataDir, 'logs', 'app.log');
  const phaseTimes = {};
  const sample = () => {
    if (phase !== 'reload and grid' && phase !== 'idle' && fs.existsSync(log)) {
      const text = fs.readFileSync(log, 'utf8');
      for (const [name, line] of PHASES) if (text.includes(line)) phase = name;
    }
    if (!(phase in phaseTimes)) phaseTimes[phase] = Date.now();
    try {
      samples.push({phase, at: Date.now(), ...status(pid)});
    } catch {
      // the process ended
    }
  };
  sample();
  sampler = setInterval(sample, SAMPLE_MS);
  await app.session.setWindowRect({width: 1360, height: 900});
  const picked = Date.now();
  // Linking reloads the page, which starts the scan; the new page notes the scan's done event in its
  // session storage, which outlives the reload that follows it.
  await app.session.execute('window.benchOldPage = true; window.Desktop.pickPath(arguments[0]); return true;', DIR);
  await waitFor(app.session, 'the scanning page', `if (window.benchOldPage || !window.Desktop) return false;
    window.__SHELL__.event.listen('scan-progress', (e) => {
      if (e.payload.phase === 'done' || e.payload.phase === 'error') sessionStorage.setItem('bench.done', String(Date.now()));
    });
    return true;`, 60000);
  const scanned = Number(await waitFor(app.session, 'the end of the scan', "return sessionStorage.getItem('bench.done');", 600000));
  phase = 'reload and grid';
  await waitFor(app.session, 'the browser after the scan', BROWSING, 600000);
  await waitFor(app.session, 'the first grid', GRID_DRAWN, 120000);
  const drawn = Date.now();
  phase = 'idle';
  await new Promise((resolve) => setTimeout(resolve, IDLE_SECONDS * 1000));
  clearInterval(sampler);
  sample();

  const scanStart = phaseTimes['walk and index'] ?? picked;
  const peak = (name) => Math.max(...samples.filter((s) => s.phase === name).map((s) => s.rss));
  const idle = samples.filter((s) => s.phase === 'idle').map((s) => s.rss);
  const lastSecond = idle.slice(-4);
  console.log(`${DIR}: ${files} files, 8 workers (${os.cpus().length} processors, load average ` +
    `${os.loadavg().map((load) => load.toFixed(1)).join(' ')}); resident memory sampled every 0.25 s`);
  for (const name of ['window', 'walk and index', 'thumbnails', 'media', 'reload and grid', 'idle']) {
    if (samples.some((s) => s.phase === name)) console.log(`  ${name.padEnd(16)} peak ${peak(name).toFixed(0).padStart(5)} MiB`);
  }
  console.log(`  high-water mark (VmHWM)      ${samples.at(-1).hwm.toFixed(0).padStart(5)} MiB`);
  console.log(`  resting, last second of ${IDLE_SECONDS} s idle ${Math.max(...lastSecond).toFixed(0).padStart(5)} MiB`);
  console.log(`  first scan (its start to its done event) ${((scanned - scanStart) / 1000).toFixed(1)} s, ` +
    `reload and first grid ${((drawn - scanned) / 1000).toFixed(1)} s`);
  console.log(`  find -printf on the same tree (best of 3) ${findTime.toFixed(2)} s`);
  console.log('  target: peak at most 300 MB through the scan, the reload and the first grid; at most 200 MB idle (MB as MiB here)');
  if (process.env.TARNWICK_MEMORY_SAMPLES) fs.writeFileSync(process.env.TARNWICK_MEMORY_SAMPLES, JSON.stringify(samples));
} finally {
  clearInterval(sampler);
  await app.stop();
}
