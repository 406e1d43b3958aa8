// Real-time protection through the real binary: files written into a
// temporary profile are noticed, settled, scanned, judged and handled.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeEnv, sleep, start, waitFor } from './harness.mjs';

// Deletes shadow copies: a critical script finding, so the verdict is "dangerous".
const DANGEROUS = '@echo off\r\nvssadmin delete shadows /all /quiet\r\n';
// An image the PE reader rejects: only a low finding, so the verdict is "clean".
const CLEAN_EXE = 'MZ' + 'x'.repeat(200);

// A profile whose settings keep the hash-reputation service off: the tests
// must not reach for the network.
function profile(extra = {}) {
  const e = makeEnv();
  fs.mkdirSync(e.dataDir, { recursive: true });
  fs.writeFileSync(e.settingsFile, JSON.stringify({ cloud: false, notify: false, ...extra }));
  for (const d of ['Downloads', 'Desktop', 'Documents']) fs.mkdirSync(path.join(e.dirs.home, d));
  return e;
}

const eventsFor = (st, p) => st.events.filter((ev) => ev.path === p);

describe('real-time protection', () => {
  let e, app;
  const pre = () => path.join(e.dirs.home, 'Downloads', 'already-here.bat');
  before(async () => {
    e = profile();
    fs.writeFileSync(pre(), DANGEROUS);
    app = await start(e);
    await sleep(500); // the watch is armed and the poller took its baseline
  });
  after(async () => { await app.stop(); e.cleanup(); });

  test('a dangerous script in Downloads is alerted, quarantined, listed and recorded', async () => {
    const p = path.join(e.dirs.home, 'Downloads', 'invoice.bat');
    const t0 = Date.now();
    fs.writeFileSync(p, DANGEROUS);
    const st = await waitFor(async () => {
      const s = await app.api('/api/status');
      return eventsFor(s, p).length ? s : null;
    }, 10000, 100, 'an event for the script');
    assert.ok(Date.now() - t0 < 10000);
    const [ev] = eventsFor(st, p);
    assert.equal(ev.kind, 'file');
    assert.equal(ev.sev, 'critical');
    assert.equal(ev.en, 'New suspicious file: invoice.bat — automatically quarantined');
    assert.equal(ev.he, 'קובץ חשוד חדש: invoice.bat — הועבר לבידוד אוטומטית');
    assert.ok(!fs.existsSync(p), 'the original is gone');

    const alert = st.alerts.find((r) => r.path === p);
    assert.equal(alert.verdict, 'dangerous');
    assert.equal(alert.isolated, true);
    assert.ok(alert.findings.some((f) => f.code === 'ransom_prep'));

    const q = await app.api('/api/qlist');
    assert.equal(q.items.filter((i) => i.orig === p).length, 1);
    const h = await app.api('/api/history');
    const entry = h.items.find((i) => i.path === p);
    assert.equal(entry.source, 'watch');
    assert.equal(entry.verdict, 'dangerous');
  });

  test('a clean executable gives exactly one checked event with its layer count', async () => {
    const p = path.join(e.dirs.home, 'Desktop', 'tool.exe');
    fs.writeFileSync(p, CLEAN_EXE);
    await waitFor(async () => eventsFor(await app.api('/api/status'), p).length, 10000, 100);
    // A notice that leaves size and modification time as they were (a
    // permission change) does not scan the same version again.
    fs.chmodSync(p, 0o700);
    await sleep(5000);
    const evs = eventsFor(await app.api('/api/status'), p);
    assert.equal(evs.length, 1);
    assert.equal(evs[0].kind, 'checked');
    assert.equal(evs[0].sev, 'info');
    // The local engine plus Defender (switched on, absent here: it still counts).
    assert.equal(evs[0].en, 'Checked by 2 layers and found clean: tool.exe');
    assert.equal(evs[0].he, 'נבדק ב-2 שכבות ונמצא תקין: tool.exe');
    assert.ok(fs.existsSync(p));
  });

  test('a growing file is scanned once, after it stopped growing', async () => {
    const p = path.join(e.dirs.home, 'Downloads', 'big.exe');
    fs.writeFileSync(p, CLEAN_EXE);
    for (let i = 0; i < 10; i++) {
      await sleep(500);
      fs.appendFileSync(p, 'y'.repeat(4096));
      assert.equal(eventsFor(await app.api('/api/status'), p).length, 0, `scanned while growing (${i})`);
    }
    const lastWrite = Date.now();
    const st = await waitFor(async () => {
      const s = await app.api('/api/status');
      return eventsFor(s, p).length ? s : null;
    }, 10000, 100, 'an event for the grown file');
    const settled = Date.now() - lastWrite;
    assert.ok(settled >= 2000, `scanned ${settled} ms after the last write`);
    await sleep(3000);
    assert.equal(eventsFor(await app.api('/api/status'), p).length, 1);
  });

  test('temporary names, excluded places and files already there are left alone', async () => {
    const dl = path.join(e.dirs.home, 'Downloads');
    const partial = path.join(dl, 'setup.bat.crdownload');
    const excluded = [
      path.join(e.dirs.home, 'node_modules', 'pkg', 'install.bat'),
      path.join(e.dirs.home, '.cache', 'thing', 'run.bat'),
      path.join(e.dirs.home, 'Projects', '.git', 'hooks', 'post.bat'),
    ];
    fs.writeFileSync(partial, DANGEROUS);
    for (const x of excluded) {
      fs.mkdirSync(path.dirname(x), { recursive: true });
      fs.writeFileSync(x, DANGEROUS);
    }
    await sleep(7000);
    let st = await app.api('/api/status');
    for (const x of [partial, pre(), ...excluded]) {
      assert.equal(eventsFor(st, x).length, 0, x);
      assert.ok(fs.existsSync(x), x);
    }
    // The final name is noticed and handled.
    const done = path.join(dl, 'setup.bat');
    fs.renameSync(partial, done);
    st = await waitFor(async () => {
      const s = await app.api('/api/status');
      return eventsFor(s, done).length ? s : null;
    }, 10000, 100, 'the renamed download to be handled');
    assert.equal(eventsFor(st, done)[0].kind, 'file');
  });

  test('a new folder tree created and filled at once is covered', async () => {
    const deep = path.join(e.dirs.home, 'Work', 'unpacked', 'bin', 'x64');
    fs.mkdirSync(deep, { recursive: true });
    const p = path.join(deep, 'payload.cmd');
    fs.writeFileSync(p, DANGEROUS);
    const [ev] = await waitFor(async () => {
      const evs = eventsFor(await app.api('/api/status'), p);
      return evs.length ? evs : null;
    }, 10000, 100, 'an event for the file in the new tree');
    assert.equal(ev.kind, 'file');
    assert.equal(ev.sev, 'critical');
    assert.ok(!fs.existsSync(p), 'quarantined');
  });

  test('a folder moved into the profile has its files scanned', async () => {
    // From outside the profile, and out of an excluded place: neither was watched.
    const outside = path.join(e.root, 'outside', 'kit');
    fs.mkdirSync(path.join(outside, 'inner'), { recursive: true });
    fs.writeFileSync(path.join(outside, 'inner', 'setup.cmd'), DANGEROUS);
    const fromCache = path.join(e.dirs.home, '.cache', 'bundle');
    fs.mkdirSync(fromCache, { recursive: true });
    fs.writeFileSync(path.join(fromCache, 'run.bat'), DANGEROUS);
    await sleep(300);
    const moved = path.join(e.dirs.home, 'Work', 'kit');
    fs.mkdirSync(path.dirname(moved), { recursive: true });
    fs.renameSync(outside, moved);
    const desk = path.join(e.dirs.home, 'Desktop', 'bundle');
    fs.renameSync(fromCache, desk);
    for (const p of [path.join(moved, 'inner', 'setup.cmd'), path.join(desk, 'run.bat')]) {
      const st = await waitFor(async () => {
        const s = await app.api('/api/status');
        return eventsFor(s, p).length ? s : null;
      }, 15000, 100);
      assert.ok(st, `${p} was never scanned`);
      assert.equal(eventsFor(st, p)[0].kind, 'file');
    }
  });

  test('75 clean files: every one checked, the status lists the 60 newest first', async () => {
    const dir = path.join(e.dirs.home, 'Documents', 'batch');
    fs.mkdirSync(dir);
    const names = Array.from({ length: 75 }, (_, i) => path.join(dir, `f${i}.exe`));
    for (const n of names) fs.writeFileSync(n, CLEAN_EXE);
    const all = await waitFor(async () => {
      const s = await app.api('/api/status');
      return s.events.length === 60 && s.events.every((ev) => ev.path.startsWith(dir)) ? s : null;
    }, 20000, 200, 'the batch to fill the event list');
    assert.equal(all.events.length, 60);
    for (let i = 1; i < all.events.length; i++) assert.ok(all.events[i - 1].id > all.events[i].id);
    assert.equal(new Set(all.events.map((ev) => ev.path)).size, 60);
  });
});

