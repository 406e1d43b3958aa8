// The network shield on real kernel tables, in two network namespaces this
// test makes: "pc", where the program runs (so /proc/net is the namespace's
// own), and "far", the rest of the world, joined to it by a veth pair.
// Needs root (CI runs as root); only addresses inside these namespaces.
//
//   pc:  veth 10.66.0.1/24, 10.9.0.1-25 on its loopback (connection
//        targets), answers to 10.77.0.0/24 routed to 10.66.0.99, which no
//        one holds (so they vanish), wg0 made and removed by the VPN test
//   far: veth 10.66.0.2/24 with 10.77.0.1-4 (sources that never answer)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { IP, makeEnv, nsRole, start, waitFor } from './harness.mjs';

const ZERO = '0001-01-01T00:00:00Z';
const NFT = ['/usr/sbin/nft', '/sbin/nft'].find((p) => fs.existsSync(p));
const skip = process.getuid() !== 0 ? 'needs root to make network namespaces (CI runs as root)'
  : !IP ? 'needs the ip tool of iproute2 (scripts/setup.sh installs it)' : false;

const tag = `k${process.pid % 100000}`;
const PC = `kes-${tag}-pc`;
const FAR = `kes-${tag}-far`;
const ip = (...args) => execFileSync(IP, args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
const inPc = (...args) => ip('netns', 'exec', PC, ...args);
const inFar = (...args) => ip('netns', 'exec', FAR, ...args);

function makeNetworks() {
  ip('netns', 'add', PC);
  ip('netns', 'add', FAR);
  ip('link', 'add', `${tag}a`, 'netns', PC, 'type', 'veth', 'peer', 'name', `${tag}b`, 'netns', FAR);
  for (const [run, dev, addr] of [[inPc, `${tag}a`, '10.66.0.1/24'], [inFar, `${tag}b`, '10.66.0.2/24']]) {
    run(IP, 'link', 'set', 'lo', 'up');
    run(IP, 'addr', 'add', addr, 'dev', dev);
    run(IP, 'link', 'set', dev, 'up');
  }
  for (let i = 1; i <= 4; i++) inFar(IP, 'addr', 'add', `10.77.0.${i}/32`, 'dev', `${tag}b`);
  for (let i = 1; i <= 25; i++) inPc(IP, 'addr', 'add', `10.9.0.${i}/32`, 'dev', 'lo');
  // Answers to the half-open sources go out over the veth to a link address
  // no one holds, so they vanish. The neighbour is fixed: an unresolved one
  // fails the kernel's resends of the answer, and each failure drops its
  // half-open connection within seconds (the table then holds all of them
  // only for moments after each repeated SYN). The SYNs themselves come in
  // over the veth, so the reverse-path filter must let them in.
  inPc(IP, 'neigh', 'add', '10.66.0.99', 'lladdr', '02:00:00:00:00:99', 'dev', `${tag}a`, 'nud', 'permanent');
  inPc(IP, 'route', 'add', '10.77.0.0/24', 'via', '10.66.0.99');
  for (const k of ['all', 'default', `${tag}a`]) inPc('sysctl', '-qw', `net.ipv4.conf.${k}.rp_filter=0`);
}

function removeNetworks() {
  for (const ns of [PC, FAR]) {
    try { ip('netns', 'del', ns); } catch { /* not made */ }
  }
}

function writeHosts(e, text) {
  const dir = path.join(e.dirs.win, 'System32', 'drivers', 'etc');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'hosts'), text);
}

