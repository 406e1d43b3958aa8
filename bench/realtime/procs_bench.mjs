// Process watcher figures from the real binary in a temporary profile.
//   KES_BIN=... node procs_bench.mjs burst [count=2000] [parallel=50]
//     short-lived programs started from Downloads (half of them with a
//     double extension, checked on every start): the program's thread
//     count and resident memory, and the /api/status answer time, sampled
//     while the burst runs and until the check queue has drained
//   KES_BIN=... node procs_bench.mjs idle [seconds=120]
//     processor time of the idle program with protection on
import { fork, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { makeEnv, request, sleep, start } from '../../tests/integration/harness.mjs';

const mode = process.argv[2] ?? 'burst';

function procStat(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const num = (k) => Number((s.match(new RegExp(`^${k}:\\s+(\\d+)`, 'm')) || [])[1] || 0);
  return { threads: num('Threads'), rssKb: num('VmRSS') };
}
function cpuTicks(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return Number(rest[11]) + Number(rest[12]);  // utime + stime
}

async function setup() {
  const e = makeEnv();
  fs.mkdirSync(e.dataDir, { recursive: true });
  fs.writeFileSync(e.settingsFile, JSON.stringify({ cloud: false, notify: false }));
  const dl = path.join(e.dirs.home, 'Downloads');
  fs.mkdirSync(dl);
  for (const n of ['burst.pdf.exe', 'burst']) fs.copyFileSync('/bin/sleep', path.join(dl, n));
  const app = await start(e);
  await sleep(4000);  // past the learning pass
  return { e, app, dl };
}

// The sampler runs in a process of its own, so that the time spent starting
// the burst's programs here does not count as the program's answer time.
// It asks for /api/status and, as a yardstick of the machine's own delay,
// /api/ping (no work behind it), every 100 ms, and reads the program's
// thread count and resident memory; each sample is tagged with the phase
// the parent last announced.
async function sampler(port, token, pid) {
  let phase = 'quiet', running = true;
  const rows = [];
  process.on('message', (m) => { if (m === 'stop') running = false; else phase = m; });
  const timed = async (p) => {
    const t0 = process.hrtime.bigint();
    await request(port, 'GET', p, { token });
    return Number(process.hrtime.bigint() - t0) / 1e6;
  };
  while (running) {
    const s = procStat(pid);
    rows.push({ phase, status: await timed('/api/status'), ping: await timed('/api/ping'), ...s });
    await sleep(100);
  }
  process.send(rows, () => process.exit(0));
}

function pct(sorted, q) { return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))]; }
function summary(rows, phase) {
  const r = rows.filter((x) => x.phase === phase);
  if (!r.length) return `${phase}: no samples`;
  const f = (k) => {
    const v = r.map((x) => x[k]).sort((a, b) => a - b);
    return `p50 ${pct(v, 0.5).toFixed(1)}, p99 ${pct(v, 0.99).toFixed(1)}, max ${v[v.length - 1].toFixed(1)}`;
  };
  const within = r.filter((x) => x.status <= 100).length;
  return `${phase} (${r.length} samples): /api/status ms ${f('status')}; /api/ping ms ${f('ping')}; ` +
    `status within 100 ms: ${((within / r.length) * 100).toFixed(1)} %; ` +
    `threads max ${Math.max(...r.map((x) => x.threads))}; resident KiB max ${Math.max(...r.map((x) => x.rssKb))}`;
}

async function burst(count, parallel) {
  const { e, app, dl } = await setup();
  const pid = app.proc.pid;
  const child = fork(fileURLToPath(import.meta.url), ['sampler', String(app.port), app.token, String(pid)], { stdio: 'inherit' });
  const phase = (m) => child.send(m);
  const rowsP = new Promise((r) => child.on('message', r));
  const before = procStat(pid);
  await sleep(10000);  // the machine's own delay before the burst
  phase('burst');
  const cpu0 = cpuTicks(pid), w0 = Date.now();
  let started = 0, running = 0;
  await new Promise((resolve) => {
    const next = () => {
      while (running < parallel && started < count) {
        const img = path.join(dl, started % 2 ? 'burst.pdf.exe' : 'burst');
        started++; running++;
        const c = spawn(img, [String(1 + Math.random() * 3)], { stdio: 'ignore' });
        c.on('exit', () => { running--; if (started >= count && running === 0) resolve(); else next(); });
      }
    };
    next();
  });
  const burstSecs = (Date.now() - w0) / 1000;
  phase('drain');
  await sleep(8000);  // the last passes and the queue drain
  const cpu = (cpuTicks(pid) - cpu0) / 100;
  phase('stop');
  const rows = await rowsP;
  const st = await app.api('/api/status');
  console.log(`programs started: ${count} (${parallel} at a time, each 1-4 s) in ${burstSecs.toFixed(0)} s`);
  console.log(`threads before ${before.threads}; resident memory before ${before.rssKb} KiB`);
  for (const p of ['quiet', 'burst', 'drain']) console.log(summary(rows, p));
  console.log(`program CPU over the burst and drain: ${cpu.toFixed(1)} s`);
  console.log(`process events in the log: ${st.events.filter((x) => x.kind === 'process').length} (of ${st.events.length} shown)`);
  await app.stop();
  e.cleanup();
}

async function idle(seconds) {
  const { e, app } = await setup();
  const t0 = cpuTicks(app.proc.pid);
  const w0 = Date.now();
  // Keep the program from its idle exit the way the page does, rarely.
  for (let t = 0; t < seconds; t += 30) await sleep(Math.min(30, seconds - t) * 1000).then(() => app.api('/api/ping').catch(() => {}));
  const ticks = cpuTicks(app.proc.pid) - t0;
  const wall = (Date.now() - w0) / 1000;
  const hz = 100;
  console.log(`idle ${wall.toFixed(0)} s with protection on: CPU ${(ticks / hz).toFixed(2)} s = ${((ticks / hz / wall) * 100).toFixed(2)} % of one core`);
  await app.stop();
  e.cleanup();
}

if (mode === 'sampler') await sampler(Number(process.argv[3]), process.argv[4], Number(process.argv[5]));
else if (mode === 'burst') await burst(Number(process.argv[3] ?? 2000), Number(process.argv[4] ?? 50));
else if (mode === 'idle') await idle(Number(process.argv[3] ?? 120));
