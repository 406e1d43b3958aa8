// The Windows executable under Wine, in a fresh prefix, with its standard
// folders inside a temporary folder whose name has Hebrew letters: the
// guard and the page, settings across a restart with the protected key, a
// folder scan judged as the Linux build judges it, the quarantine, real-time
// protection and the end of the process.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { makeEnv, request, start, waitFor } from '../integration/harness.mjs';
import { EXE, linuxPath, makePrefix, startWine, winPath } from './wine.mjs';

const DANGEROUS = '@echo off\r\nvssadmin delete shadows /all /quiet\r\n';
const KEY = '0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef';
const QUIET = {
  protect: false, auto_q: false, stealer: false, net_guard: false, defender: false,
  background: true, cloud: false, notify: false, context_menu: false, usb_scan: false,
};
const HERE = path.dirname(fileURLToPath(import.meta.url));
const CC = process.env.KES_MINGW_CC || 'x86_64-w64-mingw32-gcc';
const OBJDUMP = process.env.KES_MINGW_OBJDUMP || 'x86_64-w64-mingw32-objdump';

let root, prefix, dirs, dataDir, fixture;

function write(p, data) {
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, data);
}

const sha256 = (p) => crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');

async function scanDone(app, ms) {
  return waitFor(async () => {
    const s = await app.api('/api/status');
    return s.phase === 'done' && !s.running ? s : null;
  }, ms, 100, 'the scan run to end');
}

before(() => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'kes-win-בדיקה-'));
  dirs = {};
  for (const d of ['local', 'roam', 'profile', 'temp']) {
    dirs[d] = path.join(root, d);
    fs.mkdirSync(dirs[d]);
  }
  dataDir = path.join(dirs.local, 'Kestrane');
  write(path.join(dataDir, 'settings.json'), JSON.stringify(QUIET));
  // The fixture: a dangerous script, a program that imports the three calls
  // of code injection (built now, so it is a real PE), and a plain text.
  fixture = path.join(dirs.profile, 'קבצים');
  write(path.join(fixture, 'wipe.bat'), DANGEROUS);
  write(path.join(fixture, 'notes.txt'), 'nothing to see here\n');
  const src = path.join(root, 'inject.c');
  fs.writeFileSync(src, `#include <windows.h>
int main(void) {
  HANDLE p = OpenProcess(PROCESS_ALL_ACCESS, FALSE, 4);
  void* m = VirtualAllocEx(p, 0, 4096, MEM_COMMIT, PAGE_EXECUTE_READWRITE);
  WriteProcessMemory(p, m, "x", 1, 0);
  CreateRemoteThread(p, 0, 0, (LPTHREAD_START_ROUTINE)m, 0, 0, 0);
  return 0;
}
`);
  execFileSync(CC, ['-O1', '-s', '-o', path.join(fixture, 'tool.exe'), src]);
  // The prefix lives under the build folder, beside the executable.
  prefix = makePrefix(path.join(path.dirname(EXE), 'wine-smoke'));
  prefix.setFolders({ local: dirs.local, roam: dirs.roam, profile: dirs.profile, temp: dirs.temp });
});

after(() => {
  if (prefix) prefix.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
  // Everything this file started has ended by now; should anything still
  // keep it from exiting, what it is is told and the run fails at once
  // rather than at the time-out.
  setTimeout(() => {
    process.stderr.write(`# still open after the tests: ${JSON.stringify(process.getActiveResourcesInfo())}\n`);
    process.exit(1);
  }, 60000).unref();
});

test('the executable is one file that needs only system libraries', () => {
  const dump = execFileSync(OBJDUMP, ['-p', EXE], { encoding: 'utf8', maxBuffer: 64 << 20 });
  const dlls = [...dump.matchAll(/DLL Name: (\S+)/g)].map((m) => m[1].toLowerCase()).sort();
  assert.ok(dlls.includes('kernel32.dll'), dlls.join(' '));
  const system = new Set(['advapi32.dll', 'bcrypt.dll', 'crypt32.dll', 'kernel32.dll', 'msvcrt.dll',
    'ole32.dll', 'shell32.dll', 'user32.dll', 'winhttp.dll', 'ws2_32.dll', 'iphlpapi.dll']);
  assert.deepEqual(dlls.filter((d) => !system.has(d)), []);
  assert.match(dump, /Subsystem\s+00000002/);  // windowed, no console
});

