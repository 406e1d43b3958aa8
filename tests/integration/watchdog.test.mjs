// The idle watchdog for real: these wait out its minutes, so they run as a
// suite of their own beside the others.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import { calls, fakeTool, makeEnv, sleep, start, waitFor } from './harness.mjs';

test('without background protection an unused process ends after 180 s', { timeout: 240000 }, async () => {
  const e = makeEnv();
  fs.mkdirSync(e.dataDir, { recursive: true });
  fs.writeFileSync(e.settingsFile, JSON.stringify({ background: false }));
  const t0 = Date.now();
  const app = await start(e);
  const code = await Promise.race([app.exited, sleep(220000).then(() => 'still running')]);
  const took = (Date.now() - t0) / 1000;
  assert.equal(code, 0);
  assert.ok(took > 180 && took < 200, `ended after ${took} s`);
  assert.ok(!fs.existsSync(e.instanceFile));
  e.cleanup();
});

test('closing the page with background protection on tells the user once', { timeout: 120000 }, async () => {
  const e = makeEnv();
  const notes = fakeTool(e, 'notify-send');
  const app = await start(e);
  await app.api('/api/ping');  // the page was in use
  await waitFor(() => calls(notes).length === 1, 45000, 500, 'no notice');
  assert.deepEqual(calls(notes)[0],
    ['Kestrane', 'ממשיך להגן ברקע. פתח את Kestrane Scanner שוב כדי לראות את הסטטוס.']);
  await app.api('/api/ping');
  await sleep(35000);
  assert.equal(calls(notes).length, 1, 'the notice is shown once per process');
  assert.equal(app.proc.exitCode, null, 'background protection keeps the process');
  await app.stop();
  e.cleanup();
});
