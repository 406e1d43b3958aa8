// The scan, quarantine and history tabs against real scan runs of a small
// fixture folder.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { openApp, makeFixture, slowTools, mainText, waitMain, sleep, waitFor } from './page.mjs';

const sha256 = (p) => crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');
const card = (page, p) => page.locator(`[data-res="${p.replace(/["\\]/g, '\\$&')}"]`);

describe('folder scan, quarantine and history', () => {
  let s;
  let fx;
  before(async () => {
    s = await openApp({
      settings: { defender: true },
      setup: (e) => {
        slowTools(e, 3, 1);
        // Defender's answer waits for the test's word: the run is held in
        // its Defender step for as long as the test looks at the page.
        const gate = path.join(e.root, 'defender-may-answer');
        fs.writeFileSync(path.join(e.dirs.pf, 'Windows Defender', 'MpCmdRun.exe'),
          `#!/bin/sh\nwhile [ ! -e '${gate}' ]; do /bin/sleep 0.1; done\nexit 0\n`, { mode: 0o755 });
        return { ...makeFixture(e.root), gate };
      },
      query: '&tab=scan',
    });
    fx = s.extra;
  });
  after(async () => { await s.close(); });

  test('a folder scan shows its phases with the buttons disabled, then the findings', async () => {
    const { page, dialogs } = s;
    await page.fill('#path', `  ${fx.dir}  `);
    await page.click('[data-a="folder"]');
    // Watch the page (not the server) until the run reaches the Defender
    // step, which it cannot leave before the test lets Defender answer.
    const seen = new Set();
    await waitFor(async () => {
      const ph = page.locator('#phase');
      if (await ph.count()) seen.add((await ph.innerText().catch(() => '')).replace(/\d+/, 'N'));
      return seen.has('בודק עם Windows Defender…');
    }, 60000, 50, () => `the Defender phase; phases seen: ${[...seen]}`);
    assert.ok(seen.has('סורק: N'), `phases seen: ${[...seen]}`);
    for (const a of ['quick', 'full', 'folder']) {
      assert.equal(await page.locator(`[data-a="${a}"]`).first().isDisabled(), true, `${a} is disabled while a run is going on`);
    }
    fs.writeFileSync(fx.gate, '');
    await waitFor(() => page.locator('#fin').count().then((n) => n === 1), 60000, 50, 'the end of the run');
    assert.equal(await page.locator('[data-a="folder"]').isDisabled(), false);

    const fin = (await page.locator('#fin').innerText()).replace(/\s+/g, ' ');
    assert.match(fin, /הסריקה הסתיימה/);
    assert.match(fin, /נסרקו 5 קבצים\. דורשים תשומת לב: 4\./);
    assert.match(fin, /בדיקת הענן כבויה — הסריקה מקומית בלבד\./);
    assert.equal(await page.locator('.res').count(), 4);

    const danger = card(page, fx.files.danger);
    const text = (await danger.innerText()).replace(/\s+/g, ' ');
    assert.match(text, /^מסוכן 100 /);
    assert.match(text, /מוחק גיבויי מערכת — התנהגות אופיינית לכופרה/);
    assert.match(text, /שורה 3: vssadmin delete shadows \/all \/quiet/);
    assert.ok(text.includes(`SHA-256 ${sha256(fx.files.danger)}`), text);
    assert.equal(await danger.locator('[data-a="vt"]').getAttribute('data-hash'), sha256(fx.files.danger));
    assert.equal(await danger.locator('[data-a="q"]').innerText(), 'העבר לבידוד');
    // The Defender answer is a note, shown muted.
    assert.equal(await danger.locator('li.info').count(), 1);

    assert.match(await card(page, fx.files.b64).innerText(), /^חשוד/);
    // A path that is markup is shown as text, never run.
    const markup = card(page, fx.files.markup);
    assert.ok((await markup.innerText()).includes('<img src=x onerror=alert(1)>.cmd'));
    assert.equal(await page.locator('#main img').count(), 0);
    assert.deepEqual(dialogs, []);

    // The cards follow the language.
    await page.click('[data-a="lang"]');
    assert.match((await danger.innerText()).replace(/\s+/g, ' '), /Deletes system backups — typical ransomware behavior.*Line 3: vssadmin/);
    assert.match(await mainText(page), /Scanned 5 files\. Need attention: 4\./);
    await page.click('[data-a="lang"]');
  });

  test('quarantining a result tags it, lists it in the quarantine tab, and restoring empties the list', async () => {
    const { page } = s;
    const before = fs.readFileSync(fx.files.danger);
    await card(page, fx.files.danger).locator('[data-a="q"]').click();
    const danger = card(page, fx.files.danger);
    await waitFor(() => danger.locator('.tag.gold').count().then((n) => n === 1), 5000, 25, 'isolated tag');
    assert.equal(await danger.locator('.tag.gold').innerText(), 'בבידוד');
    assert.equal(await danger.locator('[data-a="q"]').count(), 0);
    assert.equal(await page.locator('#toast').innerText(), 'בוצע.');
    assert.equal(fs.existsSync(fx.files.danger), false);

    await page.click('.tab[data-tab="q"]');
    await waitMain(page, fx.files.danger);
    const items = page.locator('.qi');
    assert.equal(await items.count(), 1);
    const line = (await items.innerText()).replace(/\s+/g, ' ');
    const hash = crypto.createHash('sha256').update(before).digest('hex');
    assert.ok(line.includes(`${hash.slice(0, 16)}…`), line);
    assert.match(line, /\d{4}-\d\d-\d\d \d\d:\d\d/);

    await items.locator('[data-a="restore"]').click();
    await waitMain(page, 'אין קבצים בבידוד.');
    assert.deepEqual(fs.readFileSync(fx.files.danger), before);
  });

  test('deleting from the quarantine asks first', async () => {
    const { page, dialogs } = s;
    await page.click('.tab[data-tab="scan"]');
    // The move is held until the quarantine tab, opened meanwhile, has
    // listed nothing: the tab then shows the item once the move is done.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/quarantine', async (r) => { await held; return r.fallback(); });
    await card(page, fx.files.b64).locator('[data-a="q"]').click();
    await page.click('.tab[data-tab="q"]');
    await waitMain(page, 'אין קבצים בבידוד.');
    release();
    await waitMain(page, fx.files.b64);
    await page.unroute('**/api/quarantine');
    dialogs.length = 0;
    await page.locator('.qi [data-a="del"]').click();
    assert.deepEqual(dialogs, ['למחוק את הקובץ לצמיתות? אי אפשר לבטל.']);
    await waitMain(page, 'אין קבצים בבידוד.');
    assert.equal(fs.existsSync(fx.files.b64), false);
  });

  test('the history tab lists the entries with their source and clears', async () => {
    const { page } = s;
    await page.click('.tab[data-tab="hist"]');
    await waitMain(page, fx.files.markup);
    const rows = page.locator('.hi');
    assert.equal(await rows.count(), 4);
    for (const r of await rows.all()) assert.match(await r.innerText(), /סריקת תיקייה/);
    assert.match((await rows.first().innerText()).replace(/\s+/g, ' '), /(מסוכן|חשוד) \d+ סריקת תיקייה/);
    await page.click('[data-a="hclear"]');
    await waitMain(page, 'עוד אין היסטוריית איומים.');
    await page.goto(s.url('&tab=hist'));
    await waitMain(page, 'עוד אין היסטוריית איומים.');
  });
});

