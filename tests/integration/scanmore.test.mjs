// Scan runs beyond their first form, through the real binary: progress
// and its total, a stop in the middle of a long folder scan, the user's
// exclusions, and the verdict cache across runs and restarts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeEnv, start, waitFor } from './harness.mjs';

const DANGEROUS = '@echo off\r\nvssadmin delete shadows /all /quiet\r\n';

function write(p, text) {
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, text);
}

function profile(extra = {}) {
  const e = makeEnv();
  write(e.settingsFile, JSON.stringify({
    protect: false, auto_q: false, stealer: false, net_guard: false, defender: false,
    background: true, cloud: false, notify: false, context_menu: false, usb_scan: false, ...extra,
  }));
  return e;
}

// What tells one finished run from another in these tests.
const outcome = (s) => JSON.stringify([s.scanned, s.stopped, (s.results || []).map((r) => r.path)]);

// Polls the status until the run just asked for ends; every answer on the
// way. The run starts in a task of its own, so the first answers after the
// request may still show the run before it (`prev`): an end counts once the
// new run was seen going on or its outcome differs from that one.
async function follow(app, prev = null, ms = 60000) {
  const seen = [];
  let began = false;
  await waitFor(async () => {
    const s = await app.api('/api/status');
    seen.push(s);
    began ||= s.running;
    return s.phase === 'done' && !s.running && (began || !prev || outcome(s) !== outcome(prev));
  }, ms, 10, () => `the run to end (last: ${JSON.stringify(seen.at(-1)).slice(0, 300)})`);
  return seen;
}

test('progress: found, total and scanned only move forward, and the total is what was scanned', async () => {
  const e = profile();
  const dir = path.join(e.dirs.home, 'many');
  for (let i = 0; i < 300; i++) write(path.join(dir, `d${i % 6}`, `f${i}.bat`), `echo ${i}\r\n`);
  write(path.join(dir, 'notes.txt'), 'not scanned');
  const app = await start(e);
  try {
    assert.deepEqual(await app.api('/api/scan', { Mode: 'folder', Path: dir }), { ok: true });
    const seen = await follow(app);
    const runs = seen.filter((s) => s.running);
    assert.ok(runs.length > 0, 'the run was seen going on');
    for (const k of ['found', 'scanned', 'total']) {
      for (let i = 1; i < runs.length; i++) assert.ok(runs[i][k] >= runs[i - 1][k], `${k} went back at answer ${i}`);
    }
    // The total is known from the scan phase on and never changes; the
    // estimate is a number of seconds only while files are scanned.
    const totals = new Set(runs.filter((s) => s.phase !== 'collect').map((s) => s.total));
    assert.ok(totals.size <= 1, [...totals].join(','));
    for (const s of runs) {
      if (s.phase === 'collect') assert.equal(s.total, 0);
      if (s.eta !== null) assert.ok(s.phase === 'scan' && Number.isInteger(s.eta) && s.eta >= 0, JSON.stringify(s).slice(0, 200));
    }
    const end = seen.at(-1);
    assert.equal(end.total, 300);
    assert.equal(end.scanned, 300);
    assert.equal(end.found, 300);
    assert.equal(end.eta, null);
    assert.equal(end.stopped, false);
  } finally {
    await app.stop();
    e.cleanup();
  }
});

