// The frame of the page: token, language and direction, tab choice, the
// string table, requests, toasts.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, stringTable, sleep, waitFor } from './page.mjs';

const TABS = ['dash', 'scan', 'rt', 'steal', 'net', 'q', 'hist', 'set'];
const TODO_CODES = ['protect', 'stealer', 'netguard', 'firewall', 'defender', 'ports', 'hosts', 'discord', 'vpn', 'autostart'];

const curTab = (page) => page.locator('.tab.cur').getAttribute('data-tab');
const dirOf = (page) => page.evaluate(() => [document.documentElement.dir, document.documentElement.lang]);

test('string table: both languages hold the same keys, none empty, every key the page uses exists', () => {
  const { S, html } = stringTable();
  const he = Object.keys(S.he);
  const en = Object.keys(S.en);
  assert.deepEqual([...he].sort(), [...en].sort());
  assert.equal(he.length, 248);
  for (const lang of ['he', 'en']) {
    for (const [k, v] of Object.entries(S[lang])) {
      assert.equal(typeof v, 'string', `${lang}.${k}`);
      assert.ok(v.trim().length > 0, `${lang}.${k} is empty`);
      // Only the tips list is markup; every other text is inserted escaped.
      if (k !== 'ip_tips') assert.ok(!/<[a-z/]/i.test(v), `${lang}.${k} holds markup`);
    }
  }
  for (const k of he) {
    for (const ph of ['{n}', '{m}']) {
      assert.equal(S.he[k].includes(ph), S.en[k].includes(ph), `placeholder ${ph} of ${k}`);
    }
  }
  const script = html.slice(html.indexOf('var SEV='));
  const used = [...script.matchAll(/\btx?\("([a-z_0-9]+)"\)/g)].map((m) => m[1]);
  for (const m of script.matchAll(/\b(?:sw|sel)\("([a-z_0-9]+)"/g)) used.push(m[1], `${m[1]}_d`);
  assert.ok(used.length > 100, 'the page looks its texts up by key');
  const dynamic = [...TABS.map((x) => `nav_${x}`), ...TODO_CODES.map((x) => `td_${x}`),
    ...['watch', 'process', 'quick', 'full', 'folder', 'file'].map((x) => `hsrc_${x}`)];
  for (const k of [...used, ...dynamic]) assert.ok(k in S.he, `key ${k} is used but missing`);
});

describe('shell', () => {
  let s;
  const pageErrors = [];
  before(async () => {
    s = await openApp();
    s.page.on('pageerror', (e) => pageErrors.push(String(e)));
    // Routes that are not served yet answer 403; what counts here are script
    // errors and content-policy refusals.
    s.page.on('console', (m) => {
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) pageErrors.push(m.text());
    });
  });
  after(async () => { await s.close(); });

  test('the page opens only with its token', async () => {
    const { page, origin, app } = s;
    for (const q of ['/', '/?t=', `/?t=${'0'.repeat(32)}`, `/index.html?t=${app.token}`]) {
      const r = await page.goto(origin + q);
      assert.equal(r.status(), 403, q);
      assert.equal((await r.text()).trim(), 'forbidden');
    }
    const r = await page.goto(s.url());
    assert.equal(r.status(), 200);
    assert.equal(await page.title(), 'Kestrane Scanner');
    await waitFor(() => page.locator('.brand .ver').innerText().then((v) => v === 'v2.5.0'), 5000, 25, 'version from the status answer');
  });

  test('Hebrew right-to-left by default; English flips at once and survives a reload', async () => {
    const { page } = s;
    await page.evaluate(() => localStorage.clear());
    await page.goto(s.url());
    assert.deepEqual(await dirOf(page), ['rtl', 'he']);
    assert.equal(await page.locator('.tab[data-tab="dash"] .lbl').innerText(), 'לוח בקרה');
    assert.equal(await page.locator('[data-a="lang"] .lg').innerText(), 'English');
    await page.click('[data-a="lang"]');
    assert.deepEqual(await dirOf(page), ['ltr', 'en']);
    assert.equal(await page.locator('.tab[data-tab="dash"] .lbl').innerText(), 'Dashboard');
    assert.equal(await page.locator('#main h1').innerText(), 'Dashboard');
    // The side bar sits on the left in English and on the right in Hebrew.
    const left = async () => (await page.locator('#side').boundingBox()).x;
    assert.equal(await left(), 0);
    await page.reload();
    assert.deepEqual(await dirOf(page), ['ltr', 'en']);
    assert.equal(await page.locator('[data-a="lang"] .lg').innerText(), 'עברית');
    await page.click('[data-a="lang"]');
    await page.reload();
    assert.deepEqual(await dirOf(page), ['rtl', 'he']);
    assert.ok(await left() > 500);
  });

  test('the tab comes from the address, then from the last visit, then the dashboard', async () => {
    const { page } = s;
    const cases = [
      // [query, stored tab, expected tab]
      ['&tab=scan', null, 'scan'],
      ['&tab=net', 'hist', 'net'],
      ['&tab=foo', 'q', 'q'],
      ['&tab=foo', null, 'dash'],
      ['', 'bogus', 'dash'],
      ['', 'set', 'set'],
    ];
    for (const [q, stored, want] of cases) {
      await page.evaluate((v) => { localStorage.clear(); if (v) localStorage.setItem('kstab', v); }, stored);
      await page.goto(s.url(q));
      assert.equal(await curTab(page), want, `${q} with ${stored}`);
      const label = await page.locator('.tab.cur .lbl').innerText();
      assert.equal(await page.locator('#main h1').innerText(), label);
    }
    // Going to a tab stores it.
    await page.click('.tab[data-tab="hist"]');
    assert.equal(await page.evaluate(() => localStorage.getItem('kstab')), 'hist');
    await page.goto(s.url());
    assert.equal(await curTab(page), 'hist');
  });

  test('every tab draws in both languages without errors and no request leaves the origin', async () => {
    const { page, requests, origin } = s;
    requests.length = 0;
    pageErrors.length = 0;
    await page.goto(s.url('&tab=dash'));
    for (const lang of ['he', 'en']) {
      for (const tab of TABS) {
        await page.click(`.tab[data-tab="${tab}"]`);
        await sleep(400);
        assert.equal(await curTab(page), tab);
        assert.ok((await page.locator('#main').innerText()).length > 20, `${lang}/${tab} shows something`);
      }
      await page.click('[data-a="lang"]');
    }
    await sleep(1600);
    assert.ok(requests.some((r) => r.url.startsWith(`${origin}/api/status`)), 'the status poll was seen');
    const outside = requests.filter((r) => !r.url.startsWith(`${origin}/`) && !r.url.startsWith('data:'));
    assert.deepEqual(outside.map((r) => r.url), []);
    assert.deepEqual(pageErrors, []);
  });

  test('a toast is replaced by the next and stays its full time from then', async () => {
    const { page } = s;
    await page.evaluate(() => localStorage.setItem('ksl', 'en'));
    await page.goto(s.url('&tab=set'));
    const toast = page.locator('#toast');
    await page.fill('#vtkey', 'abc');
    await page.click('[data-a="vtsave"]');
    assert.equal(await toast.innerText(), 'The key must be 64 characters (a-f and digits).');
    await sleep(2000);
    await page.fill('#vtkey', '');
    await page.click('[data-a="vtsave"]');
    await waitFor(() => toast.innerText().then((x) => x === 'Key saved.'), 5000, 25, 'second toast');
    assert.equal(await page.locator('#toast').count(), 1);
    await sleep(2300); // 4.3 s after the first toast, 2.3 s after the second
    assert.equal(await toast.evaluate((el) => el.classList.contains('show')), true);
    await sleep(1700);
    assert.equal(await toast.evaluate((el) => el.classList.contains('show')), false);
    await page.evaluate(() => localStorage.removeItem('ksl'));
  });

  test('quit asks first, then ends the program and shows the end screen', async () => {
    const { page, app, dialogs } = s;
    await page.goto(s.url());
    dialogs.length = 0;
    await page.click('[data-a="quit"]');
    assert.deepEqual(dialogs, ['יציאה מלאה תעצור את ההגנה ברקע. להמשיך?']);
    await waitFor(() => page.locator('.end').count().then((n) => n === 1), 5000, 25);
    assert.equal(await page.locator('.end h1').innerText(), 'Kestrane');
    assert.equal(await page.locator('.end p').innerText(), 'Kestrane נסגר. ההגנה כבויה עד ההפעלה הבאה.');
    assert.equal(await Promise.race([app.exited, sleep(5000).then(() => 'still running')]), 0);
  });
});