test('under Wine: guard, page, settings across a restart, scan, quarantine, real time and quit', async (t) => {
  let app = await startWine(prefix, dataDir);
  try {
    // The data folder is the one the Windows variables name.
    assert.ok(fs.existsSync(app.instanceFile));
    assert.match(app.token, /^[0-9a-f]{32}$/);
    assert.match(app.addr, /^127\.0\.0\.1:\d+$/);

    await t.test('guard and page', async () => {
      const ping = await app.req('GET', '/api/ping');
      assert.equal(ping.status, 200);
      assert.equal(ping.body, '{"ok":true}\n');
      assert.equal(ping.headers['cache-control'], 'no-store');
      for (const [p, opts] of [['/api/ping', { noToken: true }], ['/api/status', { token: app.token.slice(1) }],
        ['/api/ping', { host: `localhost:${app.port}` }], ['/', {}]]) {
        const r = await app.req('GET', p, opts);
        assert.equal(r.status, 403, `${p} ${JSON.stringify(opts)}`);
        assert.equal(r.body, 'forbidden\n');
      }
      const page = await request(app.port, 'GET', `/?t=${app.token}`);
      assert.equal(page.status, 200);
      assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
      assert.equal(page.headers['x-frame-options'], 'DENY');
      assert.equal(page.headers['referrer-policy'], 'no-referrer');
      assert.match(page.headers['content-security-policy'], /^default-src 'none'; /);
      assert.match(page.body, /data:image\/png;base64,iVBORw0KGgo/);
      const s = await app.api('/api/status');
      assert.equal(s.windows, true);
      assert.equal(s.running, false);
      assert.deepEqual(s.settings, { ...QUIET, autostart: false, vt_key: '', schedule: 'off', sched_mode: 'quick',
        exclusions: { folders: [], files: [], extensions: [] } });
    });

    await t.test('settings and the protected key survive a restart', async () => {
      const base = (await app.api('/api/status')).settings;
      assert.deepEqual(await app.api('/api/settings', { ...base, vt_key: KEY, schedule: 'daily' }), { ok: true });
      const file = fs.readFileSync(path.join(dataDir, 'settings.json'), 'utf8');
      assert.ok(!file.includes(KEY) && !file.includes(KEY.slice(8, 40)), 'key in the clear on disk');
      assert.match(JSON.parse(file).vt_key, /^[A-Za-z0-9+/=]{40,}$/);
      assert.equal(await app.stop(), 0);
      assert.ok(!fs.existsSync(app.instanceFile), 'instance file left behind');
      app = await startWine(prefix, dataDir);
      const s = (await app.api('/api/status')).settings;
      assert.equal(s.vt_key, '********');  // a key was read back; the page never gets it
      assert.equal(s.schedule, 'daily');
      // Back to no key: the scan below must not ask VirusTotal.
      assert.deepEqual(await app.api('/api/settings', { ...s, vt_key: '' }), { ok: true });
    });

    let winResults;
    await t.test('a folder scan judges as the Linux build does', async () => {
      assert.deepEqual(await app.api('/api/scan', { Mode: 'folder', Path: winPath(fixture) }), { ok: true });
      const s = await scanDone(app, 180000);
      winResults = s.results;
      const linux = makeEnv();
      try {
        write(linux.settingsFile, JSON.stringify(QUIET));
        const lapp = await start(linux);
        try {
          assert.deepEqual(await lapp.api('/api/scan', { Mode: 'folder', Path: fixture }), { ok: true });
          const ls = await scanDone(lapp, 120000);
          const shape = (results, toLinux) => results.map((r) => ({
            file: path.relative(fixture, toLinux(r.path)), sha256: r.sha256, verdict: r.verdict, score: r.score,
            codes: (r.findings || []).map((f) => f.code).sort(),
          })).sort((a, b) => a.file.localeCompare(b.file));
          const win = shape(winResults, linuxPath);
          assert.deepEqual(win, shape(ls.results, (p) => p));
          assert.equal(s.scanned, ls.scanned);
          assert.deepEqual(win.map((r) => [r.file, r.verdict]), [['tool.exe', win[0].verdict], ['wipe.bat', 'dangerous']]);
          assert.ok(win[0].codes.includes('injection'), JSON.stringify(win[0]));
          for (const r of win) assert.equal(r.sha256, sha256(path.join(fixture, r.file)));
        } finally {
          await lapp.stop();
        }
      } finally {
        linux.cleanup();
      }
    });

    await t.test('quarantine and a byte-exact restore', async () => {
      const bat = winResults.find((r) => r.path.endsWith('\\wipe.bat'));
      const exe = winResults.find((r) => r.path.endsWith('\\tool.exe'));
      const before = new Map([bat, exe].map((r) => [r.path, fs.readFileSync(linuxPath(r.path))]));
      for (const r of [bat, exe]) {
        assert.deepEqual(await app.api('/api/quarantine', { Path: r.path }), { ok: true, pending: false });
        assert.ok(!fs.existsSync(linuxPath(r.path)), r.path);
      }
      const items = (await app.api('/api/qlist')).items;
      assert.deepEqual(items.map((i) => i.orig).sort(), [bat.path, exe.path].sort());
      assert.ok((await app.api('/api/status')).results.filter((r) => r.isolated).length === 2);
      for (const i of items) assert.deepEqual(await app.api('/api/qrestore', { ID: i.id }), { ok: true });
      for (const [p, bytes] of before) assert.ok(fs.readFileSync(linuxPath(p)).equals(bytes), p);
      assert.deepEqual(await app.api('/api/qlist'), { items: [] });
    });

    await t.test('real time: a dangerous file dropped into Downloads raises its alert', async () => {
      const downloads = path.join(dirs.profile, 'Downloads');
      fs.mkdirSync(downloads, { recursive: true });
      const s = (await app.api('/api/status')).settings;
      assert.deepEqual(await app.api('/api/settings', { ...s, protect: true }), { ok: true });
      const alertFor = (file, ms = 90000) => waitFor(async () => {
        const alerts = (await app.api('/api/status')).alerts || [];
        return alerts.find((a) => a.path === winPath(file));
      }, ms, 250, `the alert for ${file}`);
      const dropped = path.join(downloads, 'dropped.bat');
      write(dropped, DANGEROUS);
      const alert = await alertFor(dropped);
      assert.equal(alert.verdict, 'dangerous');
      assert.equal(alert.sha256, sha256(dropped));
      // Where only the watch of the whole tree sees it: the poller looks
      // into a few folders, one level deep. (Wine's watch of a tree covers
      // the root and the folders it saw being made after it was armed, not
      // the folders that were there before: a file in one of those is not
      // reported under Wine.)
      // The watch may still be arming when the file is first written, so
      // the file is changed again until its alert comes.
      const top = path.join(dirs.profile, 'top.bat');
      let topAlert;
      for (let i = 0; i < 12 && !topAlert; i++) {
        write(top, `${DANGEROUS}rem ${i}\r\n`);
        topAlert = await alertFor(top, 7500).catch(() => null);
      }
      assert.ok(topAlert, 'no alert for a file only the watch can see');
      assert.equal(topAlert.verdict, 'dangerous');
      // A folder moved in from outside the profile: only its name is
      // reported, and the files inside it must be looked at all the same.
      const outside = path.join(root, 'outside', 'pack');
      write(path.join(outside, 'inner', 'moved.bat'), DANGEROUS + 'rem moved\r\n');
      fs.renameSync(outside, path.join(dirs.profile, 'pack'));
      const moved = path.join(dirs.profile, 'pack', 'inner', 'moved.bat');
      assert.equal((await alertFor(moved)).sha256, sha256(moved));
    });

    await t.test('quit ends the process and removes the instance file', async () => {
      const r = await app.req('POST', '/api/quit', { body: '{}' });
      assert.equal(r.status, 200);
      assert.equal(await Promise.race([app.exited, new Promise((res) => setTimeout(() => res('still running'), 30000))]), 0);
      assert.ok(!fs.existsSync(app.instanceFile), 'instance file left behind');
    });
  } finally {
    await app.stop();
  }
});

