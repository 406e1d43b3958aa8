// Starts the real binary in a throw-away profile with fake tools on PATH,
// and talks to it over loopback as the page would.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

export const BIN = process.env.KES_BIN;
if (!BIN) throw new Error('KES_BIN must name the program binary');

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Waits until `cond` gives a truthy value and returns it. At the time-out it
// throws, naming `what` (a text, or a function giving one), so no caller can
// go on as if the state had been reached.
export async function waitFor(cond, ms = 5000, step = 25, what = 'the awaited state') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) {
      const text = typeof what === 'function' ? await what() : what;
      throw new Error(`timed out after ${ms} ms waiting for ${text}`);
    }
    await sleep(step);
  }
}

// A temporary profile: every standard folder points inside it, PATH holds
// only the fake tools.
export function makeEnv() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kes-it-'));
  const dirs = {};
  for (const d of ['home', 'local', 'roam', 'tmp', 'bin', 'pf', 'logs', 'win', 'xdg']) {
    dirs[d] = path.join(root, d);
    fs.mkdirSync(dirs[d]);
  }
  const env = {
    PATH: dirs.bin,
    HOME: dirs.home,
    USERPROFILE: dirs.home,
    LOCALAPPDATA: dirs.local,
    APPDATA: dirs.roam,
    TEMP: dirs.tmp,
    ProgramFiles: dirs.pf,
    // The hosts file is read under it (System32/drivers/etc/hosts), so the
    // machine's own never reaches a test.
    SystemRoot: dirs.win,
    // The all-users autostart folder on Linux is read under it, so the
    // machine's own entries never reach a test.
    XDG_CONFIG_DIRS: dirs.xdg,
    ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0',
    UBSAN_OPTIONS: process.env.UBSAN_OPTIONS || 'print_stacktrace=1',
  };
  const dataDir = path.join(dirs.local, 'Kestrane');
  return {
    root, dirs, env, dataDir,
    instanceFile: path.join(dataDir, 'instance.json'),
    settingsFile: path.join(dataDir, 'settings.json'),
    cleanup() { fs.rmSync(root, { recursive: true, force: true }); },
  };
}

// A fake tool that appends its arguments (one record per call, arguments
// separated by a unit separator) to logs/<name>.log and runs `extra`.
export function fakeTool(e, name, extra = '') {
  const log = path.join(e.dirs.logs, `${name}.log`);
  const script = `#!/bin/sh
first=1
for a in "$@"; do
  if [ $first = 1 ]; then first=0; else printf '\\037' >> '${log}'; fi
  printf '%s' "$a" >> '${log}'
done
printf '\\036' >> '${log}'
${extra}
`;
  const p = path.join(e.dirs.bin, name);
  fs.writeFileSync(p, script, { mode: 0o755 });
  return log;
}

// The calls a fake tool recorded, each as a list of arguments.
export function calls(log) {
  if (!fs.existsSync(log)) return [];
  return fs.readFileSync(log, 'utf8').split('\x1e').filter((r, i, a) => i < a.length - 1)
    .map((r) => (r === '' ? [] : r.split('\x1f')));
}

function readInstance(e) {
  try {
    return JSON.parse(fs.readFileSync(e.instanceFile, 'utf8'));
  } catch {
    return null;
  }
}

