// The dashboard: score and to-do with fix buttons, tiles, and events raised
// by real-time protection with their action buttons and the red dot.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openApp, mainText, waitMain, waitFor } from './page.mjs';

test('the score, its band and the to-do list follow the settings; a fix switches the setting on', async () => {
  const s = await openApp({ settings: { protect: false, stealer: false } });
  try {
    const { page } = s;
    // 100 - 25 (protect) - 10 (stealer) - 5 (vpn) - 5 (autostart)
    await waitMain(page, 'ההגנה בזמן אמת כבויה');
    assert.equal(await page.locator('.ring').getAttribute('data-score'), '55');
    assert.equal(await page.locator('.lvl').innerText(), 'אפשר לשפר');
    assert.deepEqual(await page.locator('[data-todo]').evaluateAll((l) => l.map((x) => x.dataset.todo)), ['protect', 'stealer', 'vpn', 'autostart']);
    const tiles = (await page.locator('.tiles').innerText()).replace(/\s+/g, ' ');
    assert.match(tiles, /הגנה בזמן אמת כבוי/);
    assert.match(tiles, /הגנת IP חשוף/);

    await page.locator('[data-todo="protect"] [data-a="fix"]').click();
    await waitFor(() => page.locator('[data-todo="protect"]').count().then((n) => n === 0), 5000, 25);
    assert.equal(s.lastPost('settings').protect, true);
    assert.equal(await page.locator('.ring').getAttribute('data-score'), '80');
    assert.equal(await page.locator('.lvl').innerText(), 'מוגן היטב');
    // Fixes that belong to another tab go there.
    await page.locator('[data-todo="vpn"] [data-a="fix"]').click();
    assert.equal(await page.locator('.tab.cur').getAttribute('data-tab'), 'net');
  } finally {
    await s.close();
  }
});

test('the dashboard quick scan lands on the scan tab', async () => {
  const s = await openApp();
  try {
    const { page } = s;
    await page.click('#main [data-a="quick"]');
    assert.equal(await page.locator('.tab.cur').getAttribute('data-tab'), 'scan');
    assert.deepEqual(s.lastPost('scan'), { Mode: 'quick' });
    await waitMain(page, 'הסריקה הסתיימה', 30000);
  } finally {
    await s.close();
  }
});

test('a dangerous new file lights the dashboard dot; quarantining it from the event marks it done', async () => {
  const s = await openApp({ settings: { auto_q: false, defender: false } });
  try {
    const { page, e } = s;
    const downloads = path.join(e.dirs.home, 'Downloads');
    fs.mkdirSync(downloads, { recursive: true });
    const bad = path.join(downloads, 'wipe.bat');
    fs.writeFileSync(bad, '@echo off\r\nvssadmin delete shadows /all /quiet\r\n');
    await waitFor(() => page.locator('[data-dot="dash"]').count().then((n) => n === 1), 30000, 25, 'red dot on the dashboard');
    assert.equal(await page.locator('[data-dot="net"]').count(), 0);
    const ev = page.locator('.ev', { hasText: 'wipe.bat' }).first();
    assert.match(await ev.locator('.chip').innerText(), /קריטי/);
    assert.ok((await ev.innerText()).includes(bad));
    // The dot shows on every tab.
    await page.click('.tab[data-tab="set"]');
    assert.equal(await page.locator('[data-dot="dash"]').count(), 1);
    await page.click('.tab[data-tab="dash"]');

    await ev.locator('[data-a="q"]').click();
    await waitFor(() => page.locator('#toast').innerText().then((x) => x === 'בוצע.'), 5000, 25);
    await waitFor(() => page.locator('[data-dot="dash"]').count().then((n) => n === 0), 4000, 25, 'dot cleared at the next poll');
    assert.equal(await ev.locator('.tag').innerText(), 'טופל');
    assert.equal(fs.existsSync(bad), false);
    await page.click('[data-a="lang"]');
    assert.match(await mainText(page), /Handled/);
  } finally {
    await s.close();
  }
});
