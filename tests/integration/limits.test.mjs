// The local server under a flood of connections from another local
// process: it keeps its descriptors, answers the page and keeps protecting.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeEnv, start, waitFor } from './harness.mjs';

const DANGEROUS = '@echo off\r\nvssadmin delete shadows /all /quiet\r\n';

const openFds = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;

describe('connection flood', () => {
  let e, app;
  const flood = [];
  before(async () => {
    e = makeEnv();
    fs.mkdirSync(e.dataDir, { recursive: true });
    fs.writeFileSync(e.settingsFile, JSON.stringify({ cloud: false, notify: false }));
    fs.mkdirSync(path.join(e.dirs.home, 'Downloads'));
    // The usual soft limit of a desktop session.
    app = await start(e, ['--background'], { nofile: 1024 });
  });
  after(async () => {
    for (const s of flood) s.sock.destroy();
    await app.stop();
    e.cleanup();
  });

  test('1,100 one-byte connections neither blind protection nor the page', async () => {
    const baseline = openFds(app.proc.pid);
    for (let i = 0; i < 1100; i++) {
      const s = { sock: net.connect(app.port, '127.0.0.1'), connected: false, closed: false };
      s.sock.on('connect', () => { s.connected = true; s.sock.write('G'); });
      s.sock.on('error', () => {});
      s.sock.on('close', () => { s.closed = true; });
      flood.push(s);
    }
    const dropped = path.join(e.dirs.home, 'Downloads', 'during-flood.bat');
    fs.writeFileSync(dropped, DANGEROUS);

    let peak = 0;
    const sample = () => { peak = Math.max(peak, openFds(app.proc.pid)); };
    // Every connection got through the system's queue...
    await waitFor(() => { sample(); return flood.every((s) => s.connected || s.closed); }, 20000, 50,
      () => `${flood.filter((s) => s.connected || s.closed).length} of 1100 connected`);
    // ...and the server holds only a bounded share of them: the rest were
    // closed to make room.
    await waitFor(() => { sample(); return flood.filter((s) => s.closed).length >= 800; }, 20000, 50,
      () => `the server closed ${flood.filter((s) => s.closed).length} of 1100`);
    sample();
    assert.ok(peak - baseline <= 300, `open descriptors rose from ${baseline} to ${peak}`);

    // The page's polls are answered meanwhile.
    assert.equal((await app.req('GET', '/api/ping')).status, 200);
    const st = await app.api('/api/status');
    assert.equal(typeof st.settings, 'object');

    // Protection still sees and handles a file dropped during the flood.
    await waitFor(async () => (await app.api('/api/status')).events.some((ev) => ev.path === dropped),
      20000, 200, () => 'the file dropped during the flood was never scanned');

    // The half-sent requests left over are closed within seconds.
    await waitFor(() => flood.every((s) => s.closed), 20000, 100,
      () => `${flood.filter((s) => !s.closed).length} half-sent connections still open`);
  });
});
