// Stopping a reported program from the page: real processes started from
// copies of sleep in the profile's Downloads, stopped from the dashboard and
// from the real-time tab.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { openApp, waitFor } from './page.mjs';

const IMAGES = ['invoice.pdf.exe', 'invoice.pdf.scr', 'report.doc.exe', 'probe.pdf.exe'];

test('the stop button stops a reported program and quarantines it, or says it no longer runs', async () => {
  const kids = [];
  const s = await openApp({
    settings: { auto_q: false, defender: false },
    setup(e) {
      const dl = path.join(e.dirs.home, 'Downloads');
      fs.mkdirSync(dl, { recursive: true });
      for (const n of IMAGES) fs.copyFileSync('/bin/sleep', path.join(dl, n));
      return dl;
    },
  });
  const run = (p) => {
    const c = spawn(p, ['60'], { stdio: 'ignore' });
    c.gone = new Promise((r) => c.on('exit', () => r()));
    kids.push(c);
    return c;
  };
  try {
    const { page, app, extra: dl } = s;
    const events = async (p) => (await app.api('/api/status')).events.filter((x) => x.kind === 'process' && x.path === p);
    // The first protected pass only learns what runs; a probe started again
    // and again tells when new processes are checked.
    const probe = path.join(dl, 'probe.pdf.exe');
    let ok = false;
    for (let i = 0; i < 20 && !ok; i++) {
      const c = run(probe);
      ok = await waitFor(async () => (await events(probe)).length > 0, 1500, 100).then(Boolean, () => false);
      c.kill('SIGKILL');
    }
    assert.ok(ok, 'the watcher never checked a new process');

    const started = {};
    for (const n of ['invoice.pdf.exe', 'invoice.pdf.scr', 'report.doc.exe']) {
      const p = path.join(dl, n);
      started[n] = run(p);
      await waitFor(async () => (await events(p)).some((x) => x.pid === started[n].pid), 8000, 100, `the process event of ${n}`);
    }
    const row = (n) => page.locator('#main .ev', { hasText: `(מ-${dl})` }).filter({ hasText: n });
    const toastIs = (want) => waitFor(async () => (await page.locator('#toast').innerText()) === want, 5000, 25,
      async () => `the toast "${want}", not "${await page.locator('#toast').innerText()}"`);
    const quarantined = async () => (await app.api('/api/qlist')).items.map((i) => i.orig);

    // The dashboard.
    await waitFor(() => row('invoice.pdf.exe').count().then((c) => c === 1), 5000, 25, 'the dashboard row');
    await row('invoice.pdf.exe').locator('[data-a="kill"]').click();
    await toastIs('בוצע.');
    await started['invoice.pdf.exe'].gone;
    await waitFor(() => row('invoice.pdf.exe').locator('.tag').count().then((c) => c === 1), 4000, 25, 'the event shown done');
    assert.equal(await row('invoice.pdf.exe').locator('.tag').innerText(), 'טופל');
    assert.equal(await row('invoice.pdf.exe').locator('[data-a="kill"]').count(), 0);
    assert.ok((await quarantined()).includes(path.join(dl, 'invoice.pdf.exe')));
    assert.ok(!fs.existsSync(path.join(dl, 'invoice.pdf.exe')));

    // The real-time tab lists only process events, in English here.
    await page.click('.tab[data-tab="rt"]');
    await page.click('[data-a="lang"]');
    const rt = (n) => page.locator('#rtprocs .ev').filter({ hasText: n });
    await waitFor(() => rt('invoice.pdf.scr').count().then((c) => c === 1), 5000, 25, 'the real-time tab row');
    assert.match(await page.locator('#rtprocs h2').innerText(), /Program monitor/);
    assert.equal(await page.locator('#rtprocs .ev').filter({ hasNotText: 'A suspicious program is running' }).count(), 0);
    assert.equal(await rt('invoice.pdf.exe').locator('.tag').first().innerText(), 'Handled');
    await rt('invoice.pdf.scr').locator('[data-a="kill"]').click();
    await toastIs('Done.');
    await started['invoice.pdf.scr'].gone;
    await waitFor(() => rt('invoice.pdf.scr').locator('.tag').count().then((c) => c === 1), 4000, 25, 'the event shown done');
    assert.ok((await quarantined()).includes(path.join(dl, 'invoice.pdf.scr')));

    // A program that ended before the click: nothing is stopped, the file stays.
    started['report.doc.exe'].kill('SIGKILL');
    await started['report.doc.exe'].gone;
    await rt('report.doc.exe').locator('[data-a="kill"]').click();
    await toastIs('The program is no longer running — nothing was stopped');
    assert.ok(fs.existsSync(path.join(dl, 'report.doc.exe')));
    assert.ok(!(await quarantined()).includes(path.join(dl, 'report.doc.exe')));
    assert.equal(await rt('report.doc.exe').locator('[data-a="kill"]').count(), 1);
  } finally {
    for (const c of kids) c.kill('SIGKILL');
    await s.close();
  }
});
