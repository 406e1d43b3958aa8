// Costs of the larger answers and of the quarantine, through the real binary
// in a temporary profile, each beside a reference measured in the same run:
//   KES_BIN=... node bench/api/answers.mjs quarantine [items=1200]
//     quarantines `items` reported files one call at a time; prints the time
//     of the last calls beside a write + fsync + rename of the same index
//     and the program's CPU time over all the calls,
//     then /api/qlist beside a static server sending the same bytes
//   KES_BIN=... node bench/api/answers.mjs status [results=30000] [polls=15]
//     a folder scan that keeps `results` results, then /api/status beside a
//     static server sending the same bytes, and the program's resident
//     memory after the first answer and after every poll
// Medians are printed with the load average. Loopback only.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { makeEnv, request, start, waitFor } from '../../tests/integration/harness.mjs';

const run = promisify(execFile);
const DANGEROUS = '@echo off\r\nvssadmin delete shadows /all /quiet\r\n';

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
// CPU time the process has used so far (user + system), in ms (100 ticks a
// second, as Linux counts them).
const cpuMs = (pid) => {
  const s = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) * 10;
};
// Resident memory now and at its peak so far, in KiB.
const mem = (pid) => {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return `${/VmRSS:\s+(\d+)/.exec(s)[1]} (peak ${/VmHWM:\s+(\d+)/.exec(s)[1]})`;
};

function profile() {
  const e = makeEnv();
  fs.mkdirSync(e.dataDir, { recursive: true });
  fs.writeFileSync(e.settingsFile, JSON.stringify({ cloud: false, notify: false, defender: false, protect: false }));
  return e;
}

// Files outside the watched profile, each reported as dangerous by a scan.
function makeCorpus(e, n) {
  const dir = path.join(e.root, 'corpus');
  for (let i = 0; i < n; i++) {
    const d = path.join(dir, `d${Math.floor(i / 1000)}`);
    if (i % 1000 === 0) fs.mkdirSync(d, { recursive: true });
    fs.writeFileSync(path.join(d, `f${i}.bat`), DANGEROUS);
  }
  return dir;
}

async function scanFolder(app, dir) {
  const r = await app.api('/api/scanpath', { Path: dir });
  if (!r.ok) throw new Error(`scanpath refused: ${JSON.stringify(r)}`);
  await waitFor(async () => {
    const s = await app.req('GET', '/api/status');
    const j = JSON.parse(s.body);
    return !j.running && j.phase === 'done';
  }, 600000, 250, 'the scan to finish');
}

// A server that answers every request with `body`, as the program's answers go.
async function staticServer(body) {
  const srv = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', 'Content-Length': body.length });
    res.end(body);
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return { port: srv.address().port, close: () => new Promise((r) => srv.close(r)) };
}

// One GET through curl (the client's cost is small and the same for both
// servers); answers the time until the last byte arrived, in ms.
async function timeGet(port, p, token) {
  const args = ['-s', '-o', '/dev/null', '-w', '%{http_code} %{time_total}', '-H', `Host: 127.0.0.1:${port}`];
  if (token) args.push('-H', `X-Token: ${token}`);
  args.push(`http://127.0.0.1:${port}${p}`);
  const { stdout } = await run('curl', args);
  const [code, secs] = stdout.trim().split(' ');
  if (code !== '200') throw new Error(`${p}: status ${code}`);
  return Number(secs) * 1000;
}

// `rounds` of the program's answer and the static one, alternating.
async function sideBySide(app, p, rounds) {
  const body = Buffer.from((await app.req('GET', p)).body);
  const ref = await staticServer(body);
  const prog = [], stat = [];
  for (let i = 0; i < rounds; i++) {
    prog.push(await timeGet(app.port, p, app.token));
    stat.push(await timeGet(ref.port, p));
  }
  await ref.close();
  return { prog: median(prog), stat: median(stat), bytes: body.length };
}

