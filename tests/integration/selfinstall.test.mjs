// The program's own entries on Linux through the real binary: the file
// manager's scan entry and the XDG autostart entry come and go with their
// settings, the autostart entry starts the installed copy, a setting whose
// entry cannot be written stays off, the report lands on the desktop, and
// uninstall removes exactly the program's files and ends the process.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { BIN, makeEnv, request, start, waitFor } from './harness.mjs';

const exists = (p) => fs.existsSync(p);
const read = (p) => fs.readFileSync(p, 'utf8');
const write = (p, text) => { fs.mkdirSync(path.dirname(p), { recursive: true }); fs.writeFileSync(p, text); };

// The Linux places of a test profile. APPDATA is left unset, as on a Linux
// desktop, so the autorun inventory reads the XDG autostart folder the
// program writes its own entry into.
function linuxEnv() {
  const e = makeEnv();
  delete e.env.APPDATA;
  const home = e.dirs.home;
  return {
    e,
    menu: path.join(home, '.local', 'share', 'applications', 'kestrane-scan.desktop'),
    autostart: path.join(home, '.config', 'autostart', 'ZovuzedoZedivar.desktop'),
    installed: path.join(e.dataDir, 'ZovuzedoZedivar'),
    history: path.join(home, '.config', 'TorvelleScanner', 'history.json'),
  };
}

// The program of an entry's Exec= line: its first, double-quoted word
// (the entry format doubles the backslashes of escapes inside it).
function execOf(entry) {
  const m = /^Exec="((?:[^"\\]|\\\\.)*)" (.*)$/m.exec(entry);
  assert.ok(m, entry);
  return { program: m[1].replace(/\\\\(.)/g, '$1'), args: m[2].split(' ') };
}

async function saveSettings(app, change) {
  const st = await app.api('/api/status');
  return app.api('/api/settings', { ...st.settings, ...change });
}

test('the scan entry and the autostart entry follow their settings; the entry starts the installed copy', async () => {
  const L = linuxEnv();
  let app = await start(L.e);
  let copy = null;
  try {
    // On at start (the default): the entry names the running program.
    await waitFor(() => exists(L.menu), 10000, 25, 'the scan entry written at start');
    const menu = read(L.menu);
    assert.deepEqual(execOf(menu), { program: BIN, args: ['--scan', '%f'] });
    assert.match(menu, /^MimeType=application\/octet-stream;inode\/directory;/m);
    assert.deepEqual(await saveSettings(app, { context_menu: false }), { ok: true });
    assert.equal(exists(L.menu), false);

    // A place that cannot be written: reported, and the switch stays off.
    const apps = path.dirname(L.menu);
    fs.rmSync(apps, { recursive: true, force: true });
    fs.writeFileSync(apps, 'not a folder');
    const refused = await saveSettings(app, { context_menu: true });
    assert.equal(refused.ok, false);
    assert.ok(refused.error.length > 0, JSON.stringify(refused));
    assert.equal((await app.api('/api/status')).settings.context_menu, false);
    fs.rmSync(apps);

    // Autostart: the installed copy and an entry that starts it in the
    // background, approved so the watcher never reports it.
    assert.deepEqual(await saveSettings(app, { autostart: true }), { ok: true });
    assert.equal((await app.api('/api/status')).settings.autostart, true);
    assert.equal(fs.statSync(L.installed).size, fs.statSync(BIN).size);
    const entry = read(L.autostart);
    assert.deepEqual(execOf(entry), { program: L.installed, args: ['--background'] });
    const items = (await app.api('/api/autoruns?refresh=1')).items;
    const own = items.find((a) => a.key === `startup|${L.autostart}`);
    assert.ok(own, JSON.stringify(items));
    assert.equal(own.new, false);
    assert.equal((await app.api('/api/status')).todo.includes('autostart'), false);

    // With the copy installed, the scan entry names the copy.
    assert.deepEqual(await saveSettings(app, { context_menu: true }), { ok: true });
    assert.equal(execOf(read(L.menu)).program, L.installed);
    await app.stop();
    app = null;

    // What the desktop runs at login: the copy, in the background.
    const { program, args } = execOf(entry);
    copy = spawn(program, args, { env: L.e.env, cwd: L.e.dirs.home, stdio: 'ignore' });
    const inst = await waitFor(() => {
      try {
        const i = JSON.parse(read(L.e.instanceFile));
        return i.pid === copy.pid ? i : null;
      } catch { return null; }
    }, 15000, 25, 'the installed copy to write its instance file');
    const port = Number(inst.addr.split(':')[1]);
    app = {
      api: async (p, body) => JSON.parse((await request(port, body === undefined ? 'GET' : 'POST', p,
        { token: inst.token, body: body === undefined ? undefined : JSON.stringify(body) })).body),
    };
    // No alert about its own entry: it is not new in the inventory.
    const again = (await app.api('/api/autoruns?refresh=1')).items.find((a) => a.key === `startup|${L.autostart}`);
    assert.equal(again.new, false);
    assert.deepEqual((await app.api('/api/status')).events.filter((ev) => ev.kind === 'autorun'), []);

    assert.deepEqual(await saveSettings(app, { autostart: false }), { ok: true });
    assert.equal(exists(L.autostart), false);
    assert.equal(exists(L.installed), true, 'the installed copy stays');
    await app.api('/api/quit', {});
    await new Promise((r) => (copy.exitCode !== null ? r() : copy.on('exit', r)));
    copy = null;
    app = null;
  } finally {
    if (copy) copy.kill('SIGKILL');
    if (app && app.stop) await app.stop();
    L.e.cleanup();
  }
});

