// Scan runs through the real binary: starting them, following them in
// /api/status, their results, history and notifications.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeEnv, fakeTool, calls, start, runToEnd, waitFor, sleep } from './harness.mjs';

const DANGEROUS = '@echo off\r\nvssadmin delete shadows /all /quiet\r\n';
const SUSPICIOUS = '@echo off\r\nschtasks /create /tn x /tr y\r\n';

function write(p, text) {
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, text);
}

// A profile with quiet settings: no protection workers, Defender off, the
// cloud as asked; notify-send recorded.
function profile(cloud = false) {
  const e = makeEnv();
  write(e.settingsFile, JSON.stringify({
    protect: false, auto_q: false, stealer: false, net_guard: false, defender: false,
    background: true, cloud, notify: true, context_menu: false, usb_scan: false,
  }));
  e.notes = fakeTool(e, 'notify-send');
  return e;
}

async function done(app, ms = 120000) {
  return waitFor(async () => {
    const s = await app.api('/api/status');
    return s.phase === 'done' && !s.running ? s : null;
  }, ms, 50, 'the scan run to end');
}

test('a quick scan stops at the limit inside Downloads and the second start is dropped', async () => {
  const e = profile();
  const dl = path.join(e.dirs.home, 'Downloads');
  fs.mkdirSync(dl, { recursive: true });
  for (let i = 0; i < 4100; i++) fs.writeFileSync(path.join(dl, `f${String(i).padStart(5, '0')}.exe`), 'x');
  write(path.join(dl, 'zzzz', 'late.bat'), DANGEROUS);            // after the limit in walk order
  write(path.join(e.dirs.home, 'Desktop', 'desk.bat'), DANGEROUS);
  write(path.join(e.dirs.tmp, 'tmp.bat'), DANGEROUS);
  const app = await start(e);
  try {
    assert.deepEqual(await app.api('/api/scan', { Mode: 'quick' }), { ok: true });
    const phases = [];
    let full;
    const s = await waitFor(async () => {
      const st = await app.api('/api/status');
      if (phases.at(-1) !== st.phase) phases.push(st.phase);
      if (st.running && full === undefined) full = await app.api('/api/scan', { Mode: 'full' });
      return st.phase === 'done' && !st.running ? st : null;
    }, 120000, 10, 'the run to end');
    assert.deepEqual(full, { ok: true });
    assert.equal(s.scanned, 4000);
    assert.equal(s.errors, 0);
    assert.equal(s.cloud, 'off');
    assert.equal(s.results, null);
    // Phases only move forward.
    const order = ['collect', 'scan', 'cloud', 'done'];
    const seen = phases.filter((p) => order.includes(p));
    assert.deepEqual(seen, [...seen].sort((a, b) => order.indexOf(a) - order.indexOf(b)));
    assert.ok(seen.includes('scan') && seen.at(-1) === 'done', phases.join(','));
    // Nothing from the full scan that was asked for meanwhile.
    await sleep(300);
    assert.equal((await app.api('/api/status')).scanned, 4000);
    assert.deepEqual((await app.api('/api/history')).items, null);
    await waitFor(() => calls(e.notes).length >= 1, 3000, 25, 'the notification');
    assert.deepEqual(calls(e.notes), [['Kestrane Scanner', 'הסריקה הסתיימה: לא נמצא כלום חשוד']]);
  } finally {
    await app.stop();
    e.cleanup();
  }
});

