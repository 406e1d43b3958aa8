// The real-time tab's autoruns card against the real binary: a fake Run
// value and a real Startup file, approved, refreshed and disabled from the
// page, in Hebrew and in English.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openApp, waitFor } from './page.mjs';

const HKCU = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run';

test('the autoruns card lists, approves, refreshes and disables entries', async () => {
  const s = await openApp({
    settings: { protect: false },
    tools: {
      reg: `[ "$1" = query ] && [ "$2" = '${HKCU}' ] && printf '\\r\\n    Helper    REG_SZ    C:\\\\h\\\\helper.exe -q\\r\\n'; exit 0`,
      powershell: 'exit 0',
    },
    setup(e) {
      const dir = path.join(e.dirs.roam, 'Microsoft', 'Windows', 'Start Menu', 'Programs', 'Startup');
      fs.mkdirSync(dir, { recursive: true });
      const lnk = path.join(dir, 'tray.lnk');
      fs.writeFileSync(lnk, 'L');
      // Only the Run value was known: the Startup file is new.
      fs.writeFileSync(path.join(e.dataDir, 'autoruns.json'), JSON.stringify([`reg|${HKCU}|Helper`]));
      return lnk;
    },
  });
  try {
    const { page, app, extra: lnk } = s;
    const row = (name) => page.locator('#ar .row').filter({ hasText: name });
    await page.click('.tab[data-tab="rt"]');
    await waitFor(() => row('tray.lnk').count().then((c) => c === 1), 10000, 25, 'the Startup row');
    assert.equal(await page.locator('#ar h2').innerText(), 'עולה עם Windows');
    // New entries first, with their kind, the new chip and both buttons.
    assert.match(await page.locator('#ar .row').first().innerText(), /tray\.lnk/);
    assert.equal(await row('tray.lnk').locator('.tag').innerText(), 'תיקיית הפעלה');
    assert.equal(await row('tray.lnk').locator('.chip').innerText(), 'חדש');
    assert.equal(await row('tray.lnk').locator('[data-a="arok"]').innerText(), 'זה בסדר');
    assert.equal(await row('Helper').locator('.tag').innerText(), 'מרשם');
    assert.equal(await row('Helper').locator('[data-a="arok"]').count(), 0);
    assert.match(await row('Helper').innerText(), /C:\\h\\helper\.exe -q/);

    await row('tray.lnk').locator('[data-a="arok"]').click();
    await waitFor(() => row('tray.lnk').locator('.chip').count().then((c) => c === 0), 5000, 25, 'the new chip gone');
    assert.equal(s.lastPost('autoruns/approve').Key, `startup|${lnk}`);

    // English, then the refresh button asks for a refresh.
    await page.click('[data-a="lang"]');
    assert.equal(await page.locator('#ar h2').innerText(), 'Starts with Windows');
    assert.equal(await row('tray.lnk').locator('.tag').innerText(), 'Startup folder');
    assert.equal(await row('tray.lnk').locator('[data-a="ardis"]').innerText(), 'Disable autostart');
    await page.click('[data-a="arref"]');
    await waitFor(() => s.requests.some((r) => r.url.endsWith('/api/autoruns?refresh=1')), 5000, 25, 'the refresh request');
    await waitFor(() => row('tray.lnk').count().then((c) => c === 1), 5000, 25, 'the list again');

    // Disable: the file goes into the quarantine and the row goes away.
    await row('tray.lnk').locator('[data-a="ardis"]').click();
    await waitFor(() => row('tray.lnk').count().then((c) => c === 0), 5000, 25, 'the Startup row gone');
    assert.ok(!fs.existsSync(lnk));
    assert.ok((await app.api('/api/qlist')).items.some((i) => i.orig === lnk));
    assert.equal(await row('Helper').count(), 1);
  } finally {
    await s.close();
  }
});