test('the report is written to the XDG desktop folder', async () => {
  const L = linuxEnv();
  delete L.e.env.USERPROFILE;
  const desk = path.join(L.e.dirs.home, 'Arbeitsfläche');
  fs.mkdirSync(desk);
  write(path.join(L.e.dirs.home, '.config', 'user-dirs.dirs'), 'XDG_DESKTOP_DIR="$HOME/Arbeitsfläche"\n');
  const app = await start(L.e);
  try {
    const r = await app.api('/api/report/export', {});
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.equal(path.dirname(r.path), desk);
    assert.match(path.basename(r.path), /^Kestrane-Report-\d{4}-\d\d-\d\d_\d{4}\.txt$/);
    const text = read(r.path);
    assert.ok(text.startsWith('Kestrane Scanner — Report\r\n'), text);
    assert.ok(text.includes('\r\nLast scan: 0 file(s) scanned, 0 finding(s).\r\n'), text);
    assert.ok(text.endsWith('\r\nGenerated by Kestrane Scanner 2.5.0\r\n'), text);
    assert.equal(fs.statSync(r.path).mode & 0o777, 0o644);
    // The named folder gone: the home folder.
    fs.rmSync(desk, { recursive: true });
    const home = await app.api('/api/report/export', {});
    assert.equal(home.ok, true, JSON.stringify(home));
    assert.equal(path.dirname(home.path), L.e.dirs.home);
  } finally {
    await app.stop();
    L.e.cleanup();
  }
});

test('uninstall removes exactly the program\'s files and ends 300 ms after answering; a hand-over meanwhile brings nothing back', async () => {
  const L = linuxEnv();
  const { e } = L;
  // The program's files and some that are not its own.
  const own = ['hosts.new', 'removed-autoruns.log'].map((n) => path.join(e.dataDir, n));
  for (const f of own) write(f, 'x');
  write(L.history, '[]');
  const kept = [
    path.join(e.dataDir, 'schedule.json'),
    path.join(e.dataDir, 'notes.txt'),
    path.join(e.dirs.local, 'Torvelle', 'Quarantine', 'index.json'),
    path.join(path.dirname(L.autostart), 'other.desktop'),
    path.join(path.dirname(L.menu), 'other.desktop'),
  ];
  write(kept[0], '{"last":1}');
  write(kept[1], 'mine');
  write(kept[2], '[]');
  write(kept[3], '[Desktop Entry]\nExec=/bin/true\n');
  write(kept[4], '[Desktop Entry]\nExec=/bin/true\n');
  const app = await start(e);
  try {
    await waitFor(() => exists(L.menu), 10000, 25, 'the scan entry');
    assert.deepEqual(await saveSettings(app, { autostart: true, vt_key: 'ab'.repeat(32) }), { ok: true });
    const removed = [...own, e.settingsFile, path.join(e.dataDir, 'user.key'), path.join(e.dataDir, 'autoruns.json'),
      path.join(e.dataDir, 'extensions.json'), e.instanceFile, L.history, L.menu, L.autostart];
    await waitFor(() => removed.every(exists), 15000, 50,
      () => `every file to exist first: ${removed.filter((f) => !exists(f)).join(', ')}`);

    // A suspicious file for a second start's "--scan" to hand over.
    const target = path.join(e.dirs.home, 'Downloads', 'wipe.bat');
    write(target, '@echo off\r\nvssadmin delete shadows /all /quiet\r\n');
    const sent = Date.now();
    const r = await app.req('POST', '/api/uninstall', { body: '' });
    const answered = Date.now();
    assert.equal(r.body, '{"ok":true}\n');
    // What a second start does meanwhile (the sanitizer build starts too
    // slowly to land inside the 300 ms, so the test makes its requests): the
    // instance file still names this process, which takes the hand-over.
    const inst = JSON.parse(read(e.instanceFile));
    assert.equal(inst.pid, app.proc.pid);
    const port = Number(inst.addr.split(':')[1]);
    const ping = await request(port, 'POST', '/api/ping', { token: inst.token, body: '{}' });
    assert.equal(ping.status, 200);
    const scan = await request(port, 'POST', '/api/scanpath', { token: inst.token, body: JSON.stringify({ path: target }) });
    assert.equal(scan.status, 200);
    const code = await app.exited;
    const ended = Date.now();
    assert.equal(code, 0);
    assert.ok(ended - answered >= 250, `ended ${ended - answered} ms after the answer`);
    assert.ok(ended - sent < 5000, `ended ${ended - sent} ms after the request`);

    for (const f of removed) assert.equal(exists(f), false, `${f} removed`);
    for (const f of [...kept, L.installed]) assert.equal(exists(f), true, `${f} kept`);
  } finally {
    await app.stop();
    e.cleanup();
  }
});