test('folder scans: the folder error, root rules, size rules and an undecodable body', async () => {
  const e = profile();
  const root = path.join(e.dirs.home, 'proj', 'node_modules');
  write(path.join(root, 'pkg', 'run.bat'), DANGEROUS);
  write(path.join(root, '.git', 'hook.bat'), DANGEROUS);
  write(path.join(root, 'pkg', 'node_modules', 'dep.bat'), DANGEROUS);
  write(path.join(root, 'tiny.bat'), 'vssadmin delete shadows'); // 23 bytes, still scanned
  write(path.join(root, 'tiny'), 'MZ' + 'x'.repeat(61));           // 63 bytes, no extension: not scanned
  write(path.join(root, 'big'), 'MZ' + 'x'.repeat(62));            // 64 bytes starting with MZ
  write(path.join(e.dirs.home, 'Downloads', 'dl.bat'), SUSPICIOUS);
  const app = await start(e);
  try {
    const file = path.join(root, 'pkg', 'run.bat');
    assert.deepEqual(await app.api('/api/scan', { Mode: 'folder', Path: file }), { ok: false, error: 'folder' });
    assert.deepEqual(await app.api('/api/scan', { mode: 'folder', path: path.join(root, 'nope') }), { ok: false, error: 'folder' });
    assert.equal((await app.api('/api/status')).phase, '');

    assert.deepEqual(await app.api('/api/scan', { Mode: 'folder', Path: root }), { ok: true });
    let s = await done(app);
    assert.equal(s.scanned, 3);  // run.bat, tiny.bat, big
    assert.deepEqual(s.results.map((r) => path.relative(root, r.path)).sort(), ['pkg/run.bat', 'tiny.bat']);
    assert.ok(s.results.every((r) => r.verdict === 'dangerous' && r.isolated === false));

    // A body that is not JSON counts as an empty mode: a quick scan with an empty source.
    assert.deepEqual(await app.api('/api/scan', '{"Mode": '), { ok: true });
    s = await waitFor(async () => {
      const st = await app.api('/api/status');
      return st.phase === 'done' && st.results && st.results.length === 1 ? st : null;
    }, 60000, 25, 'the quick scan with one result');
    assert.equal(s.results[0].path, path.join(e.dirs.home, 'Downloads', 'dl.bat'));
    const items = (await app.api('/api/history')).items;
    assert.deepEqual(items.map((i) => i.source), ['', 'folder', 'folder']);
    assert.match(items[0].time, /^\d{4}-\d\d-\d\d \d\d:\d\d$/);
    await waitFor(() => calls(e.notes).length >= 2, 3000, 25, 'two notifications');
    assert.deepEqual(calls(e.notes).map((c) => c[1]),
      ['הסריקה הסתיימה: 2 ממצאים לבדיקה', 'הסריקה הסתיימה: 1 ממצאים לבדיקה']);
    assert.deepEqual(await app.api('/api/history/clear', {}), { ok: true });
    assert.deepEqual(await app.api('/api/history'), { items: null });
    const hist = path.join(e.dirs.roam, 'TorvelleScanner', 'history.json');
    assert.equal(fs.readFileSync(hist, 'utf8'), 'null');
  } finally {
    await app.stop();
    e.cleanup();
  }
});

test('a full scan keeps only dangerous results; the cloud failing still finishes the run', async () => {
  const e = profile(true);
  write(path.join(e.dirs.home, 'a', 'bad.bat'), DANGEROUS);
  write(path.join(e.dirs.home, 'a', 'odd.bat'), SUSPICIOUS);
  const app = await start(e);
  try {
    assert.deepEqual(await app.api('/api/scan', { Mode: 'full' }), { ok: true });
    const s = await done(app);
    assert.equal(s.cloud, 'fail');
    assert.deepEqual(s.results.map((r) => path.basename(r.path)), ['bad.bat']);
    assert.deepEqual((await app.api('/api/history')).items.map((i) => [path.basename(i.path), i.source]),
      [['bad.bat', 'full']]);
    await waitFor(() => calls(e.notes).length >= 1, 3000, 25, 'the notification');
    assert.deepEqual(calls(e.notes)[0][1], 'הסריקה הסתיימה: 1 ממצאים לבדיקה');
  } finally {
    await app.stop();
    e.cleanup();
  }
});

test('--scan hands the path to the running instance, or scans it alone', async () => {
  const e = profile();
  const target = path.join(e.dirs.home, 'x', 'one.bat');
  write(target, DANGEROUS);
  const browser = fakeTool(e, 'xdg-open');
  const app = await start(e);
  try {
    const r = await runToEnd(e, ['--scan', `"${target}"`]);
    assert.equal(r.code, 0);
    const s = await done(app, 30000);
    assert.deepEqual(s.results.map((x) => x.path), [target]);
    assert.equal((await app.api('/api/history')).items[0].source, 'file');
    // The running instance opens its window on the scan tab.
    await waitFor(() => calls(browser).length >= 1, 3000, 25, 'the window');
    assert.match(calls(browser)[0][0], /^http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]{32}&tab=scan$/);
    // /api/scanpath answers false for a path that does not exist, and opens the window anyway.
    assert.deepEqual(await app.api('/api/scanpath', { Path: path.join(e.dirs.home, 'gone') }), { ok: false });
    await waitFor(() => calls(browser).length >= 2, 3000, 25, 'a second window');
    assert.match(calls(browser)[1][0], /^http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]{32}&tab=scan$/);
  } finally {
    await app.stop();
  }
  // No instance answers now: the new process scans the folder itself.
  const solo = await start(e, ['--scan', path.dirname(target)]);
  try {
    const s = await done(solo, 30000);
    assert.deepEqual(s.results.map((x) => x.path), [target]);
    assert.equal((await solo.api('/api/history')).items[0].source, 'folder');
  } finally {
    await solo.stop();
    e.cleanup();
  }
});