describe('the protect switch', () => {
  let e, app;
  before(async () => { e = profile(); app = await start(e); await sleep(500); });
  after(async () => { await app.stop(); e.cleanup(); });

  test('off stops queueing; on takes a new baseline and protects again', async () => {
    const base = (await app.api('/api/status')).settings;
    assert.deepEqual(await app.api('/api/settings', { ...base, protect: false }), { ok: true });
    const st0 = await app.api('/api/status');
    assert.equal(st0.watch, false);
    const whileOff = path.join(e.dirs.home, 'Downloads', 'while-off.bat');
    fs.writeFileSync(whileOff, DANGEROUS);
    await sleep(6000);
    assert.equal(eventsFor(await app.api('/api/status'), whileOff).length, 0);

    assert.deepEqual(await app.api('/api/settings', { ...base, protect: true }), { ok: true });
    await sleep(5000); // a poller pass with protection on: the new baseline
    assert.equal(eventsFor(await app.api('/api/status'), whileOff).length, 0);
    assert.ok(fs.existsSync(whileOff));

    const after = path.join(e.dirs.home, 'Downloads', 'after-on.bat');
    fs.writeFileSync(after, DANGEROUS);
    await waitFor(async () => eventsFor(await app.api('/api/status'), after).length, 10000, 100);
  });
});