test('stop: a long folder scan ends at once, keeps and records what it found, and the next run is whole', async () => {
  const e = profile();
  const dir = path.join(e.dirs.home, 'long');
  for (const n of ['a1.bat', 'a2.bat', 'a3.bat']) write(path.join(dir, n), DANGEROUS);
  // Large files cost time to read but no disk: sparse, all zeros.
  for (let i = 0; i < 40; i++) {
    const fd = fs.openSync(path.join(dir, `z${String(i).padStart(2, '0')}.exe`), 'w');
    fs.ftruncateSync(fd, 150 * 1024 * 1024);
    fs.closeSync(fd);
  }
  const app = await start(e);
  try {
    assert.deepEqual(await app.api('/api/scan/stop', {}), { ok: false, error: 'idle' });
    assert.deepEqual(await app.api('/api/scan', { Mode: 'folder', Path: dir }), { ok: true });
    // The three small files come first in the walk: once they are done the
    // run is inside the large ones.
    await waitFor(async () => (await app.api('/api/status')).scanned >= 3, 60000, 10, 'the run to reach the large files');
    const t0 = Date.now();
    assert.deepEqual(await app.api('/api/scan/stop', {}), { ok: true });
    const s = await app.api('/api/status');
    const took = Date.now() - t0;
    console.log(`stop answered and the run ended ${took} ms after the request`);
    assert.equal(s.running, false);
    assert.equal(s.phase, 'done');
    assert.equal(s.stopped, true);
    assert.equal(s.total, 43);
    assert.ok(s.scanned >= 3 && s.scanned < 43, String(s.scanned));
    assert.equal(s.errors, 0);
    assert.deepEqual(s.results.map((r) => path.basename(r.path)).sort(), ['a1.bat', 'a2.bat', 'a3.bat']);
    const hist = (await app.api('/api/history')).items;
    assert.deepEqual(hist.map((h) => [path.basename(h.path), h.source]).sort(),
      [['a1.bat', 'folder'], ['a2.bat', 'folder'], ['a3.bat', 'folder']]);

    // The next run starts as usual and is not stopped.
    const small = path.join(e.dirs.home, 'small');
    write(path.join(small, 'one.bat'), DANGEROUS);
    assert.deepEqual(await app.api('/api/scan', { Mode: 'folder', Path: small }), { ok: true });
    const end = (await follow(app, s)).at(-1);
    assert.equal(end.stopped, false);
    assert.equal(end.scanned, 1);
    assert.equal(end.total, 1);
    assert.equal(end.results.length, 1);
  } finally {
    await app.stop();
    e.cleanup();
  }
});

test('exclusions: scans pass the rules by, a named path is still scanned, and the check names the rule', async () => {
  const e = makeEnv();
  const dir = path.join(e.dirs.home, 'work');
  const excluded = path.join(dir, 'tools');
  write(path.join(dir, 'keep.bat'), DANGEROUS);
  write(path.join(excluded, 'hidden.bat'), DANGEROUS);
  write(path.join(dir, 'skip.bat'), DANGEROUS);
  write(path.join(dir, 'image.iso.bat'), DANGEROUS);
  write(path.join(dir, 'toolsbox', 'seen.bat'), DANGEROUS);
  write(e.settingsFile, JSON.stringify({
    protect: false, stealer: false, net_guard: false, defender: false, background: true, cloud: false,
    notify: false, context_menu: false, usb_scan: false,
    exclusions: { folders: [excluded + '/'], files: [path.join(dir, 'skip.bat')], extensions: ['.iso.bat'] },
  }));
  const app = await start(e);
  try {
    const st = await app.api('/api/status');
    assert.deepEqual(st.settings.exclusions,
      { folders: [excluded + '/'], files: [path.join(dir, 'skip.bat')], extensions: ['.iso.bat'] });
    assert.deepEqual(await app.api('/api/scan', { Mode: 'folder', Path: dir }), { ok: true });
    let end = (await follow(app)).at(-1);
    assert.deepEqual(end.results.map((r) => path.relative(dir, r.path)).sort(), ['keep.bat', 'toolsbox/seen.bat']);
    assert.equal(end.scanned, 2);

    // Named on purpose: the excluded file, and a folder inside the excluded one.
    assert.deepEqual(await app.api('/api/scanpath', { Path: path.join(dir, 'skip.bat') }), { ok: true });
    end = (await follow(app, end)).at(-1);
    assert.deepEqual(end.results.map((r) => r.path), [path.join(dir, 'skip.bat')]);
    assert.deepEqual(await app.api('/api/scan', { Mode: 'folder', Path: excluded }), { ok: true });
    end = (await follow(app, end)).at(-1);
    assert.deepEqual(end.results.map((r) => r.path), [path.join(excluded, 'hidden.bat')]);

    const check = (p) => app.api('/api/exclusions/check', { Path: p });
    assert.deepEqual(await check(path.join(excluded, 'x', 'y.exe')), { excluded: true, kind: 'folder', rule: excluded + '/' });
    assert.deepEqual(await check(path.join(dir, 'skip.bat')), { excluded: true, kind: 'file', rule: path.join(dir, 'skip.bat') });
    assert.deepEqual(await check(path.join(dir, 'disk.iso.bat')), { excluded: true, kind: 'extension', rule: '.iso.bat' });
    assert.deepEqual(await check(path.join(dir, 'keep.bat')), { excluded: false });
    assert.deepEqual(await check(path.join(e.dirs.home, 'AppData', 'Local', 'Kestrane', 'x.exe')), { excluded: true, kind: 'builtin', rule: '' });
    const denied = await app.req('GET', '/api/exclusions/check');
    assert.equal(denied.status, 405);
  } finally {
    await app.stop();
    e.cleanup();
  }
});

