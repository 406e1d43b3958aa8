// The process watcher through the real binary, with real processes started
// from copies of sleep in a temporary profile.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { BIN, calls, fakeTool, makeEnv, sleep, start, waitFor } from './harness.mjs';

const procEvents = (st, p) => st.events.filter((ev) => ev.kind === 'process' && ev.path === p);

function runImage(p, args = ['60']) {
  const c = spawn(p, args, { stdio: 'ignore' });
  c.gone = new Promise((r) => c.on('exit', () => r()));
  return c;
}
const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
const imageOf = (pid) => { try { return fs.readlinkSync(`/proc/${pid}/exe`); } catch { return ''; } };

describe('process watcher', () => {
  let e, app, dl, safeDir, notes;
  const kids = [];
  const run = (p, args) => { const c = runImage(p, args); kids.push(c); return c; };
  const status = () => app.api('/api/status');
  async function alertFor(p, pid, ms = 8000) {
    const ev = await waitFor(async () => procEvents(await status(), p).find((x) => x.pid === pid), ms, 100);
    assert.ok(ev, `no process alert for ${p} (${pid}) within ${ms} ms`);
    return ev;
  }

  before(async () => {
    e = makeEnv();
    fs.mkdirSync(e.dataDir, { recursive: true });
    fs.writeFileSync(e.settingsFile, JSON.stringify({ cloud: false, notify: true, auto_q: false }));
    notes = fakeTool(e, 'notify-send');
    dl = path.join(e.dirs.home, 'Downloads');
    fs.mkdirSync(dl);
    for (const n of ['invoice.pdf.exe', 'invoice.pdf.scr', 'updater', 'early.pdf.exe', 'probe.pdf.exe', 'shell.pdf.exe'])
      fs.copyFileSync(n === 'shell.pdf.exe' ? '/bin/sh' : '/bin/sleep', path.join(dl, n));
    // A folder outside every risky place: beside the binary.
    safeDir = fs.mkdtempSync(path.join(path.dirname(BIN), 'kes-safe-'));
    fs.copyFileSync('/bin/sleep', path.join(safeDir, 'invoice.pdf.exe'));
    run(path.join(dl, 'early.pdf.exe'));
    app = await start(e);
    // The first protected pass only learns; a probe started again and
    // again tells when a new process is checked.
    const probe = path.join(dl, 'probe.pdf.exe');
    let ok = false;
    for (let i = 0; i < 20 && !ok; i++) {
      const c = run(probe);
      // A miss here is retried with a fresh process, so a time-out only ends this try.
      ok = await waitFor(async () => procEvents(await status(), probe).length > 0, 1500, 100).then(Boolean, () => false);
      c.kill('SIGKILL');
    }
    assert.ok(ok, 'the watcher never checked a new process');
  });
  after(async () => {
    for (const c of kids) c.kill('SIGKILL');
    await app.stop();
    e.cleanup();
    fs.rmSync(safeDir, { recursive: true, force: true });
  });

  test('double extensions alert with pid and verdict severity; stop quarantines and marks done', async () => {
    for (const n of ['invoice.pdf.exe', 'invoice.pdf.scr']) {
      const p = path.join(dl, n);
      const c = run(p);
      const ev = await alertFor(p, c.pid, 6500);
      const h = (await app.api('/api/history')).items.find((i) => i.path === p);
      assert.equal(h.source, 'process');
      assert.notEqual(h.verdict, 'clean');
      assert.equal(ev.sev, h.verdict === 'dangerous' ? 'critical' : 'high');
      assert.equal(ev.en, `A suspicious program is running: ${n} (from ${dl})`);
      assert.equal(ev.he, `תוכנה חשודה רצה עכשיו: ${n} (מ-${dl})`);

      assert.deepEqual(await app.api('/api/kill', { ID: ev.id }), { ok: true });
      await c.gone;
      assert.ok(!fs.existsSync(p), 'the image left its place');
      const q = await app.api('/api/qlist');
      assert.equal(q.items.filter((i) => i.orig === p).length, 1);
      assert.equal(procEvents(await status(), p).find((x) => x.id === ev.id).done, true);
    }
  });

  test('the same suspicious program alerts on every start but notifies once', async () => {
    const p = path.join(e.dirs.home, 'Desktop', 'again.pdf.exe');
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.copyFileSync('/bin/sleep', p);
    for (let i = 0; i < 2; i++) {
      const c = run(p);
      await alertFor(p, c.pid);
      c.kill('SIGKILL');
      await c.gone;
    }
    assert.equal(procEvents(await status(), p).length, 2);
    // The file watch also reports the new copy; only the program alerts count here.
    const shown = calls(notes).filter((a) => a.join(' ').includes('תוכנה חשודה רצה עכשיו: again.pdf.exe'));
    assert.equal(shown.length, 1);
  });

  test('a clean program is checked once per version, quietly', async () => {
    const p = path.join(dl, 'updater');
    const hist = async () => (await app.api('/api/history')).items.filter((i) => i.path === p);
    // The suspicious runs above prove a pass happened after each start:
    // here a marker program started after the clean one shows the pass.
    const marker = path.join(dl, 'marker.pdf.exe');
    fs.copyFileSync('/bin/sleep', marker);
    for (let i = 0; i < 2; i++) {
      const c = run(p);
      const m = run(marker);
      await alertFor(marker, m.pid);
      assert.ok(alive(c.pid));
      c.kill('SIGKILL'); m.kill('SIGKILL');
      await c.gone; await m.gone;
    }
    assert.equal((await hist()).length, 0);
    const st = await status();
    assert.equal(procEvents(st, p).length, 0);
  });

  test('a program running before protection, or from elsewhere, is never checked', async () => {
    const safe = path.join(safeDir, 'invoice.pdf.exe');
    const c = run(safe);
    const marker = path.join(dl, 'marker2.pdf.exe');
    fs.copyFileSync('/bin/sleep', marker);
    const m = run(marker);
    await alertFor(marker, m.pid);
    const st = await status();
    assert.equal(st.events.filter((ev) => ev.path === safe).length, 0);
    assert.equal(st.events.filter((ev) => ev.path === path.join(dl, 'early.pdf.exe')).length, 0);
    c.kill('SIGKILL'); m.kill('SIGKILL');
  });

  test('stop refuses a file event, an unknown id, an ended or replaced process', async () => {
    // A "file" event: made by the real-time file watch from a new script.
    const bat = path.join(dl, 'x.bat');
    fs.writeFileSync(bat, '@echo off\r\nvssadmin delete shadows /all /quiet\r\n');
    const fileEv = await waitFor(async () => (await status()).events.find((ev) => ev.kind === 'file' && ev.path === bat), 10000, 100);
    assert.ok(fileEv, 'no file event');
    assert.deepEqual(await app.api('/api/kill', { ID: fileEv.id }), { ok: false, error: 'not allowed' });
    assert.deepEqual(await app.api('/api/kill', { ID: 999999 }), { ok: false, error: 'not allowed' });

    // The process ended: its alert can no longer stop anything.
    const p = path.join(dl, 'invoice.pdf.exe');
    fs.copyFileSync('/bin/sleep', p);
    const ended = run(p);
    const ev1 = await alertFor(p, ended.pid);
    ended.kill('SIGKILL');
    await ended.gone;
    assert.deepEqual(await app.api('/api/kill', { ID: ev1.id }), { ok: false, error: 'the program is no longer running' });
    assert.ok(fs.existsSync(p), 'nothing was quarantined');

    // The same ID now runs another program (the shell replaced itself).
    const sh = path.join(dl, 'shell.pdf.exe');
    const c = run(sh, ['-c', "trap 'exec /bin/sleep 60' USR1; while :; do sleep 0.1; done"]);
    const ev2 = await alertFor(sh, c.pid);
    process.kill(c.pid, 'SIGUSR1');
    assert.ok(await waitFor(() => imageOf(c.pid) === '/usr/bin/sleep' || imageOf(c.pid) === '/bin/sleep', 5000), 'the shell did not exec');
    assert.deepEqual(await app.api('/api/kill', { ID: ev2.id }), { ok: false, error: 'the program is no longer running' });
    assert.ok(alive(c.pid), 'the other program still runs');
    assert.ok(fs.existsSync(sh));
    const done = (await status()).events.find((x) => x.id === ev2.id);
    assert.ok(!done.done);
  });
});
