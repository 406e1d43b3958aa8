// Opens the program's page in headless Chromium against the real binary,
// started in a throw-away profile with only fake tools on PATH.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { makeEnv, fakeTool, start, sleep, waitFor } from '../integration/harness.mjs';

export { sleep, waitFor, fakeTool };

export const PAGE_FILE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui/index.html');

// The page as the build assembles it: the template with each line
// "{{include NAME}}" replaced by the file NAME beside it.
export function pageSource() {
  const dir = path.dirname(PAGE_FILE);
  return fs.readFileSync(PAGE_FILE, 'utf8').replace(/^\{\{include ([a-z0-9_.-]+)\}\}\n/gm,
    (_, name) => fs.readFileSync(path.join(dir, name), 'utf8'));
}

const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Settings every test starts from: the cloud lookups stay off so that no
// scan ever reaches past loopback.
export const BASE_SETTINGS = { cloud: false };

// Starts the binary and a browser on its page. `settings` is written as
// settings.json before the start; `tools` maps fake tool names to the shell
// they run; `setup(e)` prepares the profile before the start (its result is
// returned as `extra`); `query` is appended to the page address.
export async function openApp({ settings = {}, tools = {}, setup = null, query = '', viewport = { width: 1180, height: 780 }, storage = null } = {}) {
  const e = makeEnv();
  fs.mkdirSync(e.dataDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(e.settingsFile, JSON.stringify({ ...BASE_SETTINGS, ...settings }), { mode: 0o600 });
  for (const [name, extra] of Object.entries(tools)) fakeTool(e, name, extra);
  const extra = setup ? setup(e) : undefined;
  const app = await start(e);
  const origin = `http://127.0.0.1:${app.port}`;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kes-e2e-chromium-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS, viewport,
  });
  // Every request the page makes is recorded; one that leaves the origin is
  // recorded and stopped.
  const requests = [];
  await ctx.route('**/*', (route) => {
    const u = route.request().url();
    requests.push({ url: u, method: route.request().method(), body: route.request().postData() });
    if (u.startsWith(origin + '/') || u.startsWith('data:')) return route.continue();
    return route.abort();
  });
  const page = ctx.pages()[0] || await ctx.newPage();
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  const url = (q = query) => `${origin}/?t=${app.token}${q}`;
  if (storage) {
    // Local storage is per origin: set it on a page of the origin first.
    await page.goto(url());
    await page.evaluate((s) => { for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v); }, storage);
  }
  await page.goto(url());
  return {
    e, app, ctx, page, origin, requests, dialogs, url, extra,
    // The last request to an API path, with its decoded body.
    lastPost(p) {
      const r = [...requests].reverse().find((x) => x.method === 'POST' && x.url.startsWith(`${origin}/api/${p}`));
      return r ? JSON.parse(r.body || 'null') : undefined;
    },
    async close() {
      await ctx.close().catch(() => {});
      await app.stop();
      fs.rmSync(profile, { recursive: true, force: true });
      e.cleanup();
    },
  };
}

// Text of the main area, white space collapsed.
export async function mainText(page) {
  return (await page.locator('#main').innerText()).replace(/\s+/g, ' ');
}

// Waits until the main area shows `text` (a string or a RegExp).
export async function waitMain(page, text, ms = 10000) {
  await waitFor(async () => {
    const m = await mainText(page);
    return typeof text === 'string' ? m.includes(text) : text.test(m);
  }, ms, 50, async () => `the main area to show ${text}: ${await mainText(page)}`);
}

// The string table of the page, read from its source.
export function stringTable() {
  const html = pageSource();
  const from = html.indexOf('var S={');
  const to = html.indexOf('};', from);
  // The Linux words that replace some of them when the program runs on Linux.
  const lxFrom = html.indexOf('var LX={');
  const lxTo = html.indexOf('}};', lxFrom);
  const LX = new Function(`return ${html.slice(lxFrom + 7, lxTo + 2)}`)();
  return { S: new Function(`return ${html.slice(from + 6, to + 1)}`)(), LX, html };
}

// A folder of small files the scan engine judges differently: a script that
// deletes shadow copies on its third line (dangerous), one that decodes
// base64 (suspicious), one whose name is markup (suspicious), an executable
// header behind a document extension, and a harmless batch file.
export function makeFixture(root) {
  const dir = path.join(root, 'fixture');
  fs.mkdirSync(dir, { recursive: true });
  const files = {
    danger: path.join(dir, 'cleanup.bat'),
    b64: path.join(dir, 'helper.ps1'),
    markup: path.join(dir, '<img src=x onerror=alert(1)>.cmd'),
    fake: path.join(dir, 'invoice.pdf'),
    clean: path.join(dir, 'hello.bat'),
  };
  fs.writeFileSync(files.danger, '@echo off\r\nrem tidy up old restore points\r\nvssadmin delete shadows /all /quiet\r\n');
  fs.writeFileSync(files.b64, "$s = 'aGVsbG8gd29ybGQ='\n$b = [Convert]::FromBase64String($s)\n");
  fs.writeFileSync(files.markup, 'schtasks /create /tn upd /tr c:\\x\\y.exe /sc onlogon\r\n');
  fs.writeFileSync(files.fake, Buffer.concat([Buffer.from('MZ'), Buffer.alloc(200, 0x41)]));
  fs.writeFileSync(files.clean, '@echo hello\r\n');
  return { dir, files };
}

// Fake tools that make a scan slow enough to watch: the signature query
// (run for an executable that is not clean) takes `sig` seconds and each
// call of Defender's command-line tool `def` seconds. The page polls every
// 1.5 s, so a phase it must see has to last longer than that.
export function slowTools(e, sig = 2, def = sig) {
  const mp = path.join(e.dirs.pf, 'Windows Defender');
  fs.mkdirSync(mp, { recursive: true });
  fs.writeFileSync(path.join(mp, 'MpCmdRun.exe'), `#!/bin/sh\n/bin/sleep ${def}\nexit 0\n`, { mode: 0o755 });
  fakeTool(e, 'powershell', `/bin/sleep ${sig}\nexit 1`);
}
