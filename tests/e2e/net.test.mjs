// The network tab over a record read from a network the test makes: this
// suite runs inside a namespace of its own (tests/support/netns-run.sh), where
// it adds a VPN-named interface, a listener on a risky port, connections of
// one program, a resolver list and a hosts file, so every card has data.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { openApp, mainText, waitMain, waitFor, stringTable } from './page.mjs';

const { S, LX } = stringTable();
const NS = process.env.KES_NETNS;

// A program holding a listener on all addresses of port 3389 and five
// connections to a loopback server of its own, until it is killed.
const HOLDER = `
import socket, sys, time
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); l.bind(("0.0.0.0", 3389)); l.listen(8)
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
keep = []
for _ in range(5):
    c = socket.create_connection(s.getsockname()); a, _ = s.accept(); keep += [c, a]
print("ready", flush=True)
time.sleep(600)
`;

function holder() {
  const p = spawn('python3', ['-c', HOLDER], { stdio: ['ignore', 'pipe', 'inherit'] });
  p.ready = new Promise((resolve, reject) => {
    p.stdout.on('data', (d) => { if (String(d).includes('ready')) resolve(); });
    p.on('exit', (c) => reject(new Error(`the holder ended with ${c}`)));
  });
  p.gone = new Promise((r) => p.on('exit', () => r()));
  return p;
}

test('the network tab shows the record of this network in both languages, and stops a program from its row', { skip: NS ? false : 'runs only inside its own network namespace' }, async () => {
  // One end of a pair inside this namespace: the machine may have no dummy
  // device type.
  execFileSync('ip', ['link', 'add', 'wg0', 'type', 'veth', 'peer', 'name', 'kpeer0']);
  execFileSync('ip', ['addr', 'add', '10.99.0.1/24', 'dev', 'wg0']);
  execFileSync('ip', ['link', 'set', 'kpeer0', 'up']);
  execFileSync('ip', ['link', 'set', 'wg0', 'up']);
  const h = holder();
  await h.ready;
  const s = await openApp({
    query: '&tab=net',
    setup(e) {
      const dir = path.join(e.dirs.win, 'System32', 'drivers', 'etc');
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, 'hosts'), '127.0.0.1 localhost\n6.6.6.6 discord.com\n0.0.0.0 paypal.com\n');
      // The real ruleset reader of this namespace, on the program's PATH.
      fs.symlinkSync('/usr/sbin/nft', path.join(e.dirs.bin, 'nft'));
    },
  });
  try {
    const { page, app } = s;
    await waitFor(async () => (await app.api('/api/net')).ports.length > 0, 70000, 100, 'a refresh that sees the listener');
    // The tab asks for the record when opened and every 5 s.
    await waitFor(() => page.locator('#ports .row[data-port="3389"]').count().then((n) => n === 1), 10000, 50, 'the port row');

    const he = await mainText(page);
    assert.ok(he.includes(S.he.ip_ok.replace('{n}', 'wg0')), he);
    const port = (await page.locator('#ports .row[data-port="3389"]').innerText()).replace(/\s+/g, ' ');
    assert.ok(port.includes('3389') && port.includes('שולחן עבודה מרוחק (RDP)') && port.includes('python3'), port);
    const dns = await page.locator('#dns').innerText();
    assert.ok(dns.includes(S.he.dns_on) && dns.includes('1.1.1.2, 1.0.0.2'), dns);
    const hosts = (await page.locator('#hosts').innerText()).replace(/\s+/g, ' ');
    assert.ok(hosts.includes(S.he.hosts_bad), hosts);
    assert.ok(hosts.includes(`discord.com → ${S.he.redirect} 6.6.6.6`) && hosts.includes(`paypal.com → ${S.he.blocked}`), hosts);
    assert.equal(await page.locator('#hosts .bad').count(), 1, 'a redirect is shown in the bad colour');
    // A ruleset that filters nothing: the firewall is off.
    assert.ok((await page.locator('#fw').innerText()).includes(S.he.fw_off), await page.locator('#fw').innerText());
    assert.equal(await page.locator('#fw .bad').count(), 1);
    const row = page.locator(`#conns tr[data-pid="${h.pid}"]`);
    const cells = await row.locator('td').allInnerTexts();
    assert.ok(cells[0].includes('python3') && cells[0].includes('127.0.0.1'), cells[0]);
    assert.deepEqual(cells.slice(1, 3), ['10', '1']);

    // English: the same cards in the other language.
    await page.click('[data-a="lang"]');
    await waitMain(page, S.en.ip_ok.replace('{n}', 'wg0'));
    const en = await mainText(page);
    for (const k of ['ip_title', 'live', 'fw_title', 'ports_title', 'dns_title', 'hosts_title', 'conn_title', 'dns_on', 'hosts_bad'])
      assert.ok(en.includes(LX.en[k] ?? S.en[k]), `${k} in ${en}`);
    assert.ok(en.includes('Remote Desktop (RDP)'), en);

    // A ruleset that drops what it does not accept makes the firewall on; the
    // refresh foot asks for the new record at once.
    execFileSync('nft', ['-f', '-'], { input: 'table inet kestest {\n chain input {\n  type filter hook input priority 0; policy drop;\n  iif "lo" accept\n }\n}\n' });
    await page.click('[data-a="netref"]');
    await waitFor(async () => (await page.locator('#fw').innerText()).includes(S.en.fw_on), 30000, 50, 'the firewall shown on');
    assert.equal(await page.locator('#fw .good').count(), 1);

    // Stop from the connections row: the confirmation names the program.
    await row.locator('[data-a="killpid"]').click();
    await h.gone;
    assert.deepEqual(s.dialogs.at(-1), S.en.conn_stopc.replace('{n}', 'python3'));
    assert.equal(s.lastPost('killpid').PID, h.pid);
    await waitFor(async () => (await page.locator('#toast').innerText()) === S.en.ok_done, 5000, 25, 'the done toast');

    // The dashboard's tiles: the firewall on while the ruleset drops, and
    // unknown, not off, once the ruleset cannot be read.
    await page.click('[data-tab="dash"]');
    const tiles = async () => (await page.locator('.tiles').innerText()).replace(/\s+/g, ' ');
    await waitFor(async () => (await tiles()).includes(`${S.en.t_fw} ${S.en.on}`), 10000, 50, async () => `the firewall tile on: ${await tiles()}`);
    assert.ok((await tiles()).includes(`${S.en.t_ip} ${S.en.hidden}`), await tiles());
    fs.rmSync(path.join(s.e.dirs.bin, 'nft'));
    await app.api('/api/net?refresh=1');
    await waitFor(async () => (await tiles()).includes(`${S.en.t_fw} ${S.en.unk}`), 10000, 50, async () => `the firewall tile unknown: ${await tiles()}`);
  } finally {
    h.kill('SIGKILL');
    await s.close();
  }
});
