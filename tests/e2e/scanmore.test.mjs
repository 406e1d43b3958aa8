// The scan tab's progress bar, time left and Stop button during a long
// folder scan, and the settings tab's exclusions card, in both languages,
// against one start of the real binary.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openApp, waitFor } from './page.mjs';

const DANGEROUS = '@echo off\r\nvssadmin delete shadows /all /quiet\r\n';
const text = async (loc) => (await loc.innerText()).replace(/\s+/g, ' ').trim();

describe('progress, stop and exclusions', () => {
  let s;
  let dir;
  before(async () => {
    s = await openApp({
      query: '&tab=scan',
      setup: (e) => {
        const d = path.join(e.root, 'long');
        fs.mkdirSync(d, { recursive: true });
        for (const n of ['a1.bat', 'a2.bat']) fs.writeFileSync(path.join(d, n), DANGEROUS);
        // Slow to read, free on disk: sparse files of zeros.
        for (let i = 0; i < 40; i++) {
          const fd = fs.openSync(path.join(d, `z${String(i).padStart(2, '0')}.exe`), 'w');
          fs.ftruncateSync(fd, 150 * 1024 * 1024);
          fs.closeSync(fd);
        }
        return d;
      },
    });
    dir = s.extra;
  });
  after(async () => { await s.close(); });

  test('a long scan shows its share done and the time left, and Stop ends it with its results', async () => {
    const { page } = s;
    await page.fill('#path', dir);
    await page.click('[data-a="folder"]');
    const bar = page.locator('#prog');
    await waitFor(async () => (await page.locator('#eta').count()) === 1, 60000, 50, 'the bar with the time left');
    assert.equal(await bar.getAttribute('aria-valuemax'), '42');
    const done = Number(await bar.getAttribute('aria-valuenow'));
    assert.ok(done >= 1 && done < 42, String(done));
    const width = await bar.locator('b').evaluate((b) => b.style.width);
    assert.match(width, /^\d+%$/);
    assert.match(await text(page.locator('#count')), /^\d+ מתוך 42 קבצים · נותרו בערך \d+ שניות$/);
    assert.equal(await text(page.locator('[data-a="scanstop"]')), 'עצור סריקה');

    await page.click('[data-a="lang"]');
    await waitFor(async () => /^\d+ of 42 files · about \d+ s left$/.test(await text(page.locator('#count'))), 5000, 50,
      async () => `the English count: ${await text(page.locator('#count'))}`);
    const stop = page.locator('[data-a="scanstop"]');
    assert.equal(await text(stop), 'Stop scan');
    const t0 = Date.now();
    await stop.click();
    await waitFor(() => page.locator('#fin').count().then((n) => n === 1), 10000, 20, 'the finished card');
    console.log(`Stop click to the finished card: ${Date.now() - t0} ms`);
    assert.equal(await text(page.locator('#stopped')),
      'The scan was stopped before its end — these are the results up to the stop.');
    assert.equal(await page.locator('.res').count(), 2);
    assert.equal(await page.locator('[data-a="scanstop"]').count(), 0);
    assert.equal(await page.locator('[data-a="folder"]').isDisabled(), false);
    const st = await s.app.api('/api/status');
    assert.equal(st.stopped, true);
    assert.ok(st.scanned < st.total, `${st.scanned} of ${st.total}`);

    await page.click('[data-a="lang"]');
    await waitFor(async () => (await text(page.locator('#stopped'))) === 'הסריקה נעצרה לפני סופה — אלה התוצאות עד לעצירה.',
      5000, 50, 'the Hebrew stopped line');
  });

  test('the exclusions card saves three lists and names the rule that hides a path', async () => {
    const { page } = s;
    await page.click('.tab[data-tab="set"]');
    const card = page.locator('#excl');
    await waitFor(() => card.count().then((n) => n === 1), 5000, 25, 'the exclusions card');
    assert.equal(await text(card.locator('h2')), 'החרגות');
    assert.match(await text(page.locator('#exnamed')), /^קובץ שסורקים במפורש לפי הנתיב שלו נסרק תמיד/);
    const folder = path.join(dir, 'sub');
    await page.fill('#ex_folders', `${folder}\n\n  `);
    await page.fill('#ex_files', path.join(dir, 'a1.bat'));
    await page.fill('#ex_extensions', 'iso\n.img');
    await page.click('[data-a="exsave"]');
    await waitFor(() => s.lastPost('settings'), 5000, 25, 'the settings post');
    const want = { folders: [folder], files: [path.join(dir, 'a1.bat')], extensions: ['iso', '.img'] };
    assert.deepEqual(s.lastPost('settings').exclusions, want);
    await waitFor(async () => JSON.stringify((await s.app.api('/api/status')).settings.exclusions) === JSON.stringify(want),
      5000, 25, 'the stored exclusions');
    assert.equal(await page.inputValue('#ex_extensions'), 'iso\n.img');

    await page.fill('#excheck', path.join(folder, 'deep', 'x.exe'));
    await page.click('[data-a="excheck"]');
    await waitFor(() => page.locator('#exres').count().then((n) => n === 1), 5000, 25, 'the check answer');
    assert.equal(await text(page.locator('#exres')), `מוחרג לפי הכלל: תיקייה ${folder}`);
    await page.click('[data-a="lang"]');
    await waitFor(async () => (await text(page.locator('#exres'))) === `Excluded by the rule: folder ${folder}`, 5000, 25,
      async () => `the English answer: ${await text(page.locator('#exres'))}`);
    assert.match(await text(page.locator('#exnamed')), /^A file you scan explicitly by its own path is always scanned/);
    await page.fill('#excheck', path.join(dir, 'b.exe'));
    await page.press('#excheck', 'Enter');
    await waitFor(async () => (await text(page.locator('#exres'))) === 'This path is not excluded.', 5000, 25, 'the answer for a path not excluded');
    await page.click('[data-a="lang"]');
    await waitFor(async () => (await text(page.locator('#exres'))) === 'הנתיב לא מוחרג.', 5000, 25, 'the Hebrew answer');
  });
});