describe('a profile folder that is a link', () => {
  test('is watched through the link and reported under its real path', async () => {
    const e = profile();
    const real = path.join(e.root, 'real-home');
    fs.renameSync(e.dirs.home, real);
    fs.symlinkSync(real, e.dirs.home);
    const app = await start(e);
    try {
      assert.ok(await waitFor(async () => (await app.api('/api/status')).watch_ok, 10000, 100),
        'the linked profile was never armed');
      // Not one of the polled folders: only the watch can see it.
      fs.mkdirSync(path.join(e.dirs.home, 'Projects'));
      fs.writeFileSync(path.join(e.dirs.home, 'Projects', 'x.bat'), DANGEROUS);
      const p = path.join(real, 'Projects', 'x.bat');
      assert.ok(await waitFor(async () => eventsFor(await app.api('/api/status'), p).length, 15000, 100),
        'the file under the linked profile was not handled');
    } finally {
      await app.stop();
      e.cleanup();
    }
  });

  test('a profile that cannot be watched says so in the status', async () => {
    const e = profile();
    const missing = path.join(e.root, 'gone-home');
    e.env.USERPROFILE = missing;
    const app = await start(e);
    try {
      const st = await waitFor(async () => {
        const s = await app.api('/api/status');
        return s.watch_error ? s : null;
      }, 10000, 100);
      assert.ok(st, 'no watch error in the status');
      assert.equal(st.watch_ok, false);
      assert.ok(st.watch_error.includes('gone-home'), st.watch_error);
    } finally {
      await app.stop();
      e.cleanup();
    }
  });
});