// The reference for one index change: the same bytes written to a new file,
// flushed, and renamed over the old one.
function indexWrite(dir, bytes) {
  const tmp = path.join(dir, 'ref.tmp');
  const dst = path.join(dir, 'ref.json');
  const t0 = process.hrtime.bigint();
  const fd = fs.openSync(tmp, 'w', 0o600);
  fs.writeSync(fd, bytes);
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  fs.renameSync(tmp, dst);
  return ms(t0);
}

async function quarantine(n) {
  const e = profile();
  const dir = makeCorpus(e, n);
  const app = await start(e);
  try {
    await scanFolder(app, dir);
    const st = JSON.parse((await app.req('GET', '/api/status')).body);
    const paths = (st.results || []).map((r) => r.path).sort();
    if (paths.length !== n) throw new Error(`the scan kept ${paths.length} results, not ${n}`);
    const qdir = path.join(e.dirs.local, 'Torvelle', 'Quarantine');
    const refDir = fs.mkdtempSync(path.join(e.root, 'ref-'));
    const calls = [], refs = [];
    const t0 = process.hrtime.bigint();
    const cpu0 = cpuMs(app.proc.pid);
    for (let i = 0; i < n; i++) {
      const a = process.hrtime.bigint();
      const r = await app.api('/api/quarantine', { Path: paths[i] });
      const took = ms(a);
      if (!r.ok) throw new Error(`quarantine of ${paths[i]}: ${JSON.stringify(r)}`);
      if (i >= n - 9) {
        calls.push(took);
        refs.push(indexWrite(refDir, fs.readFileSync(path.join(qdir, 'index.json'))));
      }
      if ((i + 1) % 200 === 0) console.log(`  item ${i + 1}: ${took.toFixed(2)} ms`);
    }
    const total = ms(t0);
    const cpu = cpuMs(app.proc.pid) - cpu0;
    console.log(`quarantine of ${n} items: ${(total / 1000).toFixed(2)} s in all, program CPU ${(cpu / 1000).toFixed(2)} s (${(cpu / n).toFixed(2)} ms a call)`);
    console.log(`  last 9 calls, median: ${median(calls).toFixed(2)} ms; write+fsync+rename of the same index: ${median(refs).toFixed(2)} ms (load ${load()})`);
    const q = await sideBySide(app, '/api/qlist', 15);
    console.log(`/api/qlist at ${n} items (${q.bytes} bytes), median of 15: ${q.prog.toFixed(2)} ms; static server ${q.stat.toFixed(2)} ms (load ${load()})`);
  } finally {
    await app.stop();
    e.cleanup();
  }
}

async function status(n, polls) {
  const e = profile();
  const dir = makeCorpus(e, n);
  const app = await start(e);
  try {
    await scanFolder(app, dir);
    const before = mem(app.proc.pid);
    const first = await timeGet(app.port, '/api/status', app.token);
    const afterFirst = mem(app.proc.pid);
    const s = await sideBySide(app, '/api/status', polls);
    const afterPolls = mem(app.proc.pid);
    console.log(`/api/status with ${n} results (${s.bytes} bytes):`);
    console.log(`  first answer ${first.toFixed(1)} ms; median of ${polls}: ${s.prog.toFixed(2)} ms; static server ${s.stat.toFixed(2)} ms (load ${load()})`);
    console.log(`  resident memory, KiB: ${before} before, ${afterFirst} after the first answer, ${afterPolls} after ${polls} more`);
  } finally {
    await app.stop();
    e.cleanup();
  }
}

const [mode, a, b] = process.argv.slice(2);
if (mode === 'quarantine') await quarantine(Number(a || 1200));
else if (mode === 'status') await status(Number(a || 30000), Number(b || 15));
else {
  console.error('usage: node bench/api/answers.mjs quarantine [items] | status [results] [polls]');
  process.exit(2);
}
