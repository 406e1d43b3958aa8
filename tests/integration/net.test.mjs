// The network shield through the real binary on this machine's own tables:
// the hosts file under SystemRoot, the record of /api/net and the network
// facts of the status answer. The readings of test-made networks are in
// netns.test.mjs.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { calls, fakeTool, makeEnv, start, waitFor } from './harness.mjs';

const ZERO = '0001-01-01T00:00:00Z';

function writeHosts(e, text) {
  const dir = path.join(e.dirs.win, 'System32', 'drivers', 'etc');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'hosts'), text);
}

describe('network record', () => {
  let e, app, psLog;
  before(async () => {
    e = makeEnv();
    psLog = fakeTool(e, 'powershell', 'exit 1');
    writeHosts(e, '# comment\n1.2.3.4 www.PayPal.com. \n0.0.0.0 github.com\n');
    app = await start(e);
  });
  after(async () => { await app.stop(); e.cleanup(); });

  test('the first refresh runs at once; a redirect raises the critical alert, a block none', async () => {
    const ev = await waitFor(async () => (await app.api('/api/status')).events.find((x) => x.kind === 'network'),
      15000, 50, 'the hosts alert');
    assert.equal(ev.sev, 'critical');
    assert.equal(ev.en, 'The hosts file redirects www.paypal.com to another server (1.2.3.4) — malware does this to steal passwords');
    const net = await app.api('/api/net');
    assert.notEqual(net.updated, ZERO);
    assert.equal(net.windows, true);
    assert.deepEqual(net.hosts, [
      { line: 2, ip: '1.2.3.4', domain: 'www.paypal.com', block: false },
      { line: 3, ip: '0.0.0.0', domain: 'github.com', block: true },
    ]);
    const st = await app.api('/api/status');
    assert.equal(st.events.filter((x) => x.kind === 'network').length, 1);
    assert.ok(st.todo.includes('hosts'));
    assert.deepEqual(Object.keys(st.net), ['flood', 'recv_pps', 'sent_pps', 'vpn', 'firewall_ok', 'firewall_known', 'def_realtime', 'def_known']);
  });

  test('the record has every key; this system reads its own tables, not PowerShell', async () => {
    const net = await app.api('/api/net?refresh=1');
    assert.deepEqual(Object.keys(net), ['updated', 'windows', 'firewall', 'firewall_ok', 'def_service', 'def_realtime',
      'def_sig_age', 'def_known', 'ports', 'conns', 'established', 'syn_recv', 'syn_sources', 'hosts', 'vpn',
      'vpn_names', 'dns', 'safe_dns', 'flood', 'flood_since', 'recv_pps', 'sent_pps', 'actions']);
    // Of the network page's actions only the hosts repair exists here.
    assert.deepEqual(net.actions, ['hosts']);
    // The request itself is an established connection of this test's process.
    assert.ok(net.established >= 1);
    assert.ok(net.conns.some((c) => c.pid === process.pid && c.addrs.includes('127.0.0.1')), JSON.stringify(net.conns));
    assert.deepEqual(net.firewall, {});
    assert.equal(net.firewall_ok, false);
    assert.equal(net.def_known, false);
    assert.deepEqual(calls(psLog), []);
  });
});

