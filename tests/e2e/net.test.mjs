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

const { S } = stringTable();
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
  execFileSync('ip', ['link', 'add', 'wg0', 'type', 'dummy']);
  execFileSync('ip', ['addr', 'add', '10.99.0.1/24', 'dev', 'wg0']);
  execFileSync('ip', ['link', 'set', 'wg0', 'up']);
  const h = holder();
  await h.ready;
  const s = await openApp({
    query: '&tab=net',
    setup(e) {
      const dir = path.join(e.dirs.win, 'System32', 'drivers', 'etc');
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, 'hosts'), '127.0.0.1 localhost\n6.6.6.6 discord.com\n0.0.0.0 paypal.com\n');
    },
  });
  try {
    const { page, app } = s;
    await waitFor(async () => (await app.api('/api/net')).ports.length > 0, 70000, 100, 'a refresh that sees the listener');
    // The tab asks for the record when opened and every 5 s.
    await waitFor(() => page.locator('#ports [data-port="3389"]').count().then((n) => n === 1), 10000, 50, 'the port row');

    const he = await mainText(page);
    assert.ok(he.includes(S.he.ip_ok.replace('{n}', 'wg0')), he);
    const port = (await page.locator('#ports [data-port="3389"]').innerText()).replace(/\s+/g, ' ');
    assert.ok(port.includes('3389') && port.includes('שולחן עבודה מרוחק (RDP)') && port.includes('python3'), port);
    const dns = await page.locator('#dns').innerText();
    assert.ok(dns.includes(S.he.dns_on) && dns.includes('1.1.1.2, 1.0.0.2'), dns);
    const hosts = (await page.locator('#hosts').innerText()).replace(/\s+/g, ' ');
    assert.ok(hosts.includes(S.he.hosts_bad), hosts);
    assert.ok(hosts.includes(`discord.com → ${S.he.redirect} 6.6.6.6`) && hosts.includes(`paypal.com → ${S.he.blocked}`), hosts);
    assert.equal(await page.locator('#hosts .bad').count(), 1, 'a redirect is shown in the bad colour');
    // No ruleset this program can read: unknown, on the tab and the dashboard.
    assert.equal((await page.locator('#fw').innerText()).includes(S.he.unk), true);
    const row = page.locator(`#conns tr[data-pid="${h.pid}"]`);
    const cells = await row.locator('td').allInnerTexts();
    assert.ok(cells[0].includes('python3') && cells[0].includes('127.0.0.1'), cells[0]);
    assert.deepEqual(cells.slice(1, 3), ['10', '1']);

    // English: the same cards in the other language.
    await page.click('[data-a="lang"]');
    await waitMain(page, S.en.ip_ok.replace('{n}', 'wg0'));
    const en = await mainText(page);
    for (const k of ['ip_title', 'live', 'fw_title', 'ports_title', 'dns_title', 'hosts_title', 'conn_title', 'dns_on', 'hosts_bad'])
      assert.ok(en.includes(S.en[k]), `${k} in ${en}`);
    assert.ok(en.includes('Remote Desktop (RDP)'), en);

    // The refresh foot asks for a new record and waits for it.
    const before = (await app.api('/api/net')).updated;
    await page.click('[data-a="netref"]');
    await waitFor(async () => (await app.api('/api/net')).updated !== before, 30000, 50, 'a new record');

    // Stop from the connections row: the confirmation names the program.
    await row.locator('[data-a="killpid"]').click();
    await h.gone;
    assert.deepEqual(s.dialogs.at(-1), S.en.conn_stopc.replace('{n}', 'python3'));
    assert.equal(s.lastPost('killpid').PID, h.pid);
    await waitFor(async () => (await page.locator('#toast').innerText()) === S.en.ok_done, 5000, 25, 'the done toast');

    // The dashboard's firewall tile says unknown, not off.
    await page.click('[data-tab="dash"]');
    const tiles = (await page.locator('.tiles').innerText()).replace(/\s+/g, ' ');
    assert.ok(tiles.includes(`${S.en.t_fw} ${S.en.unk}`), tiles);
    assert.ok(tiles.includes(`${S.en.t_ip} ${S.en.hidden}`), tiles);
  } finally {
    h.kill('SIGKILL');
    await s.close();
  }
});