// Runs the binary to its end (a second start that hands over, say).
export function runToEnd(e, args = [], ms = 15000) {
  return new Promise((resolve) => {
    const p = spawn(BIN, args, { env: e.env, cwd: e.dirs.home, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    p.stderr.on('data', (d) => { stderr += d; });
    const t = setTimeout(() => p.kill('SIGKILL'), ms);
    p.on('exit', (code, signal) => { clearTimeout(t); resolve({ code, signal, stderr }); });
  });
}

// The ip tool of iproute2, for the tests that make network namespaces.
export const IP = ['/usr/sbin/ip', '/sbin/ip', '/usr/bin/ip', '/bin/ip'].find((p) => fs.existsSync(p));
const NETNS_TOOL = new URL('./netns_tool.mjs', import.meta.url).pathname;

// Runs a role of netns_tool.mjs inside network namespace `ns` and waits for
// its "ready"; the child is returned (kill it to end the role).
export async function nsRole(ns, role, args, ms = 15000) {
  const c = spawn(IP, ['netns', 'exec', ns, process.execPath, NETNS_TOOL, role, ...args.map(String)],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '', err = '';
  c.stdout.on('data', (d) => { out += d; });
  c.stderr.on('data', (d) => { err += d; });
  c.gone = new Promise((r) => c.on('exit', r));
  await waitFor(() => out.includes('ready') || c.exitCode !== null, ms, 25, `${role} ${args.join(' ')} in ${ns}`);
  if (!out.includes('ready')) throw new Error(`${role} in ${ns} ended: ${err}`);
  return c;
}

// Starts the binary and waits for it to serve; resolves with its address.
// `nofile` sets the program's soft limit on open descriptors (a desktop
// session's usual 1024, say), whatever the test runner's own limit is.
// `netns` runs it inside that network namespace; its loopback is then
// reached through a relay on a Unix socket in the temporary profile.
// `bin` starts another binary than KES_BIN (a bench's earlier build).
export async function start(e, args = ['--background'], { nofile, netns, bin = BIN } = {}) {
  const [cmd, argv] = netns
    ? [IP, ['netns', 'exec', netns, bin, ...args]]
    : nofile
    ? ['/bin/sh', ['-c', `ulimit -S -n ${Number(nofile)} && exec "$0" "$@"`, bin, ...args]]
    : [bin, args];
  const proc = spawn(cmd, argv, { env: e.env, cwd: e.dirs.home, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((r) => proc.on('exit', (code) => r(code)));
  let inst;
  try {
    inst = await waitFor(() => {
      const i = readInstance(e);
      return i && i.pid === proc.pid ? i : null;
    }, 15000, 25, 'the instance file');
  } catch (err) {
    proc.kill('SIGKILL');
    throw new Error(`binary did not start (${err.message}): ${stderr}`);
  }
  const port = Number(inst.addr.split(':')[1]);
  let relay = null, socketPath;
  if (netns) {
    socketPath = path.join(e.root, 'api.sock');
    relay = await nsRole(netns, 'bridge', [socketPath, port]);
  }
  const app = {
    proc, exited, port, addr: inst.addr, token: inst.token, stderr: () => stderr,
    req: (method, p, opts = {}) => request(port, method, p, { token: inst.token, socketPath, ...opts }),
    api: async (p, body) => {
      const r = await request(port, body === undefined ? 'GET' : 'POST', p, {
        token: inst.token, socketPath,
        body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
      });
      return JSON.parse(r.body);
    },
    async stop() {
      const end = async () => {
        if (proc.exitCode !== null) return proc.exitCode;
        try { await app.req('POST', '/api/quit', { body: '{}' }); } catch { /* already gone */ }
        // The grace timer is cleared once the program has quit, so a test
        // file is not held open for the rest of it after its last stop.
        let grace;
        const code = await Promise.race([exited, new Promise((r) => { grace = setTimeout(() => r('timeout'), 5000); })]);
        clearTimeout(grace);
        if (code === 'timeout') { proc.kill('SIGKILL'); return exited; }
        return code;
      };
      const code = await end();
      if (relay) relay.kill('SIGKILL');
      return code;
    },
  };
  return app;
}

// One HTTP request over loopback (or through the relay at `socketPath`).
// `host` replaces the Host header; `token` goes into X-Token unless
// `noToken` is set.
export function request(port, method, p, { token, host, noToken, body, headers = {}, socketPath } = {}) {
  return new Promise((resolve, reject) => {
    const h = { Host: host ?? `127.0.0.1:${port}`, Connection: 'close', ...headers };
    if (token && !noToken) h['X-Token'] = token;
    if (body !== undefined) {
      h['Content-Type'] = 'application/json';
      h['Content-Length'] = Buffer.byteLength(body);
    }
    const to = socketPath ? { socketPath } : { host: '127.0.0.1', port };
    const r = http.request({ ...to, method, path: p, headers: h }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
      // An answer cut off after its head (the program killed mid-answer) is
      // an error; node reports it only to a listener, and without one the
      // request would wait for good.
      res.on('error', reject);
    });
    r.on('error', reject);
    r.setTimeout(20000, () => r.destroy(new Error('timeout')));
    if (body !== undefined) r.write(body);
    r.end();
  });
}
