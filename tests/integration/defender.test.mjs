// Defender's card routes through the real binary: a fake scanner that ends
// when the test lets it, and a fake PowerShell answering the detections.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeEnv, fakeTool, calls, start, waitFor } from './harness.mjs';

test('one job at a time, exit 2 is a found threat, detections read afresh', async () => {
  const e = makeEnv();
  fs.mkdirSync(e.dataDir, { recursive: true });
  fs.writeFileSync(e.settingsFile, JSON.stringify({ protect: false, stealer: false, net_guard: false, cloud: false, notify: false }));
  const go = path.join(e.root, 'go');
  const scanner = path.join(e.dirs.pf, 'Windows Defender', 'MpCmdRun.exe');
  fs.mkdirSync(path.dirname(scanner), { recursive: true });
  const log = path.join(e.dirs.logs, 'mp.log');
  fs.writeFileSync(scanner, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${log}'\nwhile [ ! -e '${go}' ]; do /bin/sleep 0.05; done\nexit 2\n`, { mode: 0o755 });
  const threat = '{"name":"Trojan:Win32/Fake","time":"2026-12-16T03:20:00","ok":false,"res":"containerfile:_C:\\\\a.zip; file:_C:\\\\b.exe"}';
  fakeTool(e, 'powershell', `case "$6" in *Get-MpThreatDetection*) printf '%s' '${threat}';; esac`);
  const app = await start(e);
  try {
    let d = await app.api('/api/defender');
    assert.equal(d.available, true);
    assert.equal(d.job, '');
    assert.equal(d.last, '');
    assert.deepEqual(d.threats, [{ name: 'Trojan:Win32/Fake', time: '2026-12-16T03:20:00', ok: false, res: 'C:\\a.zip; C:\\b.exe' }]);
    assert.equal(d.known, false);

    assert.deepEqual(await app.api('/api/defender/run', { kind: 'quick' }), { ok: true });
    assert.equal((await app.api('/api/defender')).job, 'quick');
    assert.deepEqual(await app.api('/api/defender/run', { Kind: 'full' }), { ok: false, error: 'busy' });
    assert.deepEqual(await app.api('/api/defender/run', { Kind: 'nap' }), { ok: false, error: 'bad kind' });
    fs.writeFileSync(go, '');
    d = await waitFor(async () => {
      const x = await app.api('/api/defender');
      return x.job === '' ? x : null;
    }, 15000, 50, 'the quick scan to end');
    assert.equal(d.last, 'ok');
    assert.equal(fs.readFileSync(log, 'utf8'), '-Scan -ScanType 1\n');
    const alerts = (await app.api('/api/status')).events.filter((ev) => ev.sev === 'critical' && ev.kind === 'file');
    assert.equal(alerts.length, 1);
    assert.equal(alerts[0].he, 'Windows Defender מצא איום בסריקה — פרטים בלשונית ההגנה בזמן אמת');

    fs.rmSync(scanner);
    assert.equal((await app.api('/api/defender')).available, false);
    assert.deepEqual(await app.api('/api/defender/run', { Kind: 'update' }), { ok: false, error: 'defender not found' });
  } finally {
    await app.stop();
    e.cleanup();
  }
});
