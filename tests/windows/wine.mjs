// Runs the Windows executable under Wine: a fresh prefix of its own, the
// standard folders pointed at Linux folders, and the same API client as the
// Linux tests.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { request, sleep, waitFor } from '../integration/harness.mjs';

export const EXE = process.env.KES_WIN_EXE;
if (!EXE) throw new Error('KES_WIN_EXE must name the Windows executable');
// Debian's `wine` runs 64-bit programs through wine64 when there is no
// 32-bit Wine beside it.
const WINE = process.env.KES_WINE || 'wine';
const WINESERVER = process.env.KES_WINESERVER || 'wineserver';

// A Linux path as the Windows side sees it: Wine maps the root to Z:.
export function winPath(p) {
  return `Z:${path.resolve(p).replaceAll('/', '\\')}`;
}

// The same text with Windows separators turned back: results name files
// by their Windows path.
export function linuxPath(p) {
  if (!/^[Zz]:\\/.test(p)) throw new Error(`not a path on Z: ${p}`);
  return p.slice(2).replaceAll('\\', '/');
}

// Runs a Wine tool to its end. No pipes: the processes Wine leaves running
// (its server, services) would hold them open.
function run(cmd, args, env, ms) {
  const r = spawnSync(cmd, args, { env, stdio: 'ignore', timeout: ms });
  if (r.error || r.status !== 0) {
    throw new Error(`${cmd} ${args.join(' ')}: ${r.error ? r.error.message : `exit ${r.status ?? r.signal}`}`);
  }
}

// A Wine prefix made fresh under `dir`, its server kept running until
// close(), so values put into the registry stay for every start.
export function makePrefix(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const env = {
    PATH: process.env.PATH,
    HOME: dir,
    WINEPREFIX: path.join(dir, 'prefix'),
    WINEDEBUG: '-all',
    // No Mono or Gecko installer dialogs during the first boot.
    WINEDLLOVERRIDES: 'mscoree,mshtml=',
    // Wine turns program arguments from the Unix locale's character set.
    LANG: 'C.UTF-8',
  };
  // The first boot makes the prefix; the server lingers after its last
  // process, so the boot is over only once that server has ended.
  run(WINE, ['wineboot', '--init'], env, 300000);
  run(WINESERVER, ['-w'], env, 300000);
  // From here one persistent server: the registry's volatile keys, which
  // hold the profile folders, live as long as it does.
  run(WINESERVER, ['-p'], env, 60000);
  return {
    dir, env,
    // The four standard folders of the processes started after this. Wine
    // replaces the values inherited from Linux with the prefix's own: TEMP
    // comes from the user's Environment key, the profile folders from the
    // session's Volatile Environment key, so both are written.
    setFolders({ local, roam, profile, temp }) {
      const q = (p) => winPath(p).replaceAll('\\', '\\\\');
      const text = ['Windows Registry Editor Version 5.00', '',
        '[HKEY_CURRENT_USER\\Environment]', `"TEMP"="${q(temp)}"`, `"TMP"="${q(temp)}"`, '',
        '[HKEY_CURRENT_USER\\Volatile Environment]', `"LOCALAPPDATA"="${q(local)}"`,
        `"APPDATA"="${q(roam)}"`, `"USERPROFILE"="${q(profile)}"`, ''].join('\r\n');
      const file = path.join(dir, 'folders.reg');
      // UTF-16 with its byte-order mark: the one form of the file that holds
      // any letter.
      fs.writeFileSync(file, Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(text, 'utf16le')]));
      run(WINE, ['regedit', '/S', winPath(file)], env, 120000);
    },
    // The Linux process id of this prefix's Wine server (its memory is part
    // of what the Windows side costs), or null.
    serverPid() {
      return processesIn(env.WINEPREFIX).find((p) => p.comm.startsWith('wineserver'))?.pid ?? null;
    },
    close() {
      spawnSync(WINESERVER, ['-k'], { env, stdio: 'ignore', timeout: 60000 });
      spawnSync(WINESERVER, ['-w'], { env, stdio: 'ignore', timeout: 60000 });
      // The server ends the Windows processes only: a Linux program one of
      // them started (Wine runs those too) outlives it, and holds the output
      // pipes of the start that made it. Named, so the cause shows, and ended.
      const left = processesIn(env.WINEPREFIX);
      if (left.length) {
        process.stderr.write(`# processes left in the Wine prefix: ${left.map((p) => `${p.pid} ${p.cmdline}`).join('; ')}\n`);
        for (const p of left) {
          try { process.kill(Number(p.pid), 'SIGKILL'); } catch { /* gone meanwhile */ }
        }
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The Linux processes started with this prefix in their environment.
function processesIn(winePrefix) {
  const out = [];
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (!fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`WINEPREFIX=${winePrefix}`)) continue;
      out.push({
        pid,
        comm: fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(),
        cmdline: fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ').trim(),
      });
    } catch { /* gone meanwhile */ }
  }
  return out;
}

