// The settings tab's export and uninstall buttons against the real binary,
// and the Linux words: on Linux the texts that name a Windows thing take
// Linux wording in both languages, the Defender tile says Linux has none,
// and on Windows (a status answer that says so) the page keeps its texts.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openApp, waitFor, mainText, stringTable } from './page.mjs';

const { S, LX } = stringTable();
const LINUX_KEYS = ['s_auto', 's_auto_d', 's_notify', 's_ctx', 's_ctx_d', 'uninst_d'];

describe('settings tab on Linux', () => {
  let s;
  before(async () => {
    s = await openApp({ query: '&tab=set', setup(e) { fs.mkdirSync(path.join(e.dirs.home, 'Desktop')); } });
  });
  after(async () => { await s.close(); });

  test('the Linux words replace only texts of S, in both languages, and name no Windows thing', () => {
    assert.deepEqual(Object.keys(LX.he).sort(), Object.keys(LX.en).sort());
    for (const lang of ['he', 'en']) {
      for (const [k, v] of Object.entries(LX[lang])) {
        if (k !== 'na') assert.ok(k in S[lang], `${lang}.${k} replaces a text of S`);
        assert.ok(v.trim() && !/Windows(?! Defender)|EXE|PC\b/.test(v), `${lang}.${k}: ${v}`);
      }
    }
  });

  test('Windows keeps the given texts; Linux shows its own in Hebrew and English', async () => {
    const { page } = s;
    const main = () => mainText(page);
    // A status answer that says Windows: the page's own texts.
    await page.route('**/api/status', async (r) => {
      const res = await r.fetch();
      const j = await res.json();
      await r.fulfill({ response: res, json: { ...j, system: 'windows' } });
    });
    await page.reload();
    await waitFor(async () => (await main()).includes(S.he.s_auto), 10000, 50, async () => `Windows words: ${await main()}`);
    for (const k of LINUX_KEYS) assert.ok((await main()).includes(S.he[k]), k);
    await page.click('.tab[data-tab="scan"]');
    assert.equal(await page.getAttribute('#path', 'placeholder'), 'C:\\Users\\...\\Folder');
    await page.unroute('**/api/status');

    await page.reload();
    for (const lang of ['he', 'en']) {
      if (lang === 'en') await page.click('[data-a="lang"]');
      await page.click('.tab[data-tab="set"]');
      await waitFor(async () => (await main()).includes(LX[lang].s_auto), 10000, 50, async () => `${lang} Linux words: ${await main()}`);
      const text = await main();
      for (const k of LINUX_KEYS) assert.ok(text.includes(LX[lang][k]), `${lang}.${k} in ${text}`);
      for (const k of ['s_auto', 's_notify', 'uninst_d']) assert.ok(!text.includes(S[lang][k]), `${lang}.${k} Windows text gone`);
      await page.click('.tab[data-tab="dash"]');
      const tiles = await page.locator('.tiles').innerText();
      assert.ok(tiles.replace(/\s+/g, ' ').includes(`${S[lang].t_def} ${LX[lang].na}`), tiles);
      assert.ok((await main()).includes(LX[lang].td_autostart), await main());
      await page.click('.tab[data-tab="scan"]');
      assert.equal(await page.getAttribute('#path', 'placeholder'), '/home/.../Folder');
    }
    await page.click('[data-a="lang"]');
  });

  test('export writes the report to the desktop and names it; uninstall ends the page and the program', async () => {
    const { page, e, app } = s;
    await page.click('.tab[data-tab="set"]');
    await page.click('[data-a="export"]');
    const toast = await waitFor(async () => {
      const x = await page.locator('#toast').innerText();
      return x.startsWith(S.he.exp_ok) ? x : null;
    }, 10000, 25, 'the export toast');
    const file = toast.slice(S.he.exp_ok.length + 1);
    assert.equal(path.dirname(file), path.join(e.dirs.home, 'Desktop'));
    assert.ok(fs.readFileSync(file, 'utf8').startsWith('Kestrane Scanner — Report\r\n'));

    await page.click('[data-a="uninst"]');
    await waitFor(() => page.locator('.end').count().then((n) => n === 1), 5000, 25, 'the end screen');
    assert.equal(await page.locator('.end p').innerText(), LX.he.uninst_done);
    assert.equal(await app.exited, 0);
    assert.equal(fs.existsSync(e.settingsFile), false);
    assert.equal(fs.existsSync(e.instanceFile), false);
    assert.equal(fs.existsSync(file), true, 'the report is the user\'s');
  });
});
