// The executable's fatal start-up errors: no display, and a data directory that cannot be created.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {APP_BINARY, startXvfb, stopChild} from './harness.mjs';

let home;
let display;

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-start-'));
  display = await startXvfb(home);
});

after(() => {
  stopChild(display.xvfb);
  fs.rmSync(home, {recursive: true, force: true});
});

function run(env) {
  const base = {PATH: process.env.PATH, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), NO_AT_BRIDGE: '1'};
  return spawnSync(APP_BINARY, [], {env: {...base, ...env}, encoding: 'utf8', timeout: 30000});
}

test('without a display the shell fails to start and the process ends with a failure status', () => {
  const result = run({});
  assert.equal(result.status, 1, result.stderr);
  assert.match(result.stderr, /the shell failed to start: GTK could not be initialised/);
});

test('a data directory that cannot be created stops the process with its error', () => {
  const blocked = path.join(home, 'not-a-folder');
  fs.writeFileSync(blocked, 'a file where the data folder would go');
  const result = run({DISPLAY: display.display, XDG_DATA_HOME: blocked});
  assert.equal(result.status, 1, result.stderr);
  assert.match(result.stderr, /fatal error: the application could not start: /);
});
