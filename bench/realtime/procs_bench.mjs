// Process watcher figures from the real binary in a temporary profile.
//   KES_BIN=... node procs_bench.mjs burst [count=2000] [parallel=50]
//     short-lived programs started from Downloads (half of them with a
//     double extension, checked on every start): the program's thread
//     count and resident memory, and the /api/status answer time, sampled
//     while the burst runs and until the check queue has drained
//   KES_BIN=... node procs_bench.mjs idle [seconds=120]
//     processor time of the idle program with protection on
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { makeEnv, sleep, start } from '../../tests/integration/harness.mjs';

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

async function burst(count, parallel) {
  const { e, app, dl } = await setup();
  const pid = app.proc.pid;
  let started = 0, running = 0, maxThreads = 0, maxRss = 0;
  const lat = [];
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      const s = procStat(pid);
      maxThreads = Math.max(maxThreads, s.threads);
      maxRss = Math.max(maxRss, s.rssKb);
      const t0 = process.hrtime.bigint();
      await app.api('/api/status');
      lat.push(Number(process.hrtime.bigint() - t0) / 1e6);
      await sleep(100);
    }
  })();
  const before = procStat(pid);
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
  const events = () => app.api('/api/status').then((s) => s.events.filter((x) => x.kind === 'process').length);
  await sleep(8000);  // the last passes and the queue drain
  sampling = false;
  await sampler;
  const st = await app.api('/api/status');
  lat.sort((a, b) => a - b);
  console.log(`programs started: ${count} (${parallel} at a time, each 1-4 s)`);
  console.log(`threads: before ${before.threads}, max ${maxThreads}`);
  console.log(`resident memory (KiB): before ${before.rssKb}, max ${maxRss}`);
  console.log(`/api/status (ms): p50 ${lat[Math.floor(lat.length / 2)].toFixed(1)}, p99 ${lat[Math.floor(lat.length * 0.99)].toFixed(1)}, max ${lat[lat.length - 1].toFixed(1)} over ${lat.length} requests`);
  console.log(`process events in the log: ${await events()} (of ${st.events.length} shown)`);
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

if (mode === 'burst') await burst(Number(process.argv[3] ?? 2000), Number(process.argv[4] ?? 50));
else if (mode === 'idle') await idle(Number(process.argv[3] ?? 120));
