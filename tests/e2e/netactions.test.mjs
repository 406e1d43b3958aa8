// The network tab's action buttons and its WARP box on this system, in both
// languages, from one program start: the hosts repair with a consent prompt
// declined and then accepted, the buttons of actions this system lacks
// disabled with the reason, and WARP from disconnected to connected.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openApp, mainText, waitMain, waitFor, stringTable, fakeTool } from './page.mjs';

const { S } = stringTable();

test('network actions and the WARP box', async () => {
  let hosts, declined, status, noClient;
  const s = await openApp({
    query: '&tab=net',
    setup(e) {
      const etc = path.join(e.dirs.win, 'System32', 'drivers', 'etc');
      fs.mkdirSync(etc, { recursive: true });
      hosts = path.join(etc, 'hosts');
      fs.writeFileSync(hosts, '127.0.0.1 localhost\n6.6.6.6 discord.com\n');
      declined = path.join(e.root, 'declined');
      fs.writeFileSync(declined, '');
      fakeTool(e, 'pkexec', `[ -e '${declined}' ] && exit 126\nPATH=/usr/bin:/bin exec "$@"`);
      // The client: disconnected until connected; missing while `noClient` exists.
      status = path.join(e.root, 'warp-status');
      noClient = path.join(e.root, 'no-warp');
      fs.writeFileSync(status, 'Status update: Disconnected\n');
      fakeTool(e, 'warp-cli', `[ "$1" = "--accept-tos" ] && shift
case "$1" in
  status) /bin/cat '${status}';;
  connect) printf 'Status update: Connected\\n' > '${status}';;
  disconnect) printf 'Status update: Disconnected\\n' > '${status}';;
esac`);
    },
  });
  const { page, app } = s;
  const toast = () => page.locator('#toast').innerText();
  const waitToast = (text) => waitFor(async () => (await toast()) === text, 10000, 25, async () => `the toast ${text}: ${await toast()}`);
  try {
    await waitFor(() => page.locator('#hosts [data-act="hosts"]').count().then((n) => n === 1), 15000, 50, 'the hosts button');

    // Hebrew first. The safe-DNS button exists on Windows alone: disabled,
    // with the reason beside it.
    const dns = page.locator('#dns [data-act="dns_on"]');
    assert.equal(await dns.isDisabled(), true);
    assert.equal(await dns.getAttribute('title'), S.he.na_sys);
    assert.ok((await page.locator('#dns').innerText()).includes(S.he.na_sys));
    assert.equal(await page.locator('#hosts [data-act="hosts"]').innerText(), S.he.hosts_fix);
    assert.equal(await page.locator('#hosts [data-act="hosts"]').isDisabled(), false);
    // The browser's own connections to the program have addresses: their
    // block button is disabled here too. (A refresh asked from the page is
    // itself such a connection.)
    await page.click('[data-a="netref"]');
    await waitFor(() => page.locator('#conns button:disabled', { hasText: S.he.conn_block }).count().then((n) => n > 0),
      15000, 50, 'a disabled block button in the connections');

    // WARP box: installed and disconnected, then connected by its button.
    await waitMain(page, `WARP — ${S.he.w_off}`);
    const m = await mainText(page);
    assert.ok(m.includes(S.he.proton) && m.includes(S.he.vpn_soon), m);
    await page.click('[data-a="warpconn"]');
    await waitFor(() => page.locator('[data-a="warpconn"]').innerText().then((x) => x === S.he.w_wait), 5000, 25, 'the waiting label');
    assert.equal(await page.locator('[data-a="warpconn"]').isDisabled(), true);
    await waitMain(page, `WARP — ${S.he.w_on}`, 15000);
    assert.equal(await page.locator('[data-a="warpdisc"]').innerText(), S.he.w_disc);

    // The hosts repair with the prompt declined: the page says so and the
    // file stays as it was.
    await page.click('#hosts [data-act="hosts"]');
    await waitToast(S.he.uac_fail);
    assert.equal(s.lastPost('net/action').Act, 'hosts');
    assert.equal(fs.readFileSync(hosts, 'utf8'), '127.0.0.1 localhost\n6.6.6.6 discord.com\n');

    // English: the same in the other language, then the repair accepted.
    await page.click('[data-a="lang"]');
    await waitMain(page, `WARP — ${S.en.w_on}`);
    assert.equal(await page.locator('#dns [data-act="dns_on"]').getAttribute('title'), S.en.na_sys);
    assert.ok((await page.locator('#dns').innerText()).includes(S.en.na_sys));
    await page.click('[data-a="warpdisc"]');
    await waitMain(page, `WARP — ${S.en.w_off}`, 15000);
    fs.rmSync(declined);
    await page.click('#hosts [data-act="hosts"]');
    await waitToast(S.en.ok_done);
    assert.equal(fs.readFileSync(hosts, 'utf8'), '127.0.0.1 localhost\n# [Kestrane removed] 6.6.6.6 discord.com\n');
    await waitMain(page, S.en.hosts_ok, 15000);
    assert.equal(await page.locator('#hosts [data-act="hosts"]').count(), 0);

    // No client: the install button is disabled with the reason (there is
    // no package to install here).
    fs.rmSync(path.join(s.e.dirs.bin, 'warp-cli'));
    await page.click('[data-a="lang"]');
    await page.click('[data-tab="dash"]');
    await page.click('[data-tab="net"]');
    await waitMain(page, S.he.w_install);
    const inst = page.locator('#warp button', { hasText: S.he.w_install });
    assert.equal(await inst.isDisabled(), true);
    assert.ok((await page.locator('#warp').innerText()).includes(S.he.na_sys));
    assert.deepEqual(await app.api('/api/warp/install', {}), { ok: false, error: 'not available on this system' });
  } finally {
    await s.close();
  }
});