function readJson(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
}

// Starts the executable with `args` and waits until it serves; the same
// shape as the Linux harness's app. `dataDir` is the Linux path of
// LOCALAPPDATA\Kestrane. The instance file names the Windows process id,
// which is not the Linux one, so the file of this start is told from a
// stale one by answering a ping.
export async function startWine(prefix, dataDir, args = ['--background'], ms = 120000) {
  const t0 = process.hrtime.bigint();
  const proc = spawn(WINE, [EXE, ...args], { env: prefix.env, cwd: prefix.dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stdout.on('data', (d) => { stderr += d; });
  proc.stderr.on('data', (d) => { stderr += d; });
  // Once the process has ended its pipes are read for a moment more and then
  // closed: a process it left behind must not keep this test running.
  const exited = new Promise((r) => proc.on('exit', (code) => {
    setTimeout(() => { proc.stdout.destroy(); proc.stderr.destroy(); }, 2000).unref();
    r(code);
  }));
  const instanceFile = path.join(dataDir, 'instance.json');
  let inst;
  try {
    inst = await waitFor(async () => {
      if (proc.exitCode !== null) throw new Error(`exited with ${proc.exitCode}`);
      const i = readJson(instanceFile);
      if (!i || typeof i.addr !== 'string') return null;
      try {
        const port = Number(i.addr.split(':')[1]);
        const r = await request(port, 'GET', '/api/ping', { token: i.token });
        return r.status === 200 ? i : null;
      } catch {
        return null;
      }
    }, ms, 50, 'the Windows executable to serve');
  } catch (err) {
    proc.kill('SIGKILL');
    throw new Error(`the Windows executable did not start (${err.message}): ${stderr}`);
  }
  const startMs = Number(process.hrtime.bigint() - t0) / 1e6;
  const port = Number(inst.addr.split(':')[1]);
  const app = {
    proc, exited, port, addr: inst.addr, token: inst.token, pid: inst.pid, startMs, instanceFile,
    output: () => stderr,
    req: (method, p, opts = {}) => request(port, method, p, { token: inst.token, ...opts }),
    api: async (p, body) => {
      const r = await request(port, body === undefined ? 'GET' : 'POST', p, {
        token: inst.token, body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
      });
      return JSON.parse(r.body);
    },
    // Asks the program to end and waits for its process; killed if it
    // does not end in time, and then reported as such.
    async stop(ms = 30000) {
      if (proc.exitCode !== null) return proc.exitCode;
      try { await app.req('POST', '/api/quit', { body: '{}' }); } catch { /* already gone */ }
      const code = await Promise.race([exited, sleep(ms).then(() => 'timeout')]);
      if (code === 'timeout') { proc.kill('SIGKILL'); await exited; return 'killed'; }
      return code;
    },
  };
  return app;
}

// Resident memory of a Linux process in KiB (the Wine process that holds
// the Windows program, or the Linux build itself).
export function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : NaN;
}