describe('firewall from nftables', () => {
  let e, app, log;
  const ruleset = JSON.stringify({ nftables: [
    { metainfo: { version: '1.0.6', json_schema_version: 1 } },
    { table: { family: 'inet', name: 'filter', handle: 1 } },
    { chain: { family: 'inet', table: 'filter', name: 'input', handle: 1, type: 'filter', hook: 'input', prio: 0, policy: 'drop' } },
  ] });
  before(async () => {
    e = makeEnv();
    // The stand-in prints the file "answer", sleeps for "sleep" seconds
    // first when it exists, and fails when "fail" exists.
    log = fakeTool(e, 'nft', `d="${e.dirs.logs}"
[ -f "$d/sleep" ] && /bin/sleep "$(/bin/cat "$d/sleep")"
[ -f "$d/fail" ] && { echo 'Error: Operation not permitted' >&2; exit 1; }
/bin/cat "$d/answer"`);
    fs.writeFileSync(path.join(e.dirs.logs, 'answer'), ruleset);
    app = await start(e);
    // The refresh loop's first pass runs nft too; the tests start after it.
    await waitFor(async () => (await app.api('/api/net')).updated !== ZERO, 15000, 50, 'the first refresh');
  });
  after(async () => { await app.stop(); e.cleanup(); });

  test('a readable ruleset gives its tables; one that cannot be read is unknown, not off', async () => {
    let net = await app.api('/api/net?refresh=1');
    assert.deepEqual(net.firewall, { 'inet filter': true });
    assert.equal(net.firewall_ok, true);
    assert.ok(calls(log).length >= 2);
    for (const c of calls(log)) assert.deepEqual(c, ['-j', 'list', 'ruleset']);

    fs.writeFileSync(path.join(e.dirs.logs, 'fail'), '');
    net = await app.api('/api/net?refresh=1');
    assert.deepEqual(net.firewall, {});
    assert.equal(net.firewall_ok, false);
    const st = await app.api('/api/status');
    assert.equal(st.net.firewall_ok, false);
    assert.ok(!st.todo.includes('firewall'), 'an unreadable firewall costs no points');
    fs.rmSync(path.join(e.dirs.logs, 'fail'));
  });

  test('while a refresh waits on a slow reading, the record is answered at once', async () => {
    const before = (await app.api('/api/net')).updated;
    fs.writeFileSync(path.join(e.dirs.logs, 'sleep'), '4');
    const n = calls(log).length;
    let done = false;
    const slow = app.api('/api/net?refresh=1').then((r) => { done = true; return r; });
    // Once the refresh is inside the slow reading, plain requests still answer.
    await waitFor(() => calls(log).length > n, 10000, 25, 'the refresh to run nft');
    const quick = await app.api('/api/net');
    assert.equal(done, false, 'the plain answer waited for the refresh');
    assert.equal(typeof quick.updated, 'string');
    const fresh = await slow;
    assert.notEqual(fresh.updated, before);
    fs.rmSync(path.join(e.dirs.logs, 'sleep'));
  });
});

describe('guarded stop', () => {
  let e, app;
  const kids = [];
  const run = (name) => {
    const p = path.join(e.dirs.tmp, name);
    fs.copyFileSync('/bin/sleep', p);
    fs.chmodSync(p, 0o755);
    const c = spawn(p, ['60'], { stdio: 'ignore' });
    c.gone = new Promise((r) => c.on('exit', (code, sig) => r(sig)));
    kids.push(c);
    return c;
  };
  before(async () => { e = makeEnv(); app = await start(e); });
  after(async () => { for (const c of kids) c.kill('SIGKILL'); await app.stop(); e.cleanup(); });

  test('the system\'s processes and the program itself are refused; another is stopped', async () => {
    const refused = { ok: false, error: 'protected process' };
    assert.deepEqual(await app.api('/api/killpid', {}), refused);
    assert.deepEqual(await app.api('/api/killpid', { PID: 1 }), refused);
    assert.deepEqual(await app.api('/api/killpid', { pid: app.proc.pid }), refused);
    const sys = run('lsass.exe');
    await waitFor(() => { try { return fs.readFileSync(`/proc/${sys.pid}/comm`, 'utf8').trim() === 'lsass.exe'; } catch { return false; } },
      5000, 25, 'the copy to run under its name');
    assert.deepEqual(await app.api('/api/killpid', { PID: sys.pid }), { ok: false, error: 'protected system process' });
    assert.equal(sys.exitCode, null);
    const other = run('notepad');
    assert.deepEqual(await app.api('/api/killpid', { PID: other.pid }), { ok: true });
    assert.equal(await other.gone, 'SIGKILL');
    // Gone by now: the system's own answer.
    assert.deepEqual(await app.api('/api/killpid', { PID: other.pid }), { ok: false, error: 'No such process' });
  });
});
