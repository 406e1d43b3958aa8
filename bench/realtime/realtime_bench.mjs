// Real-time protection figures from the real binary in a temporary profile.
//   KES_BIN=... node realtime_bench.mjs latency [files=30] [folder=Downloads]
//     time from a file's last write to its event, one file at a time, in a
//     folder of the home (Downloads is also polled; Projects only watched)
//   KES_BIN=... node realtime_bench.mjs idle [seconds=120] [folders=2000]
//     CPU time and resident memory of the idle program with protection on
import fs from 'node:fs';
import path from 'node:path';

import { makeEnv, sleep, start } from '../../tests/integration/harness.mjs';

const mode = process.argv[2] ?? 'latency';

function profile(e) {
  fs.mkdirSync(e.dataDir, { recursive: true });
  // No reputation lookups (no network), no notifications.
  fs.writeFileSync(e.settingsFile, JSON.stringify({ cloud: false, notify: false }));
  for (const d of ['Downloads', 'Desktop', 'Documents']) fs.mkdirSync(path.join(e.dirs.home, d));
}

function pct(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function latency(n, folder) {
  const e = makeEnv();
  profile(e);
  const app = await start(e);
  await sleep(1000);
  const ms = [];
  for (let i = 0; i < n; i++) {
    fs.mkdirSync(path.join(e.dirs.home, folder), { recursive: true });
    const p = path.join(e.dirs.home, folder, `tool${i}.exe`);
    fs.writeFileSync(p, 'MZ' + 'x'.repeat(200));
    const last = fs.statSync(p).mtimeMs;
    for (;;) {
      const st = await app.api('/api/status');
      const ev = st.events.find((x) => x.path === p);
      if (ev) { ms.push(Date.parse(ev.time) - last); break; }
      await sleep(20);
    }
    // Spread the writes over the processor's 1.5 s rhythm.
    await sleep(300 + Math.floor(Math.random() * 1500));
  }
  await app.stop();
  e.cleanup();
  ms.sort((a, b) => a - b);
  const mean = ms.reduce((a, b) => a + b, 0) / ms.length;
  console.log(`files: ${n} in ${folder}`);
  console.log(`last write -> event (ms): min ${ms[0]}, p10 ${pct(ms, 10)}, p50 ${pct(ms, 50)}, ` +
    `p90 ${pct(ms, 90)}, max ${ms[ms.length - 1]}, mean ${mean.toFixed(0)}`);
  const buckets = {};
  for (const v of ms) { const b = Math.floor(v / 250) * 250; buckets[b] = (buckets[b] ?? 0) + 1; }
  for (const b of Object.keys(buckets).map(Number).sort((a, b) => a - b))
    console.log(`  ${String(b).padStart(5)}-${String(b + 249).padEnd(5)} ms ${'#'.repeat(buckets[b])}`);
}

function procStat(pid) {
  const s = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
  return { ticks: Number(f[11]) + Number(f[12]) }; // utime + stime
}

function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]);
}

async function idle(seconds, folders) {
  const e = makeEnv();
  profile(e);
  for (let i = 0; i < folders; i++)
    fs.mkdirSync(path.join(e.dirs.home, 'Documents', `g${i % 20}`, `f${i}`), { recursive: true });
  const app = await start(e);
  const pid = app.proc.pid;
  await sleep(5000); // start-up and the first passes
  const a = procStat(pid);
  const t0 = Date.now();
  let peak = 0;
  while (Date.now() - t0 < seconds * 1000) { peak = Math.max(peak, rssKiB(pid)); await sleep(1000); }
  const b = procStat(pid);
  const wall = (Date.now() - t0) / 1000;
  const cpu = (b.ticks - a.ticks) / 100; // USER_HZ is 100 on Linux
  console.log(`idle ${wall.toFixed(0)} s with protection on, ${folders} folders watched:`);
  console.log(`  CPU time ${cpu.toFixed(2)} s = ${((cpu / wall) * 100).toFixed(3)} % of one core`);
  console.log(`  resident memory ${rssKiB(pid)} KiB at the end, ${peak} KiB at most`);
  await app.stop();
  e.cleanup();
}

if (mode === 'latency') await latency(Number(process.argv[3] ?? 30), process.argv[4] ?? 'Downloads');
else await idle(Number(process.argv[3] ?? 120), Number(process.argv[4] ?? 2000));