describe('network shield in test-made namespaces', { skip }, () => {
  let e, app;
  const roles = [];
  const role = async (ns, name, args) => { const c = await nsRole(ns, name, args); roles.push(c); return c; };
  const end = async (c) => { c.kill('SIGKILL'); await c.gone; };
  const status = () => app.api('/api/status');
  const net = (refresh) => app.api(refresh ? '/api/net?refresh=1' : '/api/net');
  const floodAlerts = (st) => st.events.filter((x) => x.kind === 'flood' && !x.ref);

  // Watches the flood loop's samples (each changes recv_pps) until `enough`
  // of them satisfy `count`; calls `each` on every new sample.
  async function samples(enough, count, each, ms) {
    let last = null, n = 0;
    await waitFor(async () => {
      const st = await status();
      if (st.net.recv_pps !== last) {
        last = st.net.recv_pps;
        each(st);
        if (count(st)) n++;
      }
      return n >= enough;
    }, ms, 200, () => `${enough} flood-loop samples (saw ${n})`);
  }

  before(async () => {
    removeNetworks();
    makeNetworks();
    e = makeEnv();
    fs.mkdirSync(e.dataDir, { recursive: true });
    fs.writeFileSync(e.settingsFile, JSON.stringify({ net_guard: true, notify: false, cloud: false, protect: false }));
    writeHosts(e, '10.66.0.2 login.paypal.com\n');
    if (NFT) fs.symlinkSync(NFT, path.join(e.dirs.bin, 'nft'));
    app = await start(e, ['--background'], { netns: PC });
    await waitFor(async () => (await net()).updated !== ZERO, 15000, 50, 'the first refresh');
  });
  after(async () => {
    for (const c of roles) c.kill('SIGKILL');
    if (app) await app.stop();
    removeNetworks();
    if (e) e.cleanup();
  });

  test('a listener on 0.0.0.0:3389 is a risky port with its process; 25 connections of one process', async () => {
    const rdp = await role(PC, 'listen', ['0.0.0.0', 3389]);
    const client = await role(PC, 'connect', ['10.9.0', 25, 3389]);
    const n = await net(true);
    const comm = (pid) => fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    assert.equal(n.ports.length, 1, JSON.stringify(n.ports));
    assert.deepEqual(n.ports[0], {
      port: 3389, addr: '0.0.0.0', pid: rdp.pid, proc: comm(rdp.pid),
      he: 'שולחן עבודה מרוחק (RDP) — יעד מספר 1 לפריצות', en: 'Remote Desktop (RDP) — the #1 break-in target',
      blocked: false,
    });
    const mine = n.conns.find((c) => c.pid === client.pid);
    assert.ok(mine, JSON.stringify(n.conns));
    const all = Array.from({ length: 25 }, (_, i) => `10.9.0.${i + 1}`);
    assert.equal(mine.proc, comm(client.pid));
    assert.equal(mine.count, 25);
    assert.equal(mine.remotes, 25);
    // Text order: 10.9.0.1, 10.9.0.10 ... 10.9.0.19, 10.9.0.2, 10.9.0.20 ...
    assert.deepEqual(mine.addrs, [...all].sort().slice(0, 20));
    assert.equal(mine.addrs[1], '10.9.0.10');
    // The listener's side of the same 25 (the program's own API connection
    // to the relay is the namespace's only other one).
    assert.equal(n.conns.find((c) => c.pid === rdp.pid).count, 25);
    await end(client);
  });

  test('wg0 up with an address is a VPN; down it is not', async () => {
    // A dummy interface where the kernel has the driver, else one end of a
    // veth pair whose other end is up in the far namespace.
    try {
      inPc(IP, 'link', 'add', 'wg0', 'type', 'dummy');
    } catch {
      ip('link', 'add', 'wg0', 'netns', PC, 'type', 'veth', 'peer', 'name', `${tag}w`, 'netns', FAR);
      inFar(IP, 'link', 'set', `${tag}w`, 'up');
    }
    inPc(IP, 'addr', 'add', '10.8.0.2/24', 'dev', 'wg0');
    assert.equal((await net(true)).vpn, false, 'a wg0 that is not up');
    inPc(IP, 'link', 'set', 'wg0', 'up');
    // The kernel reports the carrier a moment after the link is set up.
    await waitFor(() => /\bLOWER_UP\b/.test(inPc(IP, 'link', 'show', 'wg0')), 10000, 50, 'wg0 to have its carrier');
    let n = await net(true);
    assert.equal(n.vpn, true);
    assert.deepEqual(n.vpn_names, ['wg0']);
    assert.equal((await status()).net.vpn, true);
    inPc(IP, 'link', 'set', 'wg0', 'down');
    n = await net(true);
    assert.equal(n.vpn, false);
    assert.deepEqual(n.vpn_names, []);
    inPc(IP, 'link', 'del', 'wg0');
  });

  test('the firewall from the namespace\'s own nftables ruleset', { skip: !NFT && 'needs nft (scripts/setup.sh installs nftables)' }, async () => {
    // Read, with nothing that filters incoming traffic: known to be off.
    assert.deepEqual((await net(true)).firewall, { nftables: false });
    const rules = path.join(e.root, 'rules.nft');
    const load = (verdict) => {
      fs.writeFileSync(rules, `table inet kestest {\n  chain input {\n    type filter hook input priority 0; policy accept;\n${verdict}  }\n}\n`);
      inPc(NFT, '-f', rules);
    };
    load('    tcp dport 23 reject\n');
    let n = await net(true);
    assert.deepEqual(n.firewall, { 'inet kestest': true });
    assert.equal(n.firewall_ok, true);
    inPc(NFT, 'flush', 'ruleset');
    load('');
    n = await net(true);
    assert.deepEqual(n.firewall, { 'inet kestest': false });
    assert.equal(n.firewall_ok, false);
    assert.ok((await status()).todo.includes('firewall'));
    inPc(NFT, 'flush', 'ruleset');
  });

  test('a two-way stream of many packets is no flood', async () => {
    await role(PC, 'sink', ['10.66.0.1', 9000]);
    await role(FAR, 'sink', ['10.66.0.2', 9000]);
    const down = await role(FAR, 'send', ['10.66.0.1', 9000, 15000, 60]);
    const up = await role(PC, 'send', ['10.66.0.2', 9000, 3000, 60]);
    // Four samples at a rate that would count, with a fifth of it going out.
    await samples(4, (st) => st.net.recv_pps > 8000, (st) => {
      assert.equal(st.net.flood, false, JSON.stringify(st.net));
      if (st.net.recv_pps > 8000) assert.ok(st.net.sent_pps > st.net.recv_pps / 10, JSON.stringify(st.net));
    }, 40000);
    assert.deepEqual(floodAlerts(await status()), []);
    await end(down);
    await end(up);
  });

  test('a UDP flood from the other namespace sets the flood once, with one alert', async () => {
    const flood = await role(FAR, 'send', ['10.66.0.1', 9000, 20000, 60]);
    const st = await waitFor(async () => { const s = await status(); return s.net.flood && s; }, 40000, 200,
      'the flood flag');
    const alerts = floodAlerts(st);
    assert.equal(alerts.length, 1);
    assert.equal(alerts[0].sev, 'high');
    assert.match(alerts[0].en, /^Possible flood \(DDoS\) attack: \d+ inbound packets\/s with no matching outbound traffic$/);
    assert.ok(Number(alerts[0].en.match(/\d+/)[0]) > 8000);
    const since = (await net()).flood_since;
    assert.notEqual(since, ZERO);
    // The flood goes on: no second alert, the same start.
    await samples(2, (s) => s.net.flood && s.net.recv_pps > 8000, () => {}, 20000);
    assert.equal(floodAlerts(await status()).length, 1);
    assert.equal((await net()).flood_since, since);
    await end(flood);
  });

  test('40 half-open connections from sources that never answer raise the SYN alert', async () => {
    await role(FAR, 'syn', ['10.66.0.1', 3389, 40, '10.77.0.1,10.77.0.2,10.77.0.3,10.77.0.4']);
    // The kernel's own table first (state 03 is SYN_RECV), so a failure
    // says which side is short.
    const kernel = () => inPc('cat', '/proc/net/tcp').split('\n').filter((l) => l.trim().split(/\s+/)[3] === '03').length;
    await waitFor(() => kernel() === 40, 15000, 100, () => `40 half-open connections in the kernel's table (saw ${kernel()})`);
    const ev = await waitFor(async () => (await status()).events.find((x) => x.kind === 'flood' && x.ref === 'syn'),
      40000, 200, async () => `the SYN alert (the last pass counted ${(await net()).syn_recv})`);
    assert.equal(ev.sev, 'high');
    assert.equal(ev.en, 'SYN flood on this PC: 40 half-open connections from 4 addresses. You can block them in Network Shield');
    assert.equal(ev.he, 'התקפת SYN על המחשב: 40 ניסיונות חיבור פתוחים מ-4 כתובות. אפשר לחסום אותן במגן הרשת');
    const n = await net();
    assert.equal(n.syn_recv, 40);
    assert.deepEqual([...n.syn_sources].sort(), ['10.77.0.1', '10.77.0.2', '10.77.0.3', '10.77.0.4']);
  });

  test('a hosts redirect alerts on each refresh pass while the shield is on, not while it is off', async () => {
    const hostAlerts = async () => (await status()).events.filter((x) => x.kind === 'network' && x.ref === 'hosts|login.paypal.com');
    // The first pass (at start) and the next one, a minute later.
    const two = await waitFor(async () => { const a = await hostAlerts(); return a.length >= 2 && a; }, 90000, 500,
      'the second pass\'s hosts alert');
    assert.equal(two.length, 2);
    assert.equal(two[0].sev, 'critical');
    const settings = (await status()).settings;
    assert.deepEqual(await app.api('/api/settings', { ...settings, net_guard: false }), { ok: true });
    const seen = (await net()).updated;
    await waitFor(async () => (await net()).updated !== seen, 90000, 500, 'the pass after switching the shield off');
    assert.equal((await hostAlerts()).length, 2);
    assert.equal((await net()).hosts[0].domain, 'login.paypal.com');
  });
});