// Linux processes whose command line starts with `image` (Wine shows a
// Windows program's own path there).
function processesOf(image) {
  const out = [];
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0].startsWith(image)) out.push(pid);
    } catch { /* gone meanwhile */ }
  }
  return out;
}

test('under Wine: a tool that hangs past its time-out is ended with everything it started; the network actions reach PowerShell elevated with their own scripts', async () => {
  // The signature check runs PowerShell with a time-out; here it is a
  // program that starts a process of its own and then hangs. Wine puts
  // WINEPATH before the system folders on PATH.
  const bin = path.join(prefix.dir, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const tool = path.join(bin, 'powershell.exe');
  execFileSync(CC, ['-municode', '-O1', '-o', tool, path.join(HERE, 'tree_child.c')]);
  const alive = path.join(bin, 'grandchild.alive');
  const folder = path.join(dirs.profile, 'signed');
  write(path.join(folder, 'tool.exe'), fs.readFileSync(path.join(fixture, 'tool.exe')));
  write(path.join(dataDir, 'settings.json'), JSON.stringify(QUIET));
  const app = await startWine({ ...prefix, env: { ...prefix.env, WINEPATH: winPath(bin) } }, dataDir);
  try {
    const t0 = Date.now();
    assert.deepEqual(await app.api('/api/scan', { Mode: 'folder', Path: winPath(folder) }), { ok: true });
    // The grandchild is running while the check waits.
    await waitFor(() => fs.existsSync(alive), 60000, 100, 'the grandchild to start');
    const s = await scanDone(app, 120000);
    const took = Date.now() - t0;
    assert.ok(took >= 20000 && took < 60000, `the scan took ${took} ms`);
    // The check that timed out adds nothing: the file is judged by the rest.
    assert.deepEqual(s.results.map((r) => r.verdict), ['suspicious']);
    // Child and grandchild are gone (the child would hang for ten minutes).
    await waitFor(() => processesOf(winPath(tool)).length === 0, 15000, 100,
      () => `the tool's processes to end: ${processesOf(winPath(tool)).join(' ')}`);

    // The network actions reach the elevated PowerShell with their own
    // scripts; outside values never change them (each quote of the inner
    // script is doubled once more by the outer one).
    const elevated = (inner) => `$p = Start-Process powershell -Verb RunAs -WindowStyle Hidden -Wait -PassThru -ArgumentList '-NoProfile','-NonInteractive','-Command','${inner.replaceAll("'", "''")}'; exit $p.ExitCode`;
    assert.deepEqual(await app.api('/api/net/action', { Act: 'port', Port: 3389 }), { ok: true });
    assert.deepEqual(await app.api('/api/net/action', { Act: 'port', Port: 8080 }), { ok: false, error: 'port not allowed' });
    assert.deepEqual(await app.api('/api/net/action', { Act: 'blockips',
      IPs: ["1.2.3.4'; Remove-Item C:\\ -Recurse; '", '$(calc)', '8.8.8.8\n', '10.0.0.1', '9.9.9.9'] }), { ok: true });
    assert.deepEqual(await app.api('/api/net/action', { Act: 'firewall' }), { ok: true });
    const log = fs.readFileSync(path.join(bin, 'elevated.log'), 'utf8').split('\n').filter(Boolean);
    assert.equal(log.length, 3, log.join('\n'));
    assert.ok(log[0].includes(elevated("$ErrorActionPreference='Stop';Remove-NetFirewallRule -DisplayName 'Kestrane: block inbound 3389' -ErrorAction SilentlyContinue;New-NetFirewallRule -DisplayName 'Kestrane: block inbound 3389' -Direction Inbound -Protocol TCP -LocalPort 3389 -Action Block -Profile Any | Out-Null")), log[0]);
    assert.match(log[1], /'Kestrane: block flood sources \d{4}-\d\d-\d\d \d\d:\d\d'' -Direction Inbound -RemoteAddress @\(''9\.9\.9\.9''\) -Action Block -Profile Any'; exit \$p\.ExitCode/);
    assert.ok(log[2].includes(elevated('Set-NetFirewallProfile -Profile Domain,Public,Private -Enabled True')), log[2]);
    assert.deepEqual((await app.api('/api/net')).actions.length, 9);
  } finally {
    await app.stop();
  }
});