test('typing in the folder field survives the polls of a running scan', async () => {
  const s = await openApp({
    settings: { defender: true },
    setup: (e) => { slowTools(e, 1); return makeFixture(e.root); },
    query: '&tab=scan',
  });
  try {
    const { page, app, extra } = s;
    await page.click('#path');
    await page.keyboard.type('C:\\Users\\me\\Dow');
    // The status changes at every poll while the run goes on.
    await app.api('/api/scan', { Mode: 'folder', Path: extra.dir });
    await sleep(4600);
    assert.equal(await page.inputValue('#path'), 'C:\\Users\\me\\Dow');
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'path');
    await page.keyboard.type('nloads');
    // Once the field lets go, the page catches up and keeps the text.
    await page.click('#main h1');
    await waitFor(async () => (await page.locator('#phase').count()) + (await page.locator('#fin').count()) > 0,
      10000, 25, 'the page to redraw');
    assert.equal(await page.inputValue('#path'), 'C:\\Users\\me\\Downloads');
  } finally {
    await s.close();
  }
});

test('a folder that does not exist is reported', async () => {
  const s = await openApp({ query: '&tab=scan' });
  try {
    const { page, requests } = s;
    await page.click('[data-a="folder"]');
    await sleep(300);
    assert.equal(requests.filter((r) => r.url.includes('/api/scan')).length, 0, 'an empty field sends nothing');
    await page.fill('#path', '/no/such/folder');
    await page.click('[data-a="folder"]');
    await waitFor(() => page.locator('#toast').innerText().then((x) => x === 'Folder not found'), 5000, 25);
    assert.deepEqual(s.lastPost('scan'), { Mode: 'folder', Path: '/no/such/folder' });
  } finally {
    await s.close();
  }
});
