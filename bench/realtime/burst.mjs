// A burst of files into Downloads while the second opinion is slow, through
// the real binary in a temporary profile:
//   KES_BIN=... node burst.mjs slow [files=5000] [seconds per file=3] [watch seconds=60]
//     a Defender stand-in that takes the given time per file; prints the
//     process's peak thread count and resident memory, and the slowest
//     /api/status answer, sampled every 250 ms over the watch time
//   KES_BIN=... node burst.mjs fast [files=5000] [dangerous every=50]
//     the same burst with an instant Defender stand-in and automatic
//     quarantine; waits until every dangerous file of the burst is in the
//     quarantine and every file reached Defender, and prints how long it took
//   KES_BIN=... node burst.mjs clean [files=10000] [runs=5]
//     clean files into Downloads with Defender off: the program's CPU time
//     and when its last work ended (no 250 ms with more than a fifth of a
//     core for 10 s) after the last
//     write, beside `inotifywait` feeding a SHA-256 loop over the same burst
//     in the same run; medians over alternating runs. KES_BIN_BEFORE=<binary>
//     adds an earlier build to the same rounds.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { makeEnv, sleep, start } from '../../tests/integration/harness.mjs';

const DANGEROUS = '@echo off\r\nvssadmin delete shadows /all /quiet\r\n';
const CLEAN_EXE = 'MZ' + 'x'.repeat(200);

function profile(defenderSeconds, extra = {}) {
  const e = makeEnv();
  fs.mkdirSync(e.dataDir, { recursive: true });
  fs.writeFileSync(e.settingsFile, JSON.stringify({ cloud: false, notify: false, ...extra }));
  for (const d of ['Downloads', 'Desktop', 'Documents']) fs.mkdirSync(path.join(e.dirs.home, d));
  const defDir = path.join(e.dirs.pf, 'Windows Defender');
  fs.mkdirSync(defDir, { recursive: true });
  const log = path.join(e.dirs.logs, 'defender.log');
  fs.writeFileSync(path.join(defDir, 'MpCmdRun.exe'),
    `#!/bin/sh\necho call >> '${log}'\n${defenderSeconds > 0 ? `/bin/sleep ${defenderSeconds}\n` : ''}`, { mode: 0o755 });
  return { e, log };
}

function procStatus(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return { threads: Number(/Threads:\s+(\d+)/.exec(s)[1]), rss: Number(/VmRSS:\s+(\d+)/.exec(s)[1]) };
}

const calls = (log) => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').length - 1 : 0);

function writeBurst(e, n, dangerousEvery) {
  const dl = path.join(e.dirs.home, 'Downloads');
  const dangerous = [];
  for (let i = 0; i < n; i++) {
    const bad = dangerousEvery > 0 && i % dangerousEvery === 0;
    const p = path.join(dl, `f${i}.${bad ? 'bat' : 'exe'}`);
    fs.writeFileSync(p, bad ? DANGEROUS : CLEAN_EXE);
    if (bad) dangerous.push(p);
  }
  return dangerous;
}

async function slow(n, perFile, watchSeconds) {
  const { e, log } = profile(perFile);
  const app = await start(e);
  const pid = app.proc.pid;
  await sleep(1000);
  const base = procStatus(pid);
  writeBurst(e, n, 0);
  let peakThreads = 0, peakRss = 0, slowest = 0, answers = 0, failures = 0;
  const t0 = Date.now();
  while (Date.now() - t0 < watchSeconds * 1000) {
    let st;
    try { st = procStatus(pid); } catch { console.log('the process is gone'); break; }
    peakThreads = Math.max(peakThreads, st.threads);
    peakRss = Math.max(peakRss, st.rss);
    const a = Date.now();
    try { await app.api('/api/status'); answers++; } catch { failures++; }
    slowest = Math.max(slowest, Date.now() - a);
    await sleep(250);
  }
  console.log(`burst of ${n} files, Defender stand-in ${perFile} s per file, watched ${watchSeconds} s:`);
  console.log(`  threads: ${base.threads} before, ${peakThreads} at most`);
  console.log(`  resident memory: ${base.rss} KiB before, ${peakRss} KiB at most`);
  console.log(`  /api/status: ${answers} answers, ${failures} failures, slowest ${slowest} ms`);
  console.log(`  files that reached Defender: ${calls(log)}`);
  await app.stop();
  e.cleanup();
}

async function fast(n, every) {
  const { e, log } = profile(0, { auto_q: true });
  const app = await start(e);
  await sleep(1000);
  const t0 = Date.now();
  const dangerous = writeBurst(e, n, every);
  let quarantined = 0, seen = '', still = Date.now();
  for (;;) {
    const items = (await app.api('/api/qlist')).items ?? [];
    const orig = new Set(items.map((i) => i.orig));
    quarantined = dangerous.filter((p) => orig.has(p)).length;
    if (quarantined === dangerous.length && calls(log) >= n) break;
    // Two minutes without any progress: what is missing will not come.
    const now = `${quarantined}/${calls(log)}`;
    if (now !== seen) [seen, still] = [now, Date.now()];
    if (Date.now() - still > 120 * 1000) break;
    await sleep(1000);
  }
  const inQ = new Set(((await app.api('/api/qlist')).items ?? []).map((i) => i.orig));
  const missing = dangerous.filter((p) => !inQ.has(p));
  const secs = (Date.now() - t0) / 1000;
  console.log(`burst of ${n} files (${dangerous.length} dangerous), instant Defender stand-in:`);
  console.log(`  dangerous files quarantined: ${quarantined} of ${dangerous.length}`);
  console.log(`  files that reached Defender: ${calls(log)} of ${n}, after ${secs.toFixed(1)} s`);
  if (missing.length) console.log(`  not quarantined: ${missing.slice(0, 10).map((p) => path.basename(p)).join(' ')}${missing.length > 10 ? ' …' : ''}`);
  await app.stop();
  e.cleanup();
}

