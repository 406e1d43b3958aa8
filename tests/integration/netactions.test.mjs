// The network page's actions and the WARP client through the real binary,
// with stand-ins for pkexec, PowerShell, warp-cli and winget on PATH. One
// program start for the whole file; the stand-ins read their answers from
// files the cases change.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeEnv, fakeTool, calls, start, waitFor } from './harness.mjs';

let e, app, hostsFile, logs;
const HOSTS = '# hosts\n127.0.0.1 localhost\n6.6.6.6 discord.com # "it\'s" $(reboot); `x`\n0.0.0.0 paypal.com\n1.2.3.4 example.org\n';
const REPAIRED = '# hosts\n127.0.0.1 localhost\n# [Kestrane removed] 6.6.6.6 discord.com # "it\'s" $(reboot); `x`\n' +
  '# [Kestrane removed] 0.0.0.0 paypal.com\n1.2.3.4 example.org\n';

before(async () => {
  e = makeEnv();
  fs.mkdirSync(e.dataDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(e.settingsFile, JSON.stringify({ protect: false, stealer: false, net_guard: false, cloud: false, notify: false }));
  // A hosts file under a folder whose name carries a quote.
  const etc = path.join(e.dirs.win, 'System32', 'drivers', 'etc');
  fs.mkdirSync(etc, { recursive: true });
  hostsFile = path.join(etc, 'hosts');
  fs.writeFileSync(hostsFile, HOSTS);
  const declined = path.join(e.root, 'declined');
  logs = {
    powershell: fakeTool(e, 'powershell', 'exit 0'),
    // pkexec: refused while the marker file exists (its code for a dismissed
    // prompt), otherwise the command runs with the safe PATH pkexec sets.
    pkexec: fakeTool(e, 'pkexec', `[ -e '${declined}' ] && exit 126\nPATH=/usr/bin:/bin exec "$@"`),
    winget: fakeTool(e, 'winget', 'exit 1'),
  };
  logs.declined = declined;
  app = await start(e);
});

after(async () => {
  await app.stop();
  e.cleanup();
});

test('the Windows system actions are not available here and run nothing, whatever their values', async () => {
  const hostile = ["1.2.3.4'; Remove-Item C:\\ -Recurse; '", '8.8.8.8;calc', '$(calc)', '8.8.8.8\n', '9.9.9.9'];
  for (const body of [{ Act: 'port', Port: 3389 }, { act: 'port', port: 8080 }, { Act: 'unblock_port', Port: 3389 },
    { Act: 'flood' }, { Act: 'blockips', IPs: hostile }, { Act: 'dns_on' }, { Act: 'dns_off' }, { Act: 'defender' },
    { Act: 'firewall' }]) {
    assert.deepEqual(await app.api('/api/net/action', body), { ok: false, error: 'not available on this system' },
      JSON.stringify(body));
  }
  assert.deepEqual(await app.api('/api/net/action', { Act: 'reboot' }), { ok: false, error: 'unknown' });
  assert.deepEqual(await app.api('/api/net/action', 'not json'), { ok: false, error: 'unknown' });
  assert.equal((await app.req('GET', '/api/net/action')).status, 405);
  assert.ok(!calls(logs.powershell).some((c) => c.join(' ').includes('RunAs')), 'an elevated PowerShell ran');
  assert.deepEqual(calls(logs.pkexec), []);
  assert.deepEqual((await app.api('/api/net')).actions, ['hosts']);
});

test('the hosts repair: a declined prompt changes nothing, an accepted one backs up and repairs', async () => {
  const repaired = path.join(e.dataDir, 'hosts.new');
  fs.writeFileSync(logs.declined, '');
  assert.deepEqual(await app.api('/api/net/action', { Act: 'hosts' }), { ok: false, error: 'uac' });
  assert.equal(fs.readFileSync(hostsFile, 'utf8'), HOSTS);
  assert.ok(!fs.existsSync(`${hostsFile}.kestrane.bak`));
  assert.equal(fs.readFileSync(repaired, 'utf8'), REPAIRED);
  assert.equal(fs.statSync(repaired).mode & 0o777, 0o600);

  fs.rmSync(logs.declined);
  assert.deepEqual(await app.api('/api/net/action', { Act: 'hosts' }), { ok: true });
  assert.equal(fs.readFileSync(hostsFile, 'utf8'), REPAIRED);
  assert.equal(fs.readFileSync(`${hostsFile}.kestrane.bak`, 'utf8'), HOSTS);
  // The paths reach the command as arguments of their own; the hosts
  // lines never reach a command line at all.
  const script = 'cp -f -- "$1" "$1.kestrane.bak" && cp -f -- "$2" "$1"';
  assert.deepEqual(calls(logs.pkexec), [
    ['/bin/sh', '-c', script, 'kestrane-hosts', hostsFile, repaired],
    ['/bin/sh', '-c', script, 'kestrane-hosts', hostsFile, repaired],
  ]);
  // The refresh that follows in the background finds nothing left.
  await waitFor(async () => (await app.api('/api/net')).hosts.length === 0, 30000, 100, 'a refresh without hosts hits');
  // Nothing left to repair: no prompt.
  assert.deepEqual(await app.api('/api/net/action', { Act: 'hosts' }), { ok: true });
  assert.equal(calls(logs.pkexec).length, 2);
});

test('WARP through a stand-in warp-cli: status words, registration then mode then connect, the retry', async () => {
  const none = { installed: false, status: '', installing: false, install_error: '', can_install: false };
  assert.deepEqual(await app.api('/api/warp'), none);
  assert.deepEqual(await app.api('/api/warp/connect', {}), { ok: false, error: 'not installed' });
  assert.deepEqual(await app.api('/api/warp/disconnect', {}), { ok: false, error: 'not installed' });
  // There is no package of the client to install here: nothing starts.
  assert.deepEqual(await app.api('/api/warp/install', {}), { ok: false, error: 'not available on this system' });
  assert.deepEqual(await app.api('/api/warp'), none);
  assert.deepEqual(calls(logs.winget), []);

  const status = path.join(e.root, 'warp-status');
  const noTos = path.join(e.root, 'warp-old');
  fs.writeFileSync(status, 'Status update: Registration Missing\n');
  const log = fakeTool(e, 'warp-cli', `
[ "$1" = "--accept-tos" ] && [ -e '${noTos}' ] && { echo "error: unexpected argument"; exit 2; }
[ "$1" = "--accept-tos" ] && shift
case "$1" in status) /bin/cat '${status}'; exit 1;; esac
exit 0`);
  for (const [text, word] of [['Status update: Connected\n', 'connected'], ['Status update: Connecting\n', 'connecting'],
    ['Status update: Disconnected\nReason: Manual\n', 'disconnected'], ['Something else\n', 'unknown'],
    ['Status update: Connected\nError: Missing registration\n', 'unregistered']]) {
    fs.writeFileSync(status, text);
    assert.deepEqual(await app.api('/api/warp'), { ...none, installed: true, status: word }, text);
  }
  fs.writeFileSync(log, '');
  assert.deepEqual(await app.api('/api/warp/connect', {}), { ok: true });
  assert.deepEqual(calls(log), [['status'], ['--accept-tos', 'registration', 'new'], ['--accept-tos', 'mode', 'warp'],
    ['--accept-tos', 'connect']]);
  // A client that does not know the terms flag gets each command again without it.
  fs.writeFileSync(noTos, '');
  fs.writeFileSync(status, 'Status update: Disconnected\n');
  fs.writeFileSync(log, '');
  assert.deepEqual(await app.api('/api/warp/disconnect', {}), { ok: true });
  assert.deepEqual(await app.api('/api/warp/connect', {}), { ok: true });
  assert.deepEqual(calls(log), [['--accept-tos', 'disconnect'], ['disconnect'], ['status'], ['--accept-tos', 'connect'],
    ['connect']]);
});
