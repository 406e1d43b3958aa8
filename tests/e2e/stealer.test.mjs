// The stealer tab and the scan tab's extension card against fixture
// installs of Discord and Chrome: both languages, approving a new
// extension from the stealer tab and repairing Discord from the dashboard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openApp, waitFor } from './page.mjs';

const STANDARD = "module.exports = require('./core.asar');";
const A = 'a'.repeat(32);
const B = 'b'.repeat(32);

function write(p, text) {
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, text);
}

test('stealer tab, extension card, approve and repair', async () => {
  const s = await openApp({
    settings: { protect: false, net_guard: false, defender: false },
    setup(e) {
      const core = (client) => path.join(e.dirs.local, client, 'app-1.0.1', 'modules', 'discord_desktop_core-1',
        'discord_desktop_core', 'index.js');
      write(core('Discord'), `${STANDARD}\nfetch('https://discord.com/api/webhooks/1/x');\n`);
      write(core('DiscordPTB'), `require("C:\\\\Users\\\\a\\\\AppData\\\\Roaming\\\\BetterDiscord\\\\data\\\\betterdiscord.asar");\n${STANDARD}`);
      const chrome = path.join(e.dirs.local, 'Google', 'Chrome', 'User Data');
      write(path.join(chrome, 'Default', 'Extensions', A, '3.1_0', 'manifest.json'),
        JSON.stringify({ name: 'Tab Spy', version: '3.1', permissions: ['tabs', 'cookies', 'webRequest'] }));
      return { loader: core('Discord'), chrome };
    },
  });
  try {
    const { page, app, e, extra } = s;
    const toastIs = (want) => waitFor(async () => (await page.locator('#toast').innerText()) === want, 5000, 25,
      async () => `the toast "${want}", not "${await page.locator('#toast').innerText()}"`);
    const textOf = (sel) => page.locator(sel).innerText();
    const until = (f, what) => waitFor(f, 8000, 25, what);

    // The watcher's first pass alerted the loader and learnt the baseline.
    const repairBtn = page.locator('#main .ev [data-a="rep"]');
    await until(() => repairBtn.count().then((c) => c === 1), 'the Discord event on the dashboard');
    assert.equal(await repairBtn.innerText(), 'תקן את דיסקורד');
    await until(() => fs.existsSync(path.join(e.dataDir, 'extensions.json')), 'the baseline');
    write(path.join(extra.chrome, 'Profile 1', 'Extensions', B, '1.0_0', 'manifest.json'),
      JSON.stringify({ name: 'Coupons', version: '1.0' }));

    // The stealer tab in Hebrew.
    await page.click('.tab[data-tab="steal"]');
    await until(() => page.locator('#dc .row').count().then((c) => c === 2), 'the Discord rows');
    const inj = page.locator('#dc .row[data-dc="injected"]');
    assert.match(await inj.innerText(), /^Discord — מוזרק — גונב חשבונות!/);
    assert.match(await inj.innerText(), new RegExp(extra.loader.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    assert.equal(await inj.locator('[data-a="rep"]').count(), 1);
    assert.match(await textOf('#dc .row[data-dc="mod"]'), /^DiscordPTB — מוד לגיטימי \(BetterDiscord\)/);
    assert.equal(await page.locator('#dc [data-a="rep"]').count(), 1);
    assert.match(await textOf('#dc .banner.bad'), /^אחרי התיקון: סגרו את דיסקורד לגמרי/);
    await until(() => page.locator('#sext .row').count().then((c) => c === 2), 'the extension rows');
    const first = page.locator('#sext .row').first();
    assert.match(await first.innerText(), /Chrome\s+חדש\s+Coupons/);
    assert.match(await first.innerText(), new RegExp(B));
    assert.equal(await page.locator('#sext .row').nth(1).locator('[data-a="extok"]').count(), 0);

    // Approve the new extension: the page sends its browser and ID.
    await first.locator('[data-a="extok"]').click();
    await until(() => page.locator('#sext [data-a="extok"]').count().then((c) => c === 0), 'the approved row');
    assert.deepEqual(s.lastPost('stealer/approve'), { Browser: 'Chrome', ID: B });
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(e.dataDir, 'extensions.json'), 'utf8')),
      [`Chrome/${A}`, `Chrome/${B}`]);

    // English.
    await page.click('[data-a="lang"]');
    await until(async () => /^Discord — Injected — account stealer!/.test(await inj.innerText()), 'the English row');
    assert.match(await textOf('#dc .row[data-dc="mod"]'), /Legitimate mod \(BetterDiscord\)/);
    assert.match(await textOf('#dc .banner.bad'), /^After repairing: close Discord fully/);
    assert.equal(await textOf('#main h1'), 'Stealer shield');

    // Repair from the dashboard's event.
    await page.click('.tab[data-tab="dash"]');
    await until(() => repairBtn.count().then((c) => c === 1), 'the dashboard repair button');
    await repairBtn.click();
    await toastIs('Done.');
    assert.deepEqual(s.lastPost('stealer/repair'), { Path: extra.loader });
    assert.equal(fs.readFileSync(extra.loader, 'utf8'), STANDARD);
    await page.click('.tab[data-tab="steal"]');
    await until(() => page.locator('#dc .row[data-dc="clean"]').count().then((c) => c === 1), 'the repaired row');
    assert.match(await textOf('#dc .row[data-dc="clean"]'), /^Discord — Clean/);
    assert.equal(await page.locator('#dc .banner').count(), 0);
    const q = path.join(e.dirs.local, 'Torvelle', 'Quarantine');
    assert.equal(fs.readdirSync(q).filter((n) => n.startsWith('discord-index-')).length, 1);

    // The scan tab's audit card, in both languages.
    await page.click('.tab[data-tab="scan"]');
    const spy = page.locator('#ext .row', { hasText: 'Tab Spy' });
    await until(() => spy.count().then((c) => c === 1), 'the audit row');
    assert.match(await spy.innerText(), /Risky/);
    assert.match(await spy.innerText(), /Chrome · Read all your tabs\/URLs · Read cookies \(incl\. logins\) · Intercept all web traffic/);
    const coupons = page.locator('#ext .row', { hasText: 'Coupons' });
    assert.doesNotMatch(await coupons.innerText(), /לא נמצאו|Access/);  // no risk: no English text
    await page.click('[data-a="lang"]');
    await until(async () => /מסוכן/.test(await spy.innerText()), 'the Hebrew audit row');
    assert.match(await spy.innerText(), /Chrome · קריאת הכתובות של כל הטאבים · קריאת עוגיות \(כולל התחברויות\) · מעקב וכתיבה של כל התעבורה/);
    assert.match(await coupons.innerText(), /לא נמצאו הרשאות מסוכנות/);
  } finally {
    await s.close();
  }
});
