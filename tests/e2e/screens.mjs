// Takes screenshots of every tab in both languages at the app window's size
// and one narrow one, for a person to look at:
//   KES_BIN=build/dev/app/exe/ZovuzedoZedivar node tests/e2e/screens.mjs OUTDIR
import fs from 'node:fs';
import path from 'node:path';
import { openApp, makeFixture, slowTools, waitMain, waitFor, sleep } from './page.mjs';

const out = path.resolve(process.argv[2] || 'screens');
fs.mkdirSync(out, { recursive: true });
const TABS = ['dash', 'scan', 'rt', 'steal', 'net', 'q', 'hist', 'set'];

const s = await openApp({
  settings: { auto_q: false, defender: true },
  setup: (e) => { slowTools(e, 2); return makeFixture(e.root); },
});
try {
  const { page, app, extra, e } = s;
  // Something to show: events of real-time protection, a running and then
  // a finished folder scan, one quarantined file.
  const dl = path.join(e.dirs.home, 'Downloads');
  fs.mkdirSync(dl, { recursive: true });
  fs.copyFileSync(extra.files.danger, path.join(dl, 'wipe.bat'));
  fs.copyFileSync(extra.files.clean, path.join(dl, 'hello.bat'));
  await waitFor(() => page.locator('[data-dot="dash"]').count().then((n) => n === 1), 30000);
  await app.api('/api/scan', { Mode: 'folder', Path: extra.dir });
  await page.goto(s.url('&tab=scan'));
  await waitFor(() => page.locator('#phase').count().then((n) => n === 1), 10000);
  await page.screenshot({ path: path.join(out, 'he-scan-running.png') });
  await page.goto(s.url('&tab=scan'));
  await waitMain(page, 'הסריקה הסתיימה', 30000);
  await page.locator(`[data-res="${extra.files.b64}"] [data-a="q"]`).click();
  await sleep(800);
  for (const lang of ['he', 'en']) {
    await page.evaluate((l) => localStorage.setItem('ksl', l), lang);
    for (const tab of TABS) {
      await page.goto(s.url(`&tab=${tab}`));
      await sleep(1200);
      await page.screenshot({ path: path.join(out, `${lang}-${tab}.png`), fullPage: false });
    }
  }
  await page.setViewportSize({ width: 700, height: 780 });
  await page.evaluate(() => localStorage.setItem('ksl', 'he'));
  await page.goto(s.url('&tab=scan'));
  await sleep(1200);
  await page.screenshot({ path: path.join(out, 'he-scan-700.png') });
  await page.goto(s.url('&tab=dash'));
  await sleep(1200);
  await page.screenshot({ path: path.join(out, 'he-dash-700.png') });
  console.log(`screenshots in ${out}`);
} finally {
  await s.close();
}
