// The quarantine routes through the real binary: only reported files move,
// results are marked isolated, and list, restore, delete and force behave.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeEnv, fakeTool, calls, start, waitFor } from './harness.mjs';

const DANGEROUS = '@echo off\r\nvssadmin delete shadows /all /quiet\r\n';

function write(p, text) {
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, text);
}

test('quarantine, list, restore and delete through the API', async () => {
  const e = makeEnv();
  write(e.settingsFile, JSON.stringify({ protect: false, stealer: false, net_guard: false, defender: false, cloud: false, notify: false }));
  const dir = path.join(e.dirs.home, 'in box');
  const names = ['bad one.bat', "it's.bat", 'q"uote.bat', `${'l'.repeat(200)}.bat`];
  for (const n of names) write(path.join(dir, n), DANGEROUS + n);
  write(path.join(dir, 'other.bat'), DANGEROUS);
  const unreported = path.join(e.dirs.home, 'innocent.bat');
  write(unreported, DANGEROUS);
  const ps = fakeTool(e, 'powershell', 'exit 1');
  const qdir = path.join(e.dirs.local, 'Torvelle', 'Quarantine');
  const app = await start(e);
  try {
    assert.deepEqual(await app.api('/api/qlist'), { items: null });
    assert.deepEqual(await app.api('/api/scan', { Mode: 'folder', Path: dir }), { ok: true });
    const scanned = await waitFor(async () => {
      const s = await app.api('/api/status');
      return s.phase === 'done' ? s : null;
    }, 30000, 25, 'the folder scan to end');
    assert.equal(scanned.results.length, names.length + 1);

    // Not reported by the program: refused, the file untouched.
    assert.deepEqual(await app.api('/api/quarantine', { Path: unreported }), { ok: false });
    // The same file under another spelling was not reported either.
    const spelled = `${dir}/../in box/${names[0]}`;
    assert.deepEqual(await app.api('/api/quarantine', { Path: spelled }), { ok: false });
    assert.ok(fs.existsSync(unreported) && fs.existsSync(spelled));

    // Reported: moved, concurrently for all four names.
    const answers = await Promise.all(names.map((n) => app.api('/api/quarantine', { path: path.join(dir, n) })));
    assert.deepEqual(answers, names.map(() => ({ ok: true, pending: false })));
    for (const n of names) assert.ok(!fs.existsSync(path.join(dir, n)), n);
    const st = await app.api('/api/status');
    for (const r of st.results) assert.equal(r.isolated, names.includes(path.basename(r.path)), r.path);

    let items = (await app.api('/api/qlist')).items;
    assert.deepEqual(items.map((i) => path.basename(i.orig)).sort(), [...names].sort());
    for (const i of items) {
      assert.match(i.id, /^[0-9a-f]{16}$/);
      assert.equal(fs.readFileSync(path.join(qdir, `${i.id}.tvq`), 'utf8'), DANGEROUS + path.basename(i.orig));
      assert.equal('pending' in i, false);
    }
    assert.equal(fs.statSync(path.join(qdir, 'index.json')).mode & 0o777, 0o600);

    // Asked again for a file already isolated: done, nothing new stored.
    assert.deepEqual(await app.api('/api/quarantine', { Path: path.join(dir, names[0]) }), { ok: true, pending: false });
    // A reported file that went away by other means: "gone", not a failure.
    fs.rmSync(path.join(dir, 'other.bat'));
    assert.deepEqual(await app.api('/api/quarantine', { Path: path.join(dir, 'other.bat') }), { ok: false, error: 'gone' });
    assert.equal((await app.api('/api/qlist')).items.length, names.length);

    // Unknown and malformed IDs.
    assert.deepEqual(await app.api('/api/qrestore', { ID: 'ffffffffffffffff' }), { ok: false, error: 'not found' });
    assert.deepEqual(await app.api('/api/qrestore', { ID: 42 }), { ok: false, error: 'not found' });
    assert.deepEqual(await app.api('/api/qrestore', '{"ID":'), { ok: false, error: 'not found' });
    assert.deepEqual(await app.api('/api/qdelete', { ID: '../index' }), { ok: false });
    assert.deepEqual(await app.api('/api/qforce', { ID: items[0].id }), { ok: false, error: 'not found' });
    assert.equal(calls(ps).length, 0);

    // Restore into a folder that is gone, and onto an occupied path.
    const first = items.find((i) => path.basename(i.orig) === names[0]);
    const second = items.find((i) => path.basename(i.orig) === names[1]);
    fs.rmSync(dir, { recursive: true });
    assert.deepEqual(await app.api('/api/qrestore', { ID: first.id }), { ok: true });
    assert.equal(fs.readFileSync(first.orig, 'utf8'), DANGEROUS + names[0]);
    write(second.orig, 'newcomer');
    assert.deepEqual(await app.api('/api/qrestore', { ID: second.id }), { ok: false, error: 'exists' });
    assert.equal(fs.readFileSync(second.orig, 'utf8'), 'newcomer');

    // Delete for good, concurrently with the remaining restores.
    items = (await app.api('/api/qlist')).items;
    assert.equal(items.length, 3);
    const rest = items.filter((i) => i.id !== second.id);
    const [d1, ...rs] = await Promise.all([
      app.api('/api/qdelete', { ID: second.id }),
      ...rest.map((i) => app.api('/api/qrestore', { ID: i.id })),
    ]);
    assert.deepEqual(d1, { ok: true });
    assert.deepEqual(rs, rest.map(() => ({ ok: true })));
    assert.deepEqual(await app.api('/api/qlist'), { items: [] });
    assert.deepEqual(fs.readdirSync(qdir).filter((f) => f.endsWith('.tvq')), []);
  } finally {
    await app.stop();
    e.cleanup();
  }
});

