// The settings tab: switches and selects save the whole record, the
// VirusTotal key card, and the cards whose routes may fail.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { openApp, sleep, waitFor } from './page.mjs';

const KEYS = ['protect', 'auto_q', 'stealer', 'net_guard', 'defender', 'autostart', 'background', 'cloud',
  'notify', 'vt_key', 'context_menu', 'schedule', 'sched_mode', 'usb_scan', 'exclusions'];
const KEY = 'ab'.repeat(32);

describe('settings tab', () => {
  let s;
  before(async () => { s = await openApp({ query: '&tab=set' }); });
  after(async () => { await s.close(); });

  const status = () => s.app.api('/api/status');
  const sw = (k) => s.page.locator(`input[data-set="${k}"]`);

  test('a switch posts the whole record with one key changed and survives a reload', async () => {
    const { page, e } = s;
    const was = (await status()).settings;
    assert.equal(await sw('notify').isChecked(), true);
    await page.locator('label.sw', { has: sw('notify') }).click();
    await waitFor(() => s.lastPost('settings'), 5000, 25, 'settings were posted');
    const sent = s.lastPost('settings');
    assert.deepEqual(Object.keys(sent).sort(), [...KEYS].sort());
    assert.deepEqual(sent, { ...was, notify: false });
    await waitFor(async () => (await status()).settings.notify === false, 5000, 25);
    const onDisk = () => { try { return JSON.parse(fs.readFileSync(e.settingsFile, 'utf8')); } catch { return {}; } };
    await waitFor(() => onDisk().notify === false, 5000, 25, 'written to the settings file');
    await page.reload();
    await waitFor(() => sw('notify').count().then((n) => n === 1), 5000, 25);
    assert.equal(await sw('notify').isChecked(), false);
    // A switch shown on another tab is the same setting.
    await page.click('.tab[data-tab="rt"]');
    await page.locator('label.sw', { has: sw('auto_q') }).click();
    await waitFor(async () => (await status()).settings.auto_q === false, 5000, 25);
    assert.equal((await status()).settings.notify, false);
  });

  test('the schedule selects save their value', async () => {
    const { page } = s;
    await page.click('.tab[data-tab="set"]');
    const sel = page.locator('select[data-set="schedule"]');
    assert.equal(await sel.inputValue(), 'off');
    assert.deepEqual(await sel.locator('option').allInnerTexts(), ['כבוי', 'כל יום', 'כל שבוע']);
    // Two changes back to back, before any poll: the second must not send
    // back the value the first one replaced.
    await sel.selectOption('weekly');
    await page.locator('select[data-set="sched_mode"]').selectOption('full');
    await waitFor(async () => (await status()).settings.sched_mode === 'full', 5000, 25);
    await sleep(300);
    assert.equal((await status()).settings.schedule, 'weekly');
    await page.reload();
    // The page draws before its first status answer: wait for the stored values.
    const shown = async (key) => page.locator(`select[data-set="${key}"]`).inputValue();
    await waitFor(async () => (await shown('schedule')) === 'weekly', 5000, 25, 'schedule after reload');
    assert.equal(await shown('sched_mode'), 'full');
  });

  test('the VirusTotal key is checked, saved, shown as active, and typing is never interrupted', async () => {
    const { page, app } = s;
    const toast = page.locator('#toast');
    assert.equal(await page.locator('#vton').count(), 0);
    const posts = () => s.requests.filter((r) => r.method === 'POST' && r.url.endsWith('/api/settings')).length;
    const before = posts();
    await page.fill('#vtkey', 'z'.repeat(64));
    await page.click('[data-a="vtsave"]');
    assert.equal(await toast.innerText(), 'המפתח צריך להיות 64 תווים (אותיות a-f ומספרים).');
    assert.equal(posts(), before);

    // While the field has the focus, a change elsewhere does not redraw it.
    await page.fill('#vtkey', '');
    await page.click('#vtkey');
    await page.keyboard.type(KEY.slice(0, 20));
    const conf = (await status()).settings;
    await app.api('/api/settings', { ...conf, protect: !conf.protect });
    await sleep(3200);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'vtkey');
    await page.keyboard.type(KEY.slice(20));
    assert.equal(await page.inputValue('#vtkey'), KEY);

    await page.click('[data-a="vtsave"]');
    await waitFor(() => toast.innerText().then((x) => x === 'המפתח נשמר.'), 5000, 25);
    assert.equal(s.lastPost('settings').vt_key, KEY);
    assert.equal((await status()).settings.vt_key, '********');
    assert.equal(s.lastPost('settings').protect, !conf.protect, 'the key is saved over the current record');
    await waitFor(() => page.locator('#vton').count().then((n) => n === 1), 5000, 25, 'active tag');
    await page.reload();
    // The page is never given the key back, only that one is stored; saving
    // that text keeps the key.
    assert.equal(await page.inputValue('#vtkey'), '********');
    await page.click('[data-a="vtsave"]');
    await waitFor(() => toast.innerText().then((x) => x === 'המפתח נשמר.'), 5000, 25);
    assert.equal(s.lastPost('settings').vt_key, '********');
    assert.equal((await status()).settings.vt_key, '********');
    assert.equal(await page.getAttribute('#vtkey', 'type'), 'password');

    // A switch changed before the key's answer and the next poll sends the
    // new key along: the record the page keeps holds it at once.
    const other = 'ab'.repeat(31) + 'cd';
    await page.fill('#vtkey', other);
    // The two saves leave one after the other: the switch's only once the
    // key's has been answered, carrying both changes, so the server cannot
    // take them in the wrong order. The key's answer is held until the page
    // has shown that nothing else left meanwhile.
    const posted = [];
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await s.ctx.route('**/api/settings', async (r) => {
      posted.push(JSON.parse(r.request().postData() || 'null'));
      if (posted.length === 1) await held;
      return r.fallback();
    });
    await page.evaluate(() => {
      window.settingsSent = 0;
      const send = window.fetch;
      window.fetch = (url, o) => { if (String(url).endsWith('/api/settings')) window.settingsSent++; return send(url, o); };
      document.querySelector('[data-a="vtsave"]').click();
      document.querySelector('label.sw input[data-set="cloud"]').click();
    });
    await waitFor(() => posted.length === 1, 5000, 25, 'the key\'s save');
    assert.equal(posted[0].vt_key, other);
    assert.equal(posted[0].cloud, conf.cloud);
    assert.equal(await page.evaluate(() => window.settingsSent), 1, 'a second save sent before the first was answered');
    release();
    await waitFor(() => posted.length === 2, 5000, 25, 'the switch\'s save');
    assert.equal(posted[1].vt_key, other);
    assert.notEqual(posted[1].cloud, conf.cloud);
    await waitFor(async () => (await status()).settings.cloud !== conf.cloud, 5000, 25, 'the switch saved');
    assert.equal((await status()).settings.vt_key, '********');
    await s.ctx.unroute('**/api/settings');

    await page.fill('#vtkey', '   ');
    await page.click('[data-a="vtsave"]');
    await waitFor(async () => (await status()).settings.vt_key === '', 5000, 25);
    await waitFor(() => page.locator('#vton').count().then((n) => n === 0), 5000, 25, 'tag gone with the key');
  });

  test('a failed export or uninstall answer is shown, not hidden', async () => {
    const { page, dialogs } = s;
    await page.route('**/api/report/export', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":false,"error":"disk full"}\n' }));
    await page.route('**/api/uninstall', (r) => r.fulfill({ status: 403, contentType: 'text/plain', body: 'forbidden\n' }));
    await page.click('[data-a="export"]');
    await waitFor(() => page.locator('#toast').innerText().then((x) => x === 'disk full'), 5000, 25);
    dialogs.length = 0;
    await page.click('[data-a="uninst"]');
    assert.deepEqual(dialogs, ['להסיר את Kestrane מהמחשב?']);
    await waitFor(() => page.locator('#toast').innerText().then((x) => x === '403 forbidden'), 5000, 25);
    assert.equal(await page.locator('.end').count(), 0);
    await page.unroute('**/api/report/export');
    await page.unroute('**/api/uninstall');
  });

  test('a successful export names the file; a successful uninstall ends the page', async () => {
    const { page } = s;
    await page.route('**/api/report/export', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true,"path":"C:\\\\Users\\\\me\\\\Desktop\\\\report.txt"}' }));
    await page.route('**/api/uninstall', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' }));
    await page.click('[data-a="export"]');
    await waitFor(() => page.locator('#toast').innerText().then((x) => x === 'הדוח נשמר: C:\\Users\\me\\Desktop\\report.txt'), 5000, 25);
    await page.click('[data-a="uninst"]');
    await waitFor(() => page.locator('.end').count().then((n) => n === 1), 5000, 25);
    // The Linux words: there is no EXE file to delete.
    assert.equal(await page.locator('.end p').innerText(), 'Kestrane הוסר. אפשר למחוק את קובץ התוכנה.');
    // The page stops polling once it has ended.
    const n = s.requests.length;
    await sleep(3200);
    assert.equal(s.requests.length, n);
  });
});
