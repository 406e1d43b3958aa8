// The real-time tab's autoruns and Defender cards against the real binary:
// a fake Run value and a real Startup file, approved, refreshed and disabled
// from the page; a fake scanner's job started from the page and followed to
// its end, with the detections read through a fake PowerShell; in Hebrew and
// in English.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openApp, waitFor, stringTable } from './page.mjs';

const { S, LX } = stringTable();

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
    // On Linux the card's title takes the Linux words.
    assert.equal(await page.locator('#ar h2').innerText(), LX.he.ar_title);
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
    assert.equal(await page.locator('#ar h2').innerText(), LX.en.ar_title);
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

test('the Defender card lists detections and follows one job from its button to its end', async () => {
  const threat = '[{"name":"Trojan:Win32/Fake","time":"2026-12-16T03:20:00","ok":false,"res":"file:_C:\\\\b.exe"},' +
    '{"name":"","time":"2026-12-15T10:00:00","ok":true,"res":"file:_C:\\\\old.exe"}]';
  const s = await openApp({
    settings: { protect: false },
    tools: { powershell: `case "$6" in *Get-MpThreatDetection*) printf '%s' '${threat}';; esac` },
    setup(e) {
      // A scanner that runs until the test lets it end, then reports a threat.
      const go = path.join(e.root, 'go');
      const scanner = path.join(e.dirs.pf, 'Windows Defender', 'MpCmdRun.exe');
      fs.mkdirSync(path.dirname(scanner), { recursive: true });
      fs.writeFileSync(scanner, `#!/bin/sh\nwhile [ ! -e '${go}' ]; do /bin/sleep 0.05; done\nexit 2\n`, { mode: 0o755 });
      return go;
    },
  });
  try {
    const { page, extra: go } = s;
    const card = page.locator('#def');
    await page.click('.tab[data-tab="rt"]');
    await waitFor(() => card.locator('.row').count().then((c) => c === 2), 10000, 25, 'the two detections');
    const rows = await card.locator('.row').allInnerTexts();
    assert.match(rows[0], new RegExp(`${S.he.def_open}\\s+Trojan:Win32/Fake`));
    assert.ok(rows[0].includes('C:\\b.exe'), rows[0]);
    assert.match(rows[1], new RegExp(`${S.he.def_handled}\\s+\\?`));
    assert.equal(await card.locator('.chip.critical').count(), 1);

    await card.locator('[data-a="defrun"][data-kind="quick"]').click();
    await waitFor(() => s.lastPost('defender/run') !== undefined, 5000, 25, 'the job request');
    assert.deepEqual(s.lastPost('defender/run'), { Kind: 'quick' });
    await waitFor(async () => (await card.innerText()).includes(S.he.def_running), 5000, 25, 'the running line');
    assert.equal(await card.locator('[data-a="defrun"]:disabled').count(), 3);
    fs.writeFileSync(go, '');
    // The tab asks again every 5 s while a job runs.
    await waitFor(async () => (await card.innerText()).includes(S.he.def_last_ok), 20000, 50, 'the finished line');
    assert.equal(await card.locator('[data-a="defrun"]:disabled').count(), 0);

    await page.click('[data-a="lang"]');
    const en = await card.innerText();
    for (const k of ['def_title', 'def_quick', 'def_full', 'def_upd', 'def_last_ok', 'def_threats', 'def_open', 'def_handled'])
      assert.ok(en.includes(S.en[k]), `${k} in ${en}`);
  } finally {
    await s.close();
  }
});