describe('a burst of files while the second opinion is slow', () => {
  test('three scans at a time, no thread per file, every dangerous file still handled', async () => {
    const e = profile({ auto_q: true });
    // The Defender stand-in holds every scan until the test lets it go.
    const release = path.join(e.root, 'release');
    const defDir = path.join(e.dirs.pf, 'Windows Defender');
    fs.mkdirSync(defDir, { recursive: true });
    const log = path.join(e.dirs.logs, 'defender.log');
    fs.writeFileSync(path.join(defDir, 'MpCmdRun.exe'),
      `#!/bin/sh\necho call >> '${log}'\nwhile [ ! -e '${release}' ]; do /bin/sleep 0.05; done\n`, { mode: 0o755 });
    const app = await start(e);
    const threads = () => Number(/Threads:\s+(\d+)/.exec(fs.readFileSync(`/proc/${app.proc.pid}/status`, 'utf8'))[1]);
    const calls = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').length - 1 : 0);
    try {
      await sleep(500);
      const dl = path.join(e.dirs.home, 'Downloads');
      const dangerous = [];
      for (let i = 0; i < 300; i++) {
        const p = path.join(dl, `f${i}.${i % 15 === 0 ? 'bat' : 'exe'}`);
        fs.writeFileSync(p, i % 15 === 0 ? DANGEROUS : CLEAN_EXE);
        if (i % 15 === 0) dangerous.push(p);
      }
      assert.ok(await waitFor(() => calls() >= 3, 20000, 50), 'the scans never reached Defender');
      // Settled files wait in the table and the queue, not in threads of their own.
      let peak = 0;
      for (const end = Date.now() + 4000; Date.now() < end; await sleep(100)) peak = Math.max(peak, threads());
      assert.ok(peak < 40, `${peak} threads while 300 files wait`);
      assert.equal(calls(), 3, 'more than three scans at once');
      const t0 = Date.now();
      await app.api('/api/status');
      assert.ok(Date.now() - t0 < 1000, 'the status answer took over a second');

      fs.writeFileSync(release, '');
      const q = await waitFor(async () => {
        const items = (await app.api('/api/qlist')).items ?? [];
        return dangerous.every((p) => items.some((i) => i.orig === p)) ? items : null;
      }, 120000, 500);
      assert.ok(q, 'not every dangerous file of the burst was quarantined');
      assert.ok(await waitFor(() => calls() === 300, 60000, 200), `${calls()} of 300 files reached Defender`);
    } finally {
      await app.stop();
      e.cleanup();
    }
  });
});

describe('status', () => {
  test('a fresh start: score 90, no scan results, no alerts', async () => {
    const e = makeEnv();
    const app = await start(e);
    try {
      const st = await app.api('/api/status');
      assert.deepEqual(Object.keys(st), ['running', 'phase', 'scanned', 'cloud', 'errors', 'results', 'found', 'total', 'eta', 'stopped',
        'alerts', 'watch', 'settings', 'version', 'windows', 'system', 'score', 'todo', 'events', 'net',
        'watch_ok', 'watch_error']);
      assert.equal(st.score, 90);
      assert.deepEqual(st.todo, ['vpn', 'autostart']);
      assert.equal(st.results, null);
      assert.equal(st.alerts, null);
      assert.equal(st.running, false);
      assert.equal(st.phase, '');
      assert.equal(st.watch, true);
      assert.equal(st.version, '2.5.0');
      assert.equal(st.windows, true);
      assert.equal(st.system, 'linux');
      assert.deepEqual(st.events, []);
      assert.deepEqual(st.net, { flood: false, recv_pps: 0, sent_pps: 0, vpn: false, firewall_ok: false, firewall_known: false,
        def_realtime: false, def_known: false });
      const armed = await waitFor(async () => (await app.api('/api/status')).watch_ok, 10000, 100);
      assert.equal(armed, true, 'the profile watch was never armed');
      assert.equal((await app.api('/api/status')).watch_error, '');
    } finally {
      await app.stop();
      e.cleanup();
    }
  });
});