test('verdict cache: unchanged files are served from it across restarts, never across an engine change; damage is set aside', async () => {
  const e = profile();
  const dir = path.join(e.dirs.home, 'cached');
  const old = new Date(Date.now() - 3600 * 1000);
  for (let i = 0; i < 30; i++) {
    const p = path.join(dir, `f${i}.bat`);
    write(p, i % 10 === 0 ? DANGEROUS : `echo ${i}\r\n`);
    fs.utimesSync(p, old, old);
  }
  const cacheFile = path.join(e.dataDir, 'scancache.json');
  const scan = async (app) => {
    assert.deepEqual(await app.api('/api/scan', { Mode: 'folder', Path: dir }), { ok: true });
    const end = (await follow(app)).at(-1);
    assert.equal(end.scanned, 30);
    return (end.results || []).map((r) => [path.basename(r.path), r.findings.map((f) => f.code).join()]).sort();
  };
  // A stored entry says what the file would be judged; a file read again
  // says what it really is.
  const plant = (name, engine) => {
    const j = JSON.parse(fs.readFileSync(cacheFile, 'utf8'));
    const entry = j.entries.find((x) => path.basename(x[0]) === name);
    entry[7] = 40;
    entry[8] = 'suspicious';
    entry[9] = [{ sev: 'high', code: 'planted', he: 'ה', en: 'e' }];
    if (engine) j.engine = engine;
    fs.writeFileSync(cacheFile, JSON.stringify(j));
  };
  const real = [['f0.bat', 'ransom_prep'], ['f10.bat', 'ransom_prep'], ['f20.bat', 'ransom_prep']];
  let app = await start(e);
  try {
    const first = await scan(app);
    assert.equal(first.length, 3);
    assert.equal(JSON.parse(fs.readFileSync(cacheFile, 'utf8')).entries.length, 30);
    assert.equal((fs.statSync(cacheFile).mode & 0o777), 0o600);
  } finally {
    await app.stop();
  }
  // Served from the file after a restart; the one file changed since is read.
  plant('f2.bat');
  plant('f1.bat');
  write(path.join(dir, 'f1.bat'), 'echo changed\r\n');
  fs.utimesSync(path.join(dir, 'f1.bat'), old, new Date(old.getTime() + 1000));
  app = await start(e);
  try {
    const codes = (await scan(app)).map((x) => x[0]);
    assert.deepEqual(codes, ['f0.bat', 'f10.bat', 'f2.bat', 'f20.bat']);
  } finally {
    await app.stop();
  }
  // Another engine wrote it: nothing is trusted.
  plant('f3.bat', 'an older engine');
  app = await start(e);
  try {
    const again = await scan(app);
    assert.deepEqual(again.map((x) => x[0]), real.map((x) => x[0]));
  } finally {
    await app.stop();
  }
  // Damaged: set aside at the start and written anew by the next run.
  fs.writeFileSync(cacheFile, '{"engine":');
  app = await start(e);
  try {
    const aside = fs.readdirSync(e.dataDir).filter((n) => n.startsWith('scancache.json.damaged-'));
    assert.equal(aside.length, 1);
    assert.equal((await scan(app)).length, 3);
    assert.equal(JSON.parse(fs.readFileSync(cacheFile, 'utf8')).entries.length, 30);
  } finally {
    await app.stop();
    e.cleanup();
  }
});
