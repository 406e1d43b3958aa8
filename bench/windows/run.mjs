// The Windows executable under Wine beside the Linux build, in one run:
// time from start to the first answered ping, resident memory once serving
// (and of Wine's server, which the Windows side needs as well), and the
// time of one folder scan of the same fixture.
//
//   KES_BIN=build/release/app/exe/ZovuzedoZedivar \
//   KES_WIN_EXE=build/windows/app/exe/ZovuzedoZedivar.exe node bench/windows/run.mjs [files] [rounds]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { makeEnv, start, waitFor } from '../../tests/integration/harness.mjs';
import { EXE, makePrefix, rssKiB, startWine, winPath } from '../../tests/windows/wine.mjs';

const FILES = Number(process.argv[2] || 2000);
const ROUNDS = Number(process.argv[3] || 3);
const QUIET = {
  protect: false, auto_q: false, stealer: false, net_guard: false, defender: false,
  background: true, cloud: false, notify: false, context_menu: false, usb_scan: false,
};

// The fixture: scripts, text and copies of one real PE, about 4 KiB each,
// with a dangerous script among them.
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kes-winbench-'));
const fixture = path.join(root, 'fixture');
fs.mkdirSync(fixture);
const src = path.join(root, 'p.c');
fs.writeFileSync(src, 'int main(void) { return 0; }\n');
const pe = path.join(root, 'p.exe');
execFileSync('x86_64-w64-mingw32-gcc', ['-O1', '-s', '-o', pe, src]);
const peBytes = fs.readFileSync(pe);
for (let i = 0; i < FILES; i++) {
  const kind = i % 4;
  const dir = path.join(fixture, `d${i % 20}`);
  fs.mkdirSync(dir, { recursive: true });
  if (kind === 0) fs.writeFileSync(path.join(dir, `f${i}.exe`), peBytes);
  else if (kind === 1) fs.writeFileSync(path.join(dir, `f${i}.ps1`), `Write-Output ${i}\n`.repeat(200));
  else if (kind === 2) fs.writeFileSync(path.join(dir, `f${i}.bat`), `@echo ${i}\r\n`.repeat(400));
  else fs.writeFileSync(path.join(dir, `f${i}.dll`), Buffer.alloc(4096, i % 251));
}
fs.writeFileSync(path.join(fixture, 'wipe.bat'), '@echo off\r\nvssadmin delete shadows /all /quiet\r\n');
// The same without the programs: a PE image is also checked for its
// signature, which runs PowerShell, a child process per file.
const noPe = path.join(root, 'no-pe');
fs.cpSync(fixture, noPe, { recursive: true });
for (const d of fs.readdirSync(noPe)) {
  const dir = path.join(noPe, d);
  if (fs.statSync(dir).isDirectory()) for (const f of fs.readdirSync(dir)) if (f.endsWith('.exe')) fs.rmSync(path.join(dir, f));
}

async function scanTime(app, p) {
  const t0 = Date.now();
  await app.api('/api/scan', { Mode: 'folder', Path: p });
  const s = await waitFor(async () => {
    const st = await app.api('/api/status');
    return st.phase === 'done' && !st.running ? st : null;
  }, 600000, 20, 'the scan run to end');
  return { ms: Date.now() - t0, scanned: s.scanned, results: (s.results || []).length };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const rows = { linux: [], wine: [] };

const prefix = makePrefix(path.join(path.dirname(EXE), 'wine-bench'));
try {
  for (let r = 0; r < ROUNDS; r++) {
    // Linux
    const e = makeEnv();
    fs.mkdirSync(e.dataDir, { recursive: true });
    fs.writeFileSync(e.settingsFile, JSON.stringify(QUIET));
    const t0 = process.hrtime.bigint();
    const app = await start(e);
    await app.api('/api/ping');
    const startMs = Number(process.hrtime.bigint() - t0) / 1e6;
    const rss = rssKiB(app.proc.pid);
    const scan = await scanTime(app, fixture);
    const rssAfter = rssKiB(app.proc.pid);

    await app.stop();
    // Each scan in a process of its own: a finished run's state stays in
    // the status until the next run has started.
    const app2 = await start(e);
    const noPeMs = (await scanTime(app2, noPe)).ms;
    await app2.stop();
    e.cleanup();
    rows.linux.push({ startMs, rss, rssAfter, noPeMs, ...scan });

    // Wine, in the same prefix, a fresh data folder each round
    const d = fs.mkdtempSync(path.join(root, 'w-'));
    const dirs = Object.fromEntries(['local', 'roam', 'profile', 'temp'].map((k) => {
      fs.mkdirSync(path.join(d, k));
      return [k, path.join(d, k)];
    }));
    const dataDir = path.join(dirs.local, 'Kestrane');
    fs.mkdirSync(dataDir);
    fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify(QUIET));
    prefix.setFolders(dirs);
    const wapp = await startWine(prefix, dataDir);
    const wrss = rssKiB(wapp.proc.pid);
    const serverPid = prefix.serverPid();
    const wscan = await scanTime(wapp, winPath(fixture));
    const wrssAfter = rssKiB(wapp.proc.pid);

    const server = serverPid ? rssKiB(serverPid) : NaN;
    await wapp.stop();
    const wapp2 = await startWine(prefix, dataDir);
    const wNoPeMs = (await scanTime(wapp2, winPath(noPe))).ms;
    await wapp2.stop();
    rows.wine.push({ startMs: wapp.startMs, rss: wrss, rssAfter: wrssAfter, server, noPeMs: wNoPeMs, ...wscan });
  }
} finally {
  prefix.close();
  fs.rmSync(root, { recursive: true, force: true });
}

console.log(`fixture: ${FILES + 1} files; ${ROUNDS} rounds; medians`);
console.log('side          start ms   RSS serving KiB   scan ms   RSS after scan KiB   scanned   results   scan without PE ms');
for (const side of ['linux', 'wine']) {
  const xs = rows[side];
  const m = (k) => median(xs.map((x) => x[k]));
  console.log(`${side.padEnd(12)} ${String(Math.round(m('startMs'))).padStart(9)} ${String(m('rss')).padStart(17)} ${String(m('ms')).padStart(9)} ${String(m('rssAfter')).padStart(20)} ${String(m('scanned')).padStart(9)} ${String(m('results')).padStart(9)} ${String(m('noPeMs')).padStart(20)}`);
}
console.log(`wineserver RSS (KiB, median): ${median(rows.wine.map((x) => x.server))}`);
console.log(JSON.stringify(rows));