// A name that is not UTF-8: the page's text for it (the byte as U+F700 + byte)
// travels through JSON and comes back to the exact name.
const rawName = (dir, bytes) => Buffer.concat([Buffer.from(dir + '/'), Buffer.from(bytes)]);
const escaped = (dir, name) => path.join(dir, name);

test('a name that is not UTF-8 is quarantined and restored byte for byte', async () => {
  const e = makeEnv();
  fs.mkdirSync(e.dataDir, { recursive: true });
  write(e.settingsFile, JSON.stringify({ cloud: false, notify: false, auto_q: true, defender: false }));
  const dl = path.join(e.dirs.home, 'Downloads');
  const box = path.join(e.dirs.home, 'box');
  fs.mkdirSync(dl, { recursive: true });
  fs.mkdirSync(box, { recursive: true });
  const app = await start(e);
  try {
    // Real-time protection: written into Downloads, quarantined on its own.
    await waitFor(async () => (await app.api('/api/status')).watch_ok === true, 10000, 50, 'the profile watch');
    const evil = rawName(dl, [...Buffer.from('evil'), 0xff, ...Buffer.from('.bat')]);
    fs.writeFileSync(evil, DANGEROUS);
    const text = escaped(dl, 'evil\uf7ff.bat');
    const item = await waitFor(async () => {
      const items = (await app.api('/api/qlist')).items ?? [];
      return items.find((i) => i.orig === text) ?? null;
    }, 20000, 100, 'the file to be quarantined');
    assert.ok(!fs.existsSync(evil));
    assert.deepEqual(await app.api('/api/qrestore', { ID: item.id }), { ok: true });
    assert.equal(fs.readFileSync(evil, 'utf8'), DANGEROUS);
    assert.deepEqual(fs.readdirSync(dl, { encoding: 'buffer' }).map((b) => b.toString('hex')),
      [Buffer.from('evil\xff.bat', 'latin1').toString('hex')]);

    // The page's path: a scan reports the text, the quarantine request
    // carries it back, and the file found is the one named by the bytes.
    const odd = rawName(box, [0x80, 0xc0, 0xaf, ...Buffer.from('.bat')]);
    fs.writeFileSync(odd, DANGEROUS + 'odd');
    assert.deepEqual(await app.api('/api/scan', { Mode: 'folder', Path: box }), { ok: true });
    const st = await waitFor(async () => {
      const s = await app.api('/api/status');
      return s.phase === 'done' ? s : null;
    }, 30000, 25, 'the folder scan to end');
    const oddText = escaped(box, '\uf780\uf7c0\uf7af.bat');
    assert.deepEqual(st.results.map((r) => r.path), [oddText]);
    assert.deepEqual(await app.api('/api/quarantine', { path: oddText }), { ok: true, pending: false });
    assert.ok(!fs.existsSync(odd));
    const [listed] = (await app.api('/api/qlist')).items;
    assert.equal(listed.orig, oddText);
    assert.deepEqual(await app.api('/api/qrestore', { ID: listed.id }), { ok: true });
    assert.equal(fs.readFileSync(odd, 'utf8'), DANGEROUS + 'odd');
  } finally {
    await app.stop();
    e.cleanup();
  }
});
