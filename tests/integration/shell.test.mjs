// The program's shell through the real binary: guard, page, settings,
// events, start-up and hand-over.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { calls, fakeTool, makeEnv, request, runToEnd, sleep, start, waitFor } from './harness.mjs';

const KEY = '0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef';

describe('guard and page', () => {
  let e, app;
  before(async () => { e = makeEnv(); app = await start(e); });
  after(async () => { await app.stop(); e.cleanup(); });

  test('loopback host, token and method decide before any handler', async () => {
    const local = `127.0.0.1:${app.port}`;
    const cases = [
      ['GET', '/api/ping', {}, 200, '{"ok":true}\n'],
      ['POST', '/api/ping', { body: '{}' }, 200, '{"ok":true}\n'],
      ['GET', '/api/ping', { host: `localhost:${app.port}` }, 403, 'forbidden\n'],
      ['GET', '/api/ping', { host: `[::1]:${app.port}` }, 403, 'forbidden\n'],
      ['GET', '/api/ping', { host: '127.0.0.1' }, 403, 'forbidden\n'],
      ['GET', '/api/ping', { noToken: true }, 403, 'forbidden\n'],
      ['GET', '/api/ping', { token: app.token.toUpperCase() }, 403, 'forbidden\n'],
      ['GET', '/api/status', { token: app.token.slice(1) }, 403, 'forbidden\n'],
      ['GET', '/api/quit', {}, 405, 'method\n'],
      ['GET', '/api/settings', {}, 405, 'method\n'],
      ['PUT', '/api/event/done', { body: '{}' }, 405, 'method\n'],
      ['GET', '/api/nothing-here', {}, 403, 'forbidden\n'],
      ['GET', '/api/quit', { host: local, noToken: true }, 403, 'forbidden\n'],
    ];
    for (const [method, p, opts, status, body] of cases) {
      const r = await app.req(method, p, opts);
      assert.equal(r.status, status, `${method} ${p} ${JSON.stringify(opts)}`);
      assert.equal(r.body, body);
    }
    const r = await app.req('GET', '/api/ping');
    assert.equal(r.headers['content-type'], 'application/json');
    assert.equal(r.headers['cache-control'], 'no-store');
  });

  test('the page is served only at / with the token, with its headers and icon', async () => {
    const ok = await request(app.port, 'GET', `/?t=${app.token}`);
    assert.equal(ok.status, 200);
    assert.equal(ok.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(ok.headers['content-security-policy'],
      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    assert.equal(ok.headers['x-frame-options'], 'DENY');
    assert.equal(ok.headers['referrer-policy'], 'no-referrer');
    assert.ok(!ok.body.includes('{{ICON}}'));
    assert.match(ok.body, /data:image\/png;base64,iVBORw0KGgo/);
    const refused = [
      `/?t=${app.token.slice(0, -1)}`,
      '/',
      `/index.html?t=${app.token}`,
      `/icon.png?t=${app.token}`,
      `//?t=${app.token}`,
    ];
    for (const p of refused) {
      const r = await request(app.port, 'GET', p);
      assert.equal(r.status, 403, p);
      assert.equal(r.body, 'forbidden\n');
    }
    const wrongHost = await request(app.port, 'GET', `/?t=${app.token}`, { host: `localhost:${app.port}` });
    assert.equal(wrongHost.status, 403);
    const post = await request(app.port, 'POST', `/?t=${app.token}`, { body: '{}' });
    assert.equal(post.status, 200);
  });

  test('events: done for unknown ids is fine, bad bodies are not errors', async () => {
    for (const body of ['{"ID": 0}', '{"id": 12345}', 'not json', '', '{"ID":"1"}']) {
      const r = await app.req('POST', '/api/event/done', { body });
      assert.equal(r.status, 200, body);
      assert.equal(r.body, '{"ok":true}\n');
    }
  });
});

describe('settings', () => {
  let e, app;
  before(async () => { e = makeEnv(); app = await start(e); });
  after(async () => { await app.stop(); e.cleanup(); });

  test('a fresh start reports the defaults and the fresh-start score', async () => {
    assert.ok(!fs.existsSync(e.settingsFile));
    const s = await app.api('/api/status');
    assert.deepEqual(s.settings, {
      protect: true, auto_q: true, stealer: true, net_guard: true, defender: true, autostart: false,
      background: true, cloud: true, notify: true, vt_key: '', context_menu: true, schedule: 'off',
      sched_mode: 'quick', usb_scan: true, exclusions: { folders: [], files: [], extensions: [] },
    });
    assert.equal(s.score, 90);
    assert.deepEqual(s.todo, ['vpn', 'autostart']);
    assert.equal(s.results, null);
    assert.equal(s.running, false);
    assert.equal(s.phase, '');
    assert.equal(s.version, '2.5.0');
    assert.equal(s.windows, true);
  });

  test('the body replaces the whole record; the key follows its rules', async () => {
    const base = (await app.api('/api/status')).settings;
    assert.deepEqual(await app.api('/api/settings', { ...base, vt_key: KEY, schedule: 'daily' }), { ok: true });
    // The page is shown that a key is stored, never the key.
    const answer = (await app.req('GET', '/api/status')).body;
    assert.ok(!answer.includes(KEY) && !answer.includes(KEY.slice(8, 40)), 'key in the status answer');
    let s = (await app.api('/api/status')).settings;
    assert.equal(s.vt_key, '********');
    assert.equal(s.schedule, 'daily');
    // The record sent back with that text keeps the key.
    await app.api('/api/settings', { ...s, schedule: 'weekly' });
    assert.equal((await app.api('/api/status')).settings.vt_key, '********');
    const file = fs.readFileSync(e.settingsFile, 'utf8');
    assert.ok(!file.includes(KEY), 'key in the clear on disk');
    assert.equal(fs.statSync(e.settingsFile).mode & 0o777, 0o600);
    assert.equal(fs.statSync(e.dataDir).mode & 0o777, 0o700);

    await app.api('/api/settings', { ...s, vt_key: KEY.slice(0, 63) });
    assert.equal((await app.api('/api/status')).settings.vt_key, '********');
    await app.api('/api/settings', { ...s, VT_KEY: 'zz' + KEY.slice(2) });
    assert.equal((await app.api('/api/status')).settings.vt_key, '********');
    await app.api('/api/settings', { ...s, vt_key: '   ' });
    assert.equal((await app.api('/api/status')).settings.vt_key, '');

    // Keys in any case; a wrong-typed key is that key's zero value.
    await app.api('/api/settings', { ...base, PROTECT: false, Notify: 'yes' });
    s = (await app.api('/api/status')).settings;
    assert.equal(s.protect, false);
    assert.equal(s.notify, false);
    assert.equal(s.stealer, true);

    assert.deepEqual(await app.api('/api/settings', {}), { ok: true });
    s = (await app.api('/api/status')).settings;
    assert.deepEqual(s, {
      protect: false, auto_q: false, stealer: false, net_guard: false, defender: false, autostart: false,
      background: false, cloud: false, notify: false, vt_key: '', context_menu: false, schedule: '',
      sched_mode: '', usb_scan: false, exclusions: { folders: [], files: [], extensions: [] },
    });
    const st = await app.api('/api/status');
    assert.equal(st.score, 45);
    assert.deepEqual(st.todo, ['protect', 'stealer', 'netguard', 'vpn', 'autostart']);
  });

  test('a body that does not decode changes nothing and says so', async () => {
    const base = (await app.api('/api/status')).settings;
    await app.api('/api/settings', { ...base, protect: true, cloud: true, schedule: 'weekly' });
    const before = (await app.api('/api/status')).settings;
    const bad = [
      '{"protect": false',
      'garbage',
      '',
      '[{"protect":false}]',
      Buffer.from([0x7b, 0x22, 0x70, 0x22, 0x3a, 0x22, 0xff, 0xfe, 0x22, 0x7d]),
      '{"protect":false,"pad":"' + 'x'.repeat(70000) + '"}',
    ];
    for (const body of bad) {
      const r = await app.req('POST', '/api/settings', { body });
      assert.equal(r.status, 200);
      assert.deepEqual(JSON.parse(r.body), { ok: false, error: 'invalid settings' });
      assert.deepEqual((await app.api('/api/status')).settings, before);
    }
  });

  test('concurrent saves leave file and memory on the same record', async () => {
    const base = (await app.api('/api/status')).settings;
    await Promise.all(Array.from({ length: 24 }, (_, i) =>
      app.api('/api/settings', { ...base, schedule: `s${i}`, protect: i % 2 === 0 })));
    const mem = (await app.api('/api/status')).settings;
    const disk = JSON.parse(fs.readFileSync(e.settingsFile, 'utf8'));
    assert.equal(disk.schedule, mem.schedule);
    assert.equal(disk.protect, mem.protect);
    assert.deepEqual(fs.readdirSync(e.dataDir).filter((f) => f.endsWith('.tmp')), []);
  });

  test('the protected key and the switches survive a restart', async () => {
    const base = (await app.api('/api/status')).settings;
    await app.api('/api/settings', { ...base, vt_key: KEY, usb_scan: false });
    assert.equal(await app.stop(), 0);
    assert.ok(!fs.existsSync(e.instanceFile), 'quit removes the instance file');
    app = await start(e);
    const s = (await app.api('/api/status')).settings;
    assert.equal(s.vt_key, '********');  // a key was read back
    assert.equal(s.usb_scan, false);
  });
});

describe('start-up', () => {
  test('unreadable state files count as missing', async () => {
    const e = makeEnv();
    fs.mkdirSync(e.dataDir, { recursive: true });
    fs.writeFileSync(e.settingsFile, '{"notify": false, "protect": ');
    fs.writeFileSync(e.instanceFile, '\xff\xfe garbage');
    const app = await start(e);
    const s = await app.api('/api/status');
    assert.equal(s.settings.notify, true);
    const inst = JSON.parse(fs.readFileSync(e.instanceFile, 'utf8'));
    assert.deepEqual(Object.keys(inst), ['addr', 'token', 'pid']);
    assert.match(inst.token, /^[0-9a-f]{32}$/);
    assert.match(inst.addr, /^127\.0\.0\.1:\d+$/);
    assert.equal(fs.statSync(e.instanceFile).mode & 0o777, 0o600);
    await app.stop();
    e.cleanup();
  });

  test('a second start hands over: plain opens a window, background only pings', async () => {
    const e = makeEnv();
    const browser = fakeTool(e, 'chromium');
    const app = await start(e);
    assert.deepEqual(calls(browser), [], 'a --background start opens no window');

    const plain = await runToEnd(e, []);
    assert.equal(plain.code, 0);
    const opened = await waitFor(() => calls(browser).length === 1);
    assert.ok(opened);
    assert.deepEqual(calls(browser)[0], [`--app=http://${app.addr}/?t=${app.token}`, '--window-size=1180,780']);

    const bg = await runToEnd(e, ['--background']);
    assert.equal(bg.code, 0);
    await sleep(300);
    assert.equal(calls(browser).length, 1);

    // /api/show opens a further window every time.
    await app.api('/api/show');
    await app.api('/api/show');
    await waitFor(() => calls(browser).length === 3, 5000, 25);
    // The instance file still names the first process.
    assert.equal(JSON.parse(fs.readFileSync(e.instanceFile, 'utf8')).pid, app.proc.pid);
    await app.stop();
    e.cleanup();
  });

  test('without a browser the default handler opens the page', async () => {
    const e = makeEnv();
    const opener = fakeTool(e, 'xdg-open');
    const app = await start(e, []);
    await waitFor(() => calls(opener).length === 1, 5000, 25);
    assert.deepEqual(calls(opener)[0], [`http://${app.addr}/?t=${app.token}`]);
    await app.stop();
    e.cleanup();
  });

  test('a stale instance file is overwritten by the next start', async () => {
    const e = makeEnv();
    const first = await start(e);
    first.proc.kill('SIGKILL');
    await first.exited;
    assert.ok(fs.existsSync(e.instanceFile));
    const t0 = Date.now();
    const second = await start(e);
    assert.ok(Date.now() - t0 < 5000);
    assert.notEqual(second.token, first.token);
    assert.equal((await second.api('/api/ping')).ok, true);
    await second.stop();
    e.cleanup();
  });
});

test('history still waiting for its write is written on quit and read by the next start', async () => {
  const e = makeEnv();
  fs.mkdirSync(e.dataDir, { recursive: true });
  fs.writeFileSync(e.settingsFile, JSON.stringify({ cloud: false, notify: false, defender: false }));
  const dir = path.join(e.root, 'found');
  fs.mkdirSync(dir);
  const bad = path.join(dir, 'bad.bat');
  fs.writeFileSync(bad, '@echo off\r\nvssadmin delete shadows /all /quiet\r\n');
  const hist = path.join(e.dirs.roam, 'TorvelleScanner', 'history.json');
  let app = await start(e);
  try {
    assert.deepEqual(await app.api('/api/scanpath', { Path: dir }), { ok: true });
    await waitFor(async () => {
      const st = await app.api('/api/status');
      return st.phase === 'done' && (st.results || []).length === 1;
    }, 60000, 25, 'the folder scan with one result');
    // Quit at once, well within the history's write delay.
    await app.stop();
    const items = JSON.parse(fs.readFileSync(hist, 'utf8'));
    assert.deepEqual(items.map((i) => [i.path, i.source]), [[bad, 'folder']]);
    app = await start(e);
    assert.deepEqual((await app.api('/api/history')).items.map((i) => i.path), [bad]);
  } finally {
    await app.stop();
    e.cleanup();
  }
});