// CPU time (user + system) of a process and its waited-for children, in s.
function cpuOf(pid) {
  const s = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14])) / 100;
}

// Samples the CPU time of `pids` every 250 ms until `quietMs` have passed
// without a sample above a fifth of a core (the program's own periodic
// passes stay below it); answers the CPU used since `cpu0` and when the
// last busy sample ended.
async function settle(pids, cpu0, quietMs = 10000) {
  const total = () => pids.reduce((a, p) => a + cpuOf(p), 0);
  let last = total(), lastBusy = Date.now();
  for (;;) {
    await sleep(250);
    const now = total();
    if (now - last > 0.05) lastBusy = Date.now();
    last = now;
    if (Date.now() - lastBusy >= quietMs) return { cpu: now - cpu0, end: lastBusy };
  }
}

function writeClean(dir, n, tag) {
  for (let i = 0; i < n; i++) fs.writeFileSync(path.join(dir, `${tag}${i}.exe`), CLEAN_EXE);
  return Date.now();
}

async function cleanProgram(n, tag, bin) {
  const { e } = profile(0, { defender: false });
  const app = await start(e, undefined, { bin });
  try {
    await sleep(3000);
    const c0 = cpuOf(app.proc.pid);
    const lastWrite = writeClean(path.join(e.dirs.home, 'Downloads'), n, tag);
    const r = await settle([app.proc.pid], c0);
    return { cpu: r.cpu, after: Math.max(0, r.end - lastWrite) / 1000 };
  } finally {
    await app.stop();
    e.cleanup();
  }
}

// The reference: inotifywait reports each closed file, a Python loop hashes it.
const HASHER = `import hashlib, sys
for line in sys.stdin:
    try:
        with open(line.rstrip("\\n"), "rb") as f: hashlib.sha256(f.read()).hexdigest()
    except OSError: pass
`;
async function cleanReference(n, tag) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kes-ref-'));
  const watch = spawn('inotifywait', ['-m', '-q', '-e', 'close_write,moved_to', '--format', '%w%f', dir], { stdio: ['ignore', 'pipe', 'ignore'] });
  const hash = spawn('python3', ['-c', HASHER], { stdio: ['pipe', 'ignore', 'ignore'] });
  hash.stdin.on('error', () => {});
  watch.stdout.on('error', () => {});
  watch.stdout.pipe(hash.stdin);
  try {
    await sleep(1000);
    const c0 = cpuOf(watch.pid) + cpuOf(hash.pid);
    const lastWrite = writeClean(dir, n, tag);
    const r = await settle([watch.pid, hash.pid], c0);
    return { cpu: r.cpu, after: Math.max(0, r.end - lastWrite) / 1000 };
  } finally {
    watch.kill();
    hash.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function clean(n, runs) {
  const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const before = process.env.KES_BIN_BEFORE;
  const prog = [], prior = [], ref = [];
  const line = (x) => `${x.cpu.toFixed(2)} s CPU, done ${x.after.toFixed(2)} s after the last write`;
  for (let i = 0; i < runs; i++) {
    const b = before ? await cleanProgram(n, `b${i}_`, before) : null;
    const p = await cleanProgram(n, `c${i}_`);
    const r = await cleanReference(n, `c${i}_`);
    console.log(`  run ${i + 1}: ${b ? `before ${line(b)}; ` : ''}program ${line(p)}; ` +
      `reference ${r.cpu.toFixed(2)} s CPU, done ${r.after.toFixed(2)} s after (load ${os.loadavg()[0].toFixed(2)})`);
    prog.push(p); ref.push(r);
    if (b) prior.push(b);
  }
  const sum = (xs) => `${med(xs.map((x) => x.cpu)).toFixed(2)} s CPU, last work ${med(xs.map((x) => x.after)).toFixed(2)} s after the last write`;
  console.log(`${n} clean files into Downloads, medians of ${runs}:`);
  if (prior.length) console.log(`  before:    ${sum(prior)}`);
  console.log(`  program:   ${sum(prog)}`);
  console.log(`  reference: ${sum(ref)}`);
}

const mode = process.argv[2] ?? 'slow';
if (mode === 'clean') { await clean(Number(process.argv[3] ?? 10000), Number(process.argv[4] ?? 5)); process.exit(0); }
if (mode === 'slow') await slow(Number(process.argv[3] ?? 5000), Number(process.argv[4] ?? 3), Number(process.argv[5] ?? 60));
else await fast(Number(process.argv[3] ?? 5000), Number(process.argv[4] ?? 50));
